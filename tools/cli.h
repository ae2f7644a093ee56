#pragma once
// The `hotstart` command line: one CLI11 app, one subcommand per file
// (tools/pack_command.cpp, ...), runnable in-process by tests.
//
//   std::ostringstream out, err;
//   int code = RunCommandLine({"pack", "--content", dir, "--out", out}, {out, err, false});
//
// A subcommand reports a failure by printing one "hotstart <command>: error:"
// line to `err` and throwing CLI::RuntimeError with its exit code; help is
// exit code 0 and a command line CLI11 refuses is kUsageExit.

#include <ostream>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace hotstart::tool {

inline constexpr int kUsageExit = 2;

struct Console {
    std::ostream& out;
    std::ostream& err;
    // A terminal: progress may redraw one line instead of printing many.
    bool interactive = false;
};

// `args` without the program name.
int RunCommandLine(const std::vector<std::string>& args, Console console);

// Each subcommand file adds its subcommand; the console outlives the parse.
void AddPackCommand(CLI::App& app, Console& console);
void AddPublishCommand(CLI::App& app, Console& console);
// diff and promote.
void AddReleaseCommands(CLI::App& app, Console& console);
void AddServeCommand(CLI::App& app, Console& console);
// nginx-map: the serve rules for nginx.
void AddNginxMapCommand(CLI::App& app, Console& console);
// keygen, sign and verify.
void AddKeyCommands(CLI::App& app, Console& console);
void AddDemoCommand(CLI::App& app, Console& console);

}  // namespace hotstart::tool
