// `hotstart diff --server DIR [--from N] --to M [--json]` and
// `hotstart promote --server DIR --res-version N [--json]`; exit codes are those
// of ReleaseFailure.

#include <memory>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <fmt/ostream.h>
#include <nlohmann/json.hpp>

#include "tools/cli.h"
#include "tools/command_support.h"
#include "tools/release.h"
#include "tools/tool_files.h"

namespace hotstart::tool {

namespace {

// `from` stays -1 when the option is not given, and the callback takes a negative value as a
// request to compare with every earlier version.
struct DiffArguments {
    std::string server;
    std::int32_t from = -1;
    std::int32_t to = -1;
    bool json = false;
};

// -1 is no valid version: PublishedFile refuses negative numbers, so the default can never promote
// anything.
struct PromoteArguments {
    std::string server;
    std::int32_t version = -1;
    bool json = false;
};

// `toSize` picks the side to add up. Removed files need the old side, because their new size is 0.
std::int64_t Sum(const std::vector<FileChange>& files, bool toSize) {
    std::int64_t total = 0;
    for (const auto& file : files) total += toSize ? file.toSize : file.fromSize;
    return total;
}

void PrintFetched(const VersionDiff& diff, Console& console);

// Names go through Printable here, while DiffJson puts them in its output as they are.
void PrintDiff(const VersionDiff& diff, Console& console) {
    for (const auto& file : diff.added) fmt::print(console.out, "added    {} {}\n", Printable(file.file), file.toSize);
    for (const auto& file : diff.changed) {
        fmt::print(console.out, "changed  {} {} -> {}\n", Printable(file.file), file.fromSize, file.toSize);
    }
    for (const auto& file : diff.removed) fmt::print(console.out, "removed  {} {}\n", Printable(file.file), file.fromSize);
    // The changed total counts new sizes, so added plus changed equals the bytes a client
    // downloads without patches: 500 added and 1000 changed give 1500.
    fmt::print(console.out, "{} added ({} bytes), {} changed ({} bytes), {} removed ({} bytes), {} unchanged; "
               "a client downloads {} bytes\n", diff.added.size(), Sum(diff.added, true), diff.changed.size(),
               Sum(diff.changed, true), diff.removed.size(), Sum(diff.removed, false), diff.unchanged, diff.bytesToFetch);
    PrintFetched(diff, console);
}

// Ends the line, so a caller may print the start of it first, as PrintFromEach does.
void PrintFetched(const VersionDiff& diff, Console& console) {
    fmt::print(console.out, "with patches: {} bytes ({} files as patches, {} copied on the device)\n",
               diff.bytesWithPatches, diff.patched, diff.copied);
}

// One line per earlier version: what a device there fetches.
void PrintFromEach(const std::vector<std::pair<std::int32_t, VersionDiff>>& diffs, std::int32_t to, Console& console) {
    for (const auto& [from, diff] : diffs) {
        // No newline here: PrintFetched completes the line. Removed files are left out of the file
        // count because nothing is fetched for them.
        fmt::print(console.out, "from {} to {}: {} files, {} bytes whole, ", from, to,
                   diff.added.size() + diff.changed.size(), diff.bytesToFetch);
        PrintFetched(diff, console);
    }
}

// `from` and `to` are taken from the arguments, not from the diff, which does not hold them. A
// caller that lists several pairs has to set them for each one.
nlohmann::json DiffJson(const DiffArguments& arguments, const VersionDiff& diff) {
    auto list = [](const std::vector<FileChange>& files, bool from, bool to) {
        nlohmann::json entries = nlohmann::json::array();
        for (const auto& file : files) {
            nlohmann::json entry = {{"file", file.file}};
            // The key depends on both flags. A changed file gets fromSize and toSize; an added or
            // removed file has only one meaningful side and gets a plain size. A file added with
            // 500 bytes becomes {"file": ..., "size": 500}.
            if (from) entry[to ? "fromSize" : "size"] = file.fromSize;
            if (to) entry[from ? "toSize" : "size"] = file.toSize;
            entries.push_back(std::move(entry));
        }
        return entries;
    };
    return {{"from", arguments.from},
            {"to", arguments.to},
            {"added", list(diff.added, false, true)},
            {"changed", list(diff.changed, true, true)},
            {"removed", list(diff.removed, true, false)},
            {"unchanged", diff.unchanged},
            {"bytesToFetch", diff.bytesToFetch},
            {"bytesWithPatches", diff.bytesWithPatches},
            {"patched", diff.patched},
            {"copied", diff.copied}};
}

void AddDiffCommand(CLI::App& app, Console& console) {
    // The callback runs during parsing, after this function has returned, so the arguments are
    // shared with it instead of living on this stack. The console is held by reference and must
    // outlive the parse.
    auto arguments = std::make_shared<DiffArguments>();
    CLI::App* command = app.add_subcommand("diff", "List the files added, changed and removed between two published versions");
    command->add_option("--server", arguments->server, "Server folder that holds both versions")->required();
    command->add_option("--from", arguments->from,
                        "The earlier version; without it, one line per earlier version: the bytes a device there fetches");
    command->add_option("--to", arguments->to, "The later version")->required();
    command->add_flag("--json", arguments->json, "Print one JSON object");
    command->callback([arguments, &console] {
        ReportFailure<ReleaseError>("diff", console, [&] {
            // Without an earlier version the JSON output is an array with one object per pair,
            // empty when nothing earlier is published; with one it is a single object.
            if (arguments->from < 0) {
                const auto diffs = DiffsFromEarlier(arguments->server, arguments->to);
                if (!arguments->json) return PrintFromEach(diffs, arguments->to, console);
                nlohmann::json all = nlohmann::json::array();
                for (const auto& [from, diff] : diffs) {
                    // A copy, so that each object names its own `from` while the shared arguments
                    // keep the value that was parsed.
                    DiffArguments pair = *arguments;
                    pair.from = from;
                    all.push_back(DiffJson(pair, diff));
                }
                console.out << all.dump() << '\n';
                return;
            }
            VersionDiff diff = DiffVersions(arguments->server, arguments->from, arguments->to);
            if (arguments->json) {
                console.out << DiffJson(*arguments, diff).dump() << '\n';
            } else {
                PrintDiff(diff, console);
            }
        });
    });
}

// Uses the same shared arguments as the diff command, for the same reason: the callback outlives
// this call.
void AddPromoteCommand(CLI::App& app, Console& console) {
    auto arguments = std::make_shared<PromoteArguments>();
    CLI::App* command = app.add_subcommand(
        "promote", "Send clients to a published version (an earlier one is a rollback): replace the base res_version.bytes");
    command->add_option("--server", arguments->server, "Server folder")->required();
    const Renamed version = RenamedOption(command, console, "--res-version", "--version", arguments->version,
                                          "The published version clients are sent to (required)");
    command->add_flag("--json", arguments->json, "Print one JSON object");
    command->callback([arguments, version, &console] {
        // Runs before Promote and outside ReportFailure, so a missing version is dealt with before
        // any file is looked at.
        version.Require();
        ReportFailure<ReleaseError>("promote", console, [&] {
            PromoteResult result = Promote(arguments->server, arguments->version);
            if (arguments->json) {
                // `before` is null when the server had no base version file, so a script can tell
                // a first promotion from one that replaced an empty text.
                nlohmann::json summary = {{"version", arguments->version},
                                          {"before", result.before ? nlohmann::json(*result.before) : nlohmann::json()},
                                          {"after", result.after}};
                console.out << summary.dump() << '\n';
                return;
            }
            // The quotes are added only around real text, which keeps a missing file, (none),
            // apart from a file whose text is "(none)".
            std::string before = result.before ? fmt::format("\"{}\"", Printable(*result.before)) : std::string("(none)");
            fmt::print(console.out, "res_version.bytes: {} -> \"{}\"\n", before, Printable(result.after));
        });
    });
}

}  // namespace

void AddReleaseCommands(CLI::App& app, Console& console) {
    AddDiffCommand(app, console);
    AddPromoteCommand(app, console);
}

}  // namespace hotstart::tool
