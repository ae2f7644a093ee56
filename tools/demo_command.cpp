/*
 * Registers the `demo` subcommand and hands its parsed options to RunDemo. Default paths are
 * derived from the running executable before the options are bound, so a flag given on the command
 * line overrides them. Nothing runs at registration; the work happens in the callback, once CLI11
 * has parsed the arguments.
 */
#include <unistd.h>

#include <climits>
#include <memory>

#include "tools/command_support.h"
#include "tools/demo.h"

namespace hotstart::tool {

namespace {
// bin/hotstart sits beside bin/hotstart-player; the demo beside bin/.
std::filesystem::path OwnFolder() {
    char buffer[PATH_MAX];
    // readlink writes no terminator, so one byte is held back for the '\0' below.
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return std::filesystem::current_path();
    buffer[n] = '\0';
    return std::filesystem::path(buffer).parent_path();
}
}  // namespace

void AddDemoCommand(CLI::App& app, Console& console) {
    // Shared because the option bindings and the callback use it after this function has returned.
    auto options = std::make_shared<DemoOptions>();
    const auto bin = OwnFolder();
    // For /opt/x/bin/hotstart this gives /opt/x/demo.
    options->demoDir = bin.parent_path() / "demo";
    options->player = bin / "hotstart-player";
    CLI::App* command = app.add_subcommand(
        "demo", "Publish two later versions of the sample, serve them and run the player against them");
    command->add_flag("--yes", options->yes, "Answer the update-size question with confirm");
    command->add_option("--ui", options->ui, "The player's renderer")
        ->check(CLI::IsMember({"auto", "tty", "lines", "window", "none"}));
    command->add_option("--run-seconds", options->runSeconds,
                        "How long the game runs (from its start) before the player quits")
        ->check(CLI::PositiveNumber);
    command->add_option("--max-seconds", options->maxSeconds,
                        "The bound of the whole run, a question waiting for an answer included")
        ->check(CLI::PositiveNumber);
    command->add_flag("--fresh", options->fresh, "Forget the downloaded data and the published versions first");
    command->add_option("--demo-dir", options->demoDir, "The demo built by the project");
    command->add_option("--player", options->player, "The player executable");
    command->callback([options, &console] {
        int code = 0;
        ReportFailure<DemoError>("demo", console, [&] { code = RunDemo(*options, console.out); });
        // The callback returns void, so a nonzero code, such as 4 for a declined update, leaves as
        // an exception.
        if (code != 0) throw CLI::RuntimeError(code);
    });
}

}  // namespace hotstart::tool
