#pragma once
// Shared by the subcommand files (tools/*_command.cpp).
//
//   command->callback([&] { ReportFailure<PublishError>("publish", console, [&] { ... }); });

#include <utility>

#include <CLI/CLI.hpp>

#include "tools/cli.h"

namespace hotstart::tool {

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
