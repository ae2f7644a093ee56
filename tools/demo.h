#pragma once
// `hotstart demo`: the whole product on one machine.
//
//   hotstart demo [--yes] [--ui auto|tty|lines|window|none] [--run-seconds S]
//                 [--max-seconds M] [--fresh]
//
// Uses the demo that the build made (DEMO/app, DEMO/resources/v1..v3, next
// to bin/ by default): publishes versions 2 and 3 into DEMO/server once,
// serves it on a free port of 127.0.0.1 (static files and POST
// /check_version), points a copy of the app at the server and runs the
// player with the persistent data folder DEMO/data. The first run asks the
// size question, downloads and starts the game's version 3; a second run
// finds everything current and starts at once. --fresh forgets the data and
// the published versions first. After the player exits it prints why (the
// game ran, the update was declined, ... or "timed out"), the versions
// before and after, the files and bytes the server sent under a version
// folder, and the game's greeting from this run's part of the log.
//
// The question waits for the person: S (--run-seconds) counts from the
// game's start, as the player's --game-seconds does; only M, the bound of
// the whole run, ends a run nobody answers, and the summary then says so.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tools/tool_error.h"

namespace hotstart::tool {

enum class DemoFailure : int { Failure = 1, Usage = 2 };
using DemoError = ToolError<DemoFailure>;

struct DemoOptions {
    std::filesystem::path demoDir;
    std::filesystem::path player;
    std::string ui = "auto";
    bool yes = false;
    bool fresh = false;
    double runSeconds = 10;   // from the game's start
    double maxSeconds = 1800;  // the whole run, the question included
};

// Runs the demo; returns the player's exit code.
int RunDemo(const DemoOptions& options, std::ostream& out);

// The game's last greeting ("[info] game says: TEXT", with or without the
// log file's time stamp in front) in a player's log text: only a line that
// is the game's own counts, never the words inside another line.
std::optional<std::string> GreetingIn(std::string_view logText);

}  // namespace hotstart::tool
