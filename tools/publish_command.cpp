// `hotstart publish --resources DIR --server DIR --version N [--force-version F]
//  [--package-url URL] [--replace] [--app-out DIR]`; exit codes are those of
// PublishFailure.

#include <memory>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <fmt/ostream.h>

#include "tools/cli.h"
#include "tools/command_support.h"
#include "tools/publish.h"

namespace hotstart::tool {

namespace {

struct PublishArguments {
    std::string resources;
    std::string server;
    std::int32_t version = -1;
    std::int32_t forceVersion = 0;
    std::string packageUrl;
    std::string appOut;
    bool replace = false;
};

void RunPublish(const PublishArguments& arguments, const CLI::App& command, Console& console) {
    ReportFailure<PublishError>("publish", console, [&] {
        PublishOptions options;
        options.resources = arguments.resources;
        options.server = arguments.server;
        options.version = arguments.version;
        if (command.count("--force-version") > 0) options.forceVersion = arguments.forceVersion;
        if (command.count("--package-url") > 0) options.packageUrl = arguments.packageUrl;
        if (command.count("--app-out") > 0) options.appOut = arguments.appOut;
        options.replace = arguments.replace;

        PublishResult result = Publish(options);
        for (const auto& skipped : result.skipped) {
            fmt::print(console.err, "hotstart publish: note: {} of the resource folder is not copied; version {} "
                       "has its own\n", skipped, arguments.version);
        }
        fmt::print(console.out, "{} version {}: {} files ({} bytes) in {}\n", result.replaced ? "replaced" : "published",
                   arguments.version, result.fileCount, result.bytes, result.versionFolder.string());
        fmt::print(console.out, "res_version.bytes: {} -> {}\n",
                   result.previousBase ? fmt::format("\"{}\"", *result.previousBase) : std::string("(none)"),
                   fmt::format("\"{}\"", result.versionText));
        if (options.appOut) {
            fmt::print(console.out, "packaged copies: res_version.bytes and diffJson.json in {}\n", options.appOut->string());
        }
    });
}

}  // namespace

void AddPublishCommand(CLI::App& app, Console& console) {
    auto arguments = std::make_shared<PublishArguments>();
    CLI::App* command = app.add_subcommand(
        "publish", "Turn a resource folder built by `hotstart pack` into version N of a server folder");
    command->add_option("--resources", arguments->resources, "Resource folder: the output of `hotstart pack`")->required();
    command->add_option("--server", arguments->server, "Server folder: the base that nginx or a CDN serves")->required();
    command->add_option("--version", arguments->version, "Resource version N, 0 or more; written to N/")->required();
    command->add_option("--force-version", arguments->forceVersion,
                        "Lowest version that may still update by download (2nd field of res_version.bytes)");
    command->add_option("--package-url", arguments->packageUrl,
                        "Address of the new package (3rd field); needs --force-version");
    command->add_flag("--replace", arguments->replace, "Replace version N when it is already published");
    command->add_option("--app-out", arguments->appOut,
                        "Also write res_version.bytes and diffJson.json here, for the packaged app's AssetBundles/");
    command->callback([arguments, command, &console] { RunPublish(*arguments, *command, console); });
}

}  // namespace hotstart::tool
