#pragma once
// The entry of a game's code image: the one C function the image exports.
//
//   HOTSTART_GAME_ENTRY() { engine::ComponentRegistry::Register<GameMain>("GameMain"); }
//
// The launcher loads the verified image, finds the function by its name
// (hotcode::kGameEntrySymbol) and calls it once, on the main thread, before
// the game's templates are made: it registers the game's component types.
// The macro exports it whatever visibility the game's library is built with.

#include "hotstart/export.h"

namespace hotstart::hotcode {

inline constexpr const char* kGameEntrySymbol = "hotstart_game_entry";

}  // namespace hotstart::hotcode

#define HOTSTART_GAME_ENTRY() extern "C" HOTSTART_API void hotstart_game_entry()
