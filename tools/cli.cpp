#include "tools/cli.h"
#include "tools/tool_files.h"

#include <algorithm>

#include <CLI/CLI.hpp>

namespace hotstart::tool {

namespace {

// CLI11 alone answers a mistyped or missing command with "A subcommand is
// required"; the user needs the word that was not understood and the list.
bool RefuseUnknownCommand(const CLI::App& app, const std::vector<std::string>& args, Console& console) {
    if (!args.empty() && args.front().starts_with('-')) return false;
    std::vector<std::string> names;
    for (const CLI::App* command : app.get_subcommands({})) names.push_back(command->get_name());
    if (!args.empty() && std::find(names.begin(), names.end(), args.front()) != names.end()) return false;
    std::string list;
    for (const auto& name : names) list += (list.empty() ? "" : ", ") + name;
    if (args.empty()) {
        console.err << "hotstart: error: no command given; the commands are: " << list << '\n';
    } else {
        console.err << "hotstart: error: unknown command \"" << Printable(args.front()) << "\"; the commands are: " << list
                    << '\n';
    }
    console.err << "Run with --help for more information.\n";
    return true;
}

}  // namespace

int RunCommandLine(const std::vector<std::string>& args, Console console) {
    CLI::App app{"hotstart: build and publish the content of a hotstart game", "hotstart"};
    app.require_subcommand(1);
    // Not -v. Under publish and promote --version was once the resource
    // version (--res-version now); there it still is, with a warning.
    app.set_version_flag("--version", "hotstart " HOTSTART_VERSION);
    AddPackCommand(app, console);
    AddPublishCommand(app, console);
    AddReleaseCommands(app, console);
    AddServeCommand(app, console);
    AddNginxMapCommand(app, console);
    AddKeyCommands(app, console);
    AddDemoCommand(app, console);

    if (RefuseUnknownCommand(app, args, console)) return kUsageExit;
    // CLI11 takes the arguments last first.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
        app.parse(reversed);
    } catch (const CLI::RuntimeError& failure) {
        return failure.get_exit_code();
    } catch (const CLI::ParseError& error) {
        // Help and --version print and succeed; a refusal names the command.
        if (error.get_exit_code() == 0) return app.exit(error, console.out, console.err);
        const auto parsed = app.get_subcommands();
        const std::string command = parsed.empty() ? "hotstart" : "hotstart " + parsed.front()->get_name();
        console.err << command << ": error: " << Printable(error.what()) << '\n'
                    << "Run `" << command << " --help` for more information.\n";
        return kUsageExit;
    }
    return 0;
}

}  // namespace hotstart::tool
