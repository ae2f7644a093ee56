#include "tools/demo.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <ostream>
#include <sstream>
#include <thread>
#include <vector>

#include "tools/publish.h"
#include "tools/serve.h"

extern char** environ;

namespace hotstart::tool {

namespace fs = std::filesystem;

namespace {

std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteText(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw DemoError(DemoFailure::Failure, "cannot write " + path.string());
}

// Versions 2 and 3 on the server, published once and kept between runs.
void PublishVersions(const fs::path& demo, std::ostream& out) {
    const fs::path server = demo / "server";
    if (ReadText(server / "res_version.bytes").rfind("3", 0) == 0) return;
    fs::remove_all(server);
    for (int version : {2, 3}) {
        PublishOptions options;
        options.resources = demo / "resources" / ("v" + std::to_string(version));
        options.server = server;
        options.version = version;
        Publish(options);
        out << "demo: published version " << version << " in " << server.string() << "\n";
    }
}

// The app as built, with its version-check address pointing at this run's server.
fs::path PrepareApp(const fs::path& demo, const std::string& serverUrl) {
    const fs::path app = demo / "run-app";
    fs::remove_all(app);
    fs::copy(demo / "app", app, fs::copy_options::recursive);
    WriteText(app / "channel_myConfig.xml",
              "<config>\n  <entry key=\"postWeb\">" + serverUrl + "/check_version</entry>\n</config>\n");
    return app;
}

int RunPlayer(const fs::path& player, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(player.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, player.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
        throw DemoError(DemoFailure::Failure, "cannot start " + player.string());
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 1;
}

}  // namespace

int RunDemo(const DemoOptions& options, std::ostream& out) {
    const fs::path demo = options.demoDir;
    for (const char* needed : {"app/app.json", "resources/v2", "resources/v3"}) {
        if (!fs::exists(demo / needed)) {
            throw DemoError(DemoFailure::Usage, "the demo is not built (" + (demo / needed).string() +
                                                    " is missing): build the project first");
        }
    }
    if (!fs::exists(options.player)) throw DemoError(DemoFailure::Usage, "no player at " + options.player.string());
    if (options.fresh) {
        fs::remove_all(demo / "data");
        fs::remove_all(demo / "server");
    }
    PublishVersions(demo, out);

    DevServer server({.root = demo / "server", .port = 0, .answer = std::nullopt, .log = {}});
    std::thread serving([&] { server.Run(); });
    struct Stop {
        DevServer& server;
        std::thread& thread;
        ~Stop() {
            server.Stop();
            thread.join();
        }
    } stop{server, serving};
    out << "demo: serving " << (demo / "server").string() << " at " << server.url() << "\n";

    const fs::path app = PrepareApp(demo, server.url());
    std::vector<std::string> args{"--app", app.string(), "--data", (demo / "data").string(), "--ui", options.ui,
                                  "--run-seconds", std::to_string(options.runSeconds)};
    if (options.yes) args.push_back("--yes");
    out << "demo: starting the player (data in " << (demo / "data").string() << ")" << std::endl;
    int code = RunPlayer(options.player, args);
    out << "demo: the player exited with " << code << "\n";
    return code;
}

}  // namespace hotstart::tool
