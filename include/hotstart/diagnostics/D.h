#pragma once
// The logging facade of the system and the game code.
//
//   D::Log("packageName = {}");     // debug mode only
//   D::LogWarning("...");           // debug mode only
//   D::LogError("...");             // always reaches the engine log
//
// Routing:
//   debug off                     Log, LogWarning: nothing   LogError: engine error
//   debug on, on a phone          all three to the console list; LogError also engine error
//   debug on, elsewhere           engine log at the matching level
// With debug mode off, Log and LogWarning return after one test of the flag;
// the message is not turned into text (pass a lambda or a ready string).

#include <string>
#include <string_view>
#include <type_traits>

#include "hotstart/config/AOTConst.h"
#include "hotstart/export.h"

namespace hotstart {

class HOTSTART_API D {
public:
    static void Log(std::string_view message) {
        if (!AOTConst::debugMode) return;
        Route(0, message);
    }
    static void LogWarning(std::string_view message) {
        if (!AOTConst::debugMode) return;
        Route(1, message);
    }
    static void LogError(std::string_view message) { Route(2, message); }

    // Deferred text: the function runs only when the line is written.
    template <class F>
        requires std::is_invocable_r_v<std::string, F>
    static void Log(F&& text) {
        if (!AOTConst::debugMode) return;
        Route(0, text());
    }

private:
    static void Route(int level, std::string_view message);
};

}  // namespace hotstart
