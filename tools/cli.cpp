#include "tools/cli.h"

#include <algorithm>

#include <CLI/CLI.hpp>

namespace hotstart::tool {

int RunCommandLine(const std::vector<std::string>& args, Console console) {
    CLI::App app{"hotstart: build and publish the content of a hotstart game", "hotstart"};
    app.require_subcommand(1);
    AddPackCommand(app, console);
    AddPublishCommand(app, console);
    AddServeCommand(app, console);
    AddKeyCommands(app, console);
    AddDemoCommand(app, console);

    // CLI11 takes the arguments last first.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
        app.parse(reversed);
    } catch (const CLI::RuntimeError& failure) {
        return failure.get_exit_code();
    } catch (const CLI::ParseError& error) {
        int code = app.exit(error, console.out, console.err);
        return code == 0 ? 0 : kUsageExit;
    }
    return 0;
}

}  // namespace hotstart::tool
