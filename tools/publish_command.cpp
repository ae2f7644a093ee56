// `hotstart publish --resources DIR --server DIR --res-version N [--force-version F]
//  [--package-url URL] [--replace [--force]] [--no-promote] [--app-out DIR] [--no-patches]
//  [--patch-versions K] [--json]`;
// exit codes are those of PublishFailure.

#include <memory>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <fmt/ostream.h>
#include <nlohmann/json.hpp>

#include "tools/cli.h"
#include "tools/command_support.h"
#include "tools/publish.h"

namespace hotstart::tool {

namespace {

// Turns the command line of `hotstart publish` into one call of Publish and prints what came of
// it. AddPublishCommand binds each option to a field of a shared PublishArguments; nothing runs
// until CLI11 has parsed the line and calls the callback, which hands the filled struct to
// RunPublish. That builds PublishOptions, calls Publish and passes its result to PrintSummary or
// PrintJson. The result goes to `console.out`, while progress and notes go to `console.err`, so a
// script can read the output alone.
struct PublishArguments {
    std::string resources;
    std::string server;
    std::int32_t version = -1;
    std::int32_t forceVersion = 0;
    std::string packageUrl;
    std::string appOut;
    bool replace = false;
    bool force = false;
    bool noPromote = false;
    bool noPatches = false;
    // Taken from PatchOptions, so the command and Publish share one default. The help text of
    // `--patch-versions` spells the number out and has to be changed by hand with it.
    int patchVersions = PatchOptions().versions;
    bool json = false;
    std::string releaseKey;
    std::string nextReleaseKey;
    std::int64_t expiresDays = 0;
};

// One line on a terminal, redrawn at most every 1% of the bytes and for the
// last file; nothing in a log, where the summary says it all.
class ProgressLine {
public:
    explicit ProgressLine(Console& console) : console_(console) {}

