#pragma once
// Shared by the subcommand files (tools/*_command.cpp).
//
//   command->callback([&] { ReportFailure<PublishError>("publish", console, [&] { ... }); });

#include <cstdint>
#include <string>
#include <utility>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "tools/cli.h"

namespace hotstart::tool {

// "12.0 KiB", "3.4 MiB", "1.2 GiB": sizes in summaries and progress lines.
inline std::string Size(std::uintmax_t bytes) {
    if (bytes < 1024 * 1024) return fmt::format("{:.1f} KiB", bytes / 1024.0);
    if (bytes < 1024ull * 1024 * 1024) return fmt::format("{:.1f} MiB", bytes / (1024.0 * 1024.0));
    return fmt::format("{:.1f} GiB", bytes / (1024.0 * 1024.0 * 1024.0));
}

// A renamed option: `now` is its spelling, shown in --help; `old` still
// works (hidden from --help), with one warning line naming the new one. Both
// set `target`. The command calls Require() first thing in its callback: one
// of the two must be given, not both.
//
//   auto version = RenamedOption(command, console, "--res-version", "--version", arguments->version, "...");
//   command->callback([=] { version.Require(); ... });
struct Renamed {
    CLI::Option* now = nullptr;
    CLI::Option* old = nullptr;
    std::string nowName, oldName;
    // Throws a usage error when neither or both were given.
    void Require() const {
        if (now->count() == 0 && old->count() == 0) throw CLI::RequiredError(nowName);
        if (now->count() > 0 && old->count() > 0) {
            throw CLI::ValidationError(oldName, "the old spelling of " + nowName + ", which is given too");
        }
    }
};

template <class T>
Renamed RenamedOption(CLI::App* command, Console& console, const std::string& now, const std::string& old, T& target,
                      const std::string& help) {
    Renamed renamed;
    renamed.nowName = now;
    renamed.oldName = old;
    renamed.now = command->add_option(now, target, help);
    renamed.old = command->add_option(old, target)->group("");
    const std::string warning =
        fmt::format("hotstart {}: warning: {} is the old spelling of {}; use {}\n", command->get_name(), old, now, now);
    renamed.old->each([&console, warning](const std::string&) { console.err << warning; });
    return renamed;
}

// Runs a command's work; its Error becomes "hotstart <name>: error: <what>"
// on the error stream and the command's exit code.
template <class Error, class Work>
void ReportFailure(const char* name, Console& console, Work&& work) {
    try {
        std::forward<Work>(work)();
    } catch (const Error& error) {
        console.err << "hotstart " << name << ": error: " << error.what() << '\n';
        throw CLI::RuntimeError(error.exitCode());
    }
}

}  // namespace hotstart::tool
