// `hotstart pack --content DIR --out DIR [--rules FILE] [--package-name NAME]
//  [--clean] [--quiet] [--json]`; exit codes are those of PackFailure.

#include <memory>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <fmt/ostream.h>
#include <nlohmann/json.hpp>

#include "tools/cli.h"
#include "tools/command_support.h"
#include "tools/pack.h"

namespace hotstart::tool {

namespace {

// Runs one pack from the command line and prints its summary as text or as a JSON object. The
// parser fills a shared arguments object, the callback turns it into PackOptions, and Pack reports
// back to a progress printer as bundles are done. Progress goes to the error stream and the
// summary to the output stream, so a redirected summary holds no progress lines.
struct PackArguments {
    std::string content;
    std::string out;
    std::string rules;
    std::string packageName;
    bool hasPackageName = false;
    bool clean = false;
    bool quiet = false;
    bool json = false;
};

// On a terminal one line is redrawn after every bundle; elsewhere (logs, CI)
// a line is printed at every tenth of the assets, so a large pack shows it
// is moving without flooding the log.
class ProgressPrinter {
public:
    explicit ProgressPrinter(Console& console) : console_(console) {}

    void operator()(const PackProgress& progress) {
        // Without assets the share counts as 100, which avoids a division by zero. Multiplying
        // first keeps the integer division useful: 3 of 8 assets give 300 / 8 = 37.
        std::size_t percent = progress.assetsTotal == 0 ? 100 : progress.assetsDone * 100 / progress.assetsTotal;
        std::string line = fmt::format("packing {:3}%: {}/{} bundles, {}/{} assets", percent, progress.bundlesDone,
                                       progress.bundlesTotal, progress.assetsDone, progress.assetsTotal);
        // The end is told by bundles, so the final line is printed and ended whatever the next
        // percentage mark is. After 100% that mark is 110, which is never reached.
        bool last = progress.bundlesDone == progress.bundlesTotal;
        if (console_.interactive) {
            // Erased to the end of the line: nothing of a longer last line stays.
            console_.err << '\r' << line << "\x1b[K" << (last ? "\n" : "") << std::flush;
        } else if (percent >= nextPercent_ || last) {
            console_.err << line << '\n';
            // The next mark is the tenth above the present share: 37 sets 40, and a jump from
            // there to 62 prints one line and sets 70. The first report prints because the mark
            // starts at 0.
            nextPercent_ = (percent / 10 + 1) * 10;
        }
    }

private:
    Console& console_;
    std::size_t nextPercent_ = 0;
};

void RunPack(const PackArguments& arguments, Console& console) {
    ReportFailure<PackError>("pack", console, [&] {
        std::filesystem::path rulesFile =
            arguments.rules.empty() ? std::filesystem::path(arguments.content) / kRulesFileName
                                    : std::filesystem::path(arguments.rules);
        // Checked before the rules are loaded, so a wrong content folder is reported as such and
        // not as a missing rules file inside it.
        CheckContentFolder(arguments.content);
        PackOptions options;
        options.content = arguments.content;
        options.out = arguments.out;
        // Left unset, the option lets the name in the rules stand.
        if (arguments.hasPackageName) options.packageName = arguments.packageName;
        options.clean = arguments.clean;
        // The callback refers to this object instead of copying it, because the next mark is kept
        // in it; it has to outlive the Pack call.
        ProgressPrinter printer(console);
        // JSON is for a program: no progress lines around it.
        if (!arguments.quiet && !arguments.json) options.progress = [&printer](const PackProgress& progress) { printer(progress); };

        PackResult result = Pack(PackRules::Load(rulesFile), options);
        std::uintmax_t bytes = 0;
        // The map bundle is in the list too, so its size is part of the total.
        for (const auto& bundle : result.bundles) bytes += bundle.size;
        if (arguments.json) {
            nlohmann::json bundles = nlohmann::json::array();
            for (const auto& bundle : result.bundles) {
                bundles.push_back({{"name", bundle.name}, {"md5", bundle.hash}, {"size", bundle.size}});
            }
            nlohmann::json summary = {{"out", arguments.out},         {"packageName", result.manifestBundle},
                                      {"assets", result.assetCount},  {"looseFiles", result.looseCount},
                                      {"bytes", bytes},               {"bundles", bundles}};
            console.out << summary.dump() << '\n';
            // Leaves the lambda, so the text summary below is not printed after the JSON.
            return;
        }
        // The map bundle is named on its own, so it is taken off the count: five entries read as
        // "4 bundles and the asset map".
        fmt::print(console.out, "packed {} assets into {} bundles and the asset map ({}), manifest bundle \"{}\", {} loose files: {}\n",
                   result.assetCount, result.bundles.size() - 1, Size(bytes), result.manifestBundle, result.looseCount,
                   arguments.out);
    });
}

}  // namespace

void AddPackCommand(CLI::App& app, Console& console) {
    auto arguments = std::make_shared<PackArguments>();
    CLI::App* command = app.add_subcommand(
        "pack", "Build the bundles, the asset map, the dependency manifest and package_name.bytes from a content folder");
    command->add_option("--content", arguments->content, "Content folder; package paths are relative to it")->required();
    command->add_option("--out", arguments->out, "Output folder: the AssetBundles root to fill")->required();
    command->add_option("--rules", arguments->rules, "Rules file (JSON, docs/pack.md); default <content>/pack.json");
    CLI::Option* packageName =
        command->add_option("--package-name", arguments->packageName, "Package name; wins over \"packageName\" of the rules");
    command->add_flag("--clean", arguments->clean, "Replace what an earlier pack wrote to the output folder");
    command->add_flag("--quiet", arguments->quiet, "No progress lines");
    command->add_flag("--json", arguments->json, "Print the summary as one JSON object (no progress lines)");
    command->callback([arguments, packageName, &console] {
        // The count is known once parsing is done, which is when the callback runs. It keeps an
        // empty name that was given apart from no name at all.
        arguments->hasPackageName = packageName->count() > 0;
        RunPack(*arguments, console);
    });
}

}  // namespace hotstart::tool