    // Runs inside Publish, on the thread that called it, so the state here needs no lock.
    void operator()(const PublishProgress& progress) {
        // The newline below is chosen by the file counters alone, so a later step arriving with
        // full counters would print the finished line again.
        if (progress.step != PublishStep::FileStaged) return;
        // Rounded down: 999 of 1000 bytes give 99. With no bytes at all (only empty files) it is
        // 100, which also avoids a division by zero.
        std::uintmax_t percent = progress.bytesTotal == 0 ? 100 : progress.bytesDone * 100 / progress.bytesTotal;
        bool last = progress.filesDone == progress.filesTotal;
        // Many small files can fall within one percent and are then not drawn. The last file is
        // drawn even when the percentage stays the same, since it also ends the line.
        if (percent == shown_ && !last) return;
        shown_ = percent;
        // Erased to the end of the line: a shorter line leaves nothing of the last.
        fmt::print(console_.err, "\rpublishing {:3}%: {}/{} files, {} new, {} shared\x1b[K", percent,
                   progress.filesDone, progress.filesTotal, Size(progress.bytesDone - progress.bytesShared),
                   Size(progress.bytesShared));
        if (last) console_.err << '\n';
        // The line has no newline until the last file, so a buffered stream could hold it back
        // without this.
        console_.err.flush();
    }

private:
    Console& console_;
    // Above any real percentage, so the first file is drawn even at 0%.
    std::uintmax_t shown_ = 101;
};

void PrintSummary(const PublishArguments& arguments, const PublishResult& result, Console& console) {
    // Unsigned, so it relies on the shared files being part of `fileCount`: 120 files with 90
    // shared leave 30 new.
    std::size_t filesNew = result.fileCount - result.filesShared;
    fmt::print(console.out, "{} version {}: {} files ({}), {} new ({}), {} shared with earlier versions ({}) in {}\n",
               result.replaced ? "replaced" : "published", arguments.version, result.fileCount, Size(result.bytes),
               filesNew, Size(result.bytes - result.bytesShared), result.filesShared, Size(result.bytesShared),
               result.versionFolder.string());
    // Quotes tell an empty version file (\"\") from one that was not there, which prints as
    // (none).
    std::string before = result.previousBase ? fmt::format("\"{}\"", *result.previousBase) : std::string("(none)");
    // Asks the result, not `noPromote`, so the text reports what Publish says it did.
    if (result.promoted) {
        fmt::print(console.out, "res_version.bytes: {} -> \"{}\"\n", before, result.versionText);
    } else {
        fmt::print(console.out, "res_version.bytes: {} (not changed; `hotstart promote --server {} --res-version {}` "
                   "sends clients to version {})\n", before, arguments.server, arguments.version, arguments.version);
    }
    if (!result.purge.empty()) {
        fmt::print(console.out, "version {} was promoted before: purge these paths at every cache in front of the "
                   "origin (CDN, varnish) now, or players get the old files:\n", arguments.version);
        for (const auto& path : result.purge) fmt::print(console.out, "  {}\n", path);
    }
    if (result.patches.patches > 0) {
        fmt::print(console.out, "patches: {} ({}) for changed files of {}\n", result.patches.patches,
                   Size(result.patches.bytes), Size(result.patches.fileBytes));
    }
    if (!arguments.appOut.empty()) {
        fmt::print(console.out, "packaged copies: res_version.bytes and diffJson.json in {}\n", arguments.appOut);
    }
}

// Keys are always present, whatever the options: `purge` may be an empty array and `previousBase`
// null, so a reader need not test for missing ones.
void PrintJson(const PublishArguments& arguments, const PublishResult& result, Console& console) {
    nlohmann::json summary = {
        {"version", arguments.version},
        {"folder", result.versionFolder.string()},
        {"versionText", result.versionText},
        {"files", result.fileCount},
        {"bytes", result.bytes},
        {"filesNew", result.fileCount - result.filesShared},
        {"bytesNew", result.bytes - result.bytesShared},
        {"filesShared", result.filesShared},
        {"bytesShared", result.bytesShared},
        {"replaced", result.replaced},
        {"promoted", result.promoted},
        {"purge", result.purge},
        {"patches", result.patches.patches},
        {"patchBytes", result.patches.bytes},
        {"previousBase", result.previousBase ? nlohmann::json(*result.previousBase) : nlohmann::json(nullptr)},
    };
    // `dump` without an indent writes no line breaks, so the summary is exactly one line.
    console.out << summary.dump() << '\n';
}

void RunPublish(const PublishArguments& arguments, const CLI::App& command, Console& console) {
    ReportFailure<PublishError>("publish", console, [&] {
        PublishOptions options;
        options.resources = arguments.resources;
        options.server = arguments.server;
        options.version = arguments.version;
        // These three go by whether the option was given, not by its value: `--force-version 0` is
        // a real force version, while a missing option leaves the optional empty, though the field
        // holds 0 in both cases.
        if (command.count("--force-version") > 0) options.forceVersion = arguments.forceVersion;
        if (command.count("--package-url") > 0) options.packageUrl = arguments.packageUrl;
        if (command.count("--app-out") > 0) options.appOut = arguments.appOut;
        options.replace = arguments.replace;
        options.force = arguments.force;
        options.promote = !arguments.noPromote;
        // `--no-patches` wins over any `--patch-versions` on the same line.
        options.patches.versions = arguments.noPatches ? 0 : arguments.patchVersions;
        if (!arguments.releaseKey.empty()) {
            ReleaseSigning signing{.key = arguments.releaseKey};
            if (!arguments.nextReleaseKey.empty()) signing.nextKey = arguments.nextReleaseKey;
            // Days to seconds: 30 days become 2592000. 0 means not given, as the option itself
            // accepts only positive numbers.
            if (arguments.expiresDays > 0) signing.expiresInSeconds = arguments.expiresDays * 86400;
            options.signing = signing;
        }
        ProgressLine line(console);
        // The lambda holds `line` by reference, which works because Publish returns before `line`
        // goes out of scope. Otherwise `progress` stays empty and nothing is drawn.
        if (console.interactive && !arguments.json) options.progress = [&line](const PublishProgress& p) { line(p); };

        PublishResult result = Publish(options);
        // Written to `err`, so that with `--json` the output remains a single object.
        for (const auto& skipped : result.skipped) {
            fmt::print(console.err, "hotstart publish: note: {} of the resource folder is not copied; version {} "
                       "has its own\n", skipped, arguments.version);
        }
        arguments.json ? PrintJson(arguments, result, console) : PrintSummary(arguments, result, console);
    });
}

}  // namespace

void AddPublishCommand(CLI::App& app, Console& console) {
    // Shared because this function returns before the command line is parsed: the options write
    // into these fields by reference, and the copy of the pointer in the callback keeps them alive
    // until then.
    auto arguments = std::make_shared<PublishArguments>();
    CLI::App* command = app.add_subcommand(
        "publish", "Turn a resource folder built by `hotstart pack` into version N of a server folder");
    command->add_option("--resources", arguments->resources, "Resource folder: the output of `hotstart pack`")->required();
    command->add_option("--server", arguments->server, "Server folder: the base that nginx or a CDN serves")->required();
    const Renamed version = RenamedOption(command, console, "--res-version", "--version", arguments->version,
                                          "Resource version N, 0 or more; written to N/ (required)");
    command->add_option("--force-version", arguments->forceVersion,
                        "Lowest version that may still update by download (2nd field of res_version.bytes)");
    command->add_option("--package-url", arguments->packageUrl,
                        "Address of the new package (3rd field); needs --force-version");
    // Kept so that `--force` can name it: CLI11 then refuses `--force` without `--replace` while
    // parsing, before anything is published.
    auto* replace =
        command->add_flag("--replace", arguments->replace, "Replace version N when it is already published");
    command->add_flag("--force", arguments->force,
                      "With --replace: replace N even though it was promoted (then purge what it prints at every cache)")
        ->needs(replace);
    command->add_flag("--no-promote", arguments->noPromote,
                      "Write N/ but leave the base res_version.bytes: clients go to N after `hotstart promote`");
    command->add_option("--app-out", arguments->appOut,
                        "Also write res_version.bytes and diffJson.json here, for the packaged app's AssetBundles/");
    command->add_flag("--no-patches", arguments->noPatches, "Make no patches against earlier versions");
    // 0 is allowed and has the same effect as `--no-patches`.
    command->add_option("--patch-versions", arguments->patchVersions,
                        "Make patches against this many earlier versions (default 3)")
        ->check(CLI::Range(0, 100));
    command->add_flag("--json", arguments->json, "Print the summary as one JSON object");
    command->add_option("--release-key", arguments->releaseKey,
                        "Release private key (hotstart keygen): SHA-256 per manifest entry and a signed N/release.json");
    command->add_option("--next-release-key", arguments->nextReleaseKey,
                        "Public key the next releases are signed with (a key rotation); needs --release-key");
    command->add_option("--expires-days", arguments->expiresDays,
                        "Days after which clients refuse this version's release record; needs --release-key")
        ->check(CLI::PositiveNumber);
    // `console` is held by reference and must outlive the parsing of `app`. `version` is checked
    // first, so RunPublish is not reached when that check throws.
    command->callback([arguments, command, version, &console] {
        version.Require();
        RunPublish(*arguments, *command, console);
    });
}

}  // namespace hotstart::tool
