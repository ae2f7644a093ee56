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
