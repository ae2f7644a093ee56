#include "tools/demo.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <mutex>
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

// A file that is missing or cannot be opened gives an empty string, not an error; PublishVersions
// and GreetingIn count on that.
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
    const fs::path releaseKey = demo / "keys" / "private.key";
    const bool signing = fs::exists(releaseKey);
    if (ReadText(server / "res_version.bytes").rfind("3", 0) == 0 &&
        (!signing || fs::exists(server / "3" / kReleaseRecordFile))) {
        return;
    }
    fs::remove_all(server);
    for (int version : {2, 3}) {
        PublishOptions options;
        options.resources = demo / "resources" / ("v" + std::to_string(version));
        options.server = server;
        options.version = version;
        // The demo signs its releases with its code key, and its player carries the public key.
        if (signing) options.signing = ReleaseSigning{.key = releaseKey};
        Publish(options);
        out << "demo: published version " << version << " in " << server.string() << "\n";
    }
}

// The app as built, with its version-check address pointing at this run's server.
fs::path PrepareApp(const fs::path& demo, const std::string& serverUrl) {
    const fs::path app = demo / "run-app";
    // The old copy has to go first: fs::copy without an overwrite option fails on files that
    // already exist.
    fs::remove_all(app);
    fs::copy(demo / "app", app, fs::copy_options::recursive);
    WriteText(app / "channel_myConfig.xml",
              "<config>\n  <entry key=\"postWeb\">" + serverUrl + "/check_version</entry>\n</config>\n");
    return app;
}

// What the server answered to the player: the resource files (paths under a
// version folder), their bytes and when the last one went out.
class FetchCount {
public:
    using Clock = std::chrono::steady_clock;

    void Start() { started_ = Clock::now(); }
    // A request line of the dev server: "METHOD PATH STATUS BYTES".
    void Add(const std::string& line) {
        std::istringstream fields(line);
        std::string method, path;
        int status = 0;
        std::uint64_t bytes = 0;
        // A line that does not parse into four fields is skipped, as are failed requests and other
        // methods.
        if (!(fields >> method >> path >> status >> bytes) || method != "GET" || status != 200) return;
        // Counts only paths whose first folder is all digits. In "/3/ui/a.png" the second slash
        // and the first non-digit are both at index 2, so it counts; "/check_version" has no
        // second slash. A slash at index 1 would be an empty folder name.
        const std::size_t slash = path.find('/', 1);
        if (slash == std::string::npos || slash == 1 ||
            path.find_first_not_of("0123456789", 1) != slash) {
            return;  // the base version file and the version check
        }
        // Lines may arrive on the serving thread while the main thread waits for the player, so
        // the totals change under the lock.
        std::lock_guard<std::mutex> lock(mutex_);
        ++files_;
        bytes_ += bytes;
        last_ = Clock::now();
    }
    void Print(std::ostream& out) const {
        std::lock_guard<std::mutex> lock(mutex_);
        // Without a file `last_` was never set, and the time below would mean nothing.
        if (files_ == 0) {
            out << "demo: fetched nothing\n";
            return;
        }
        const double seconds = std::chrono::duration<double>(last_ - started_).count();
        out << fmt::format("demo: fetched {} files, {:.1f} KiB, the last {:.2f} s after the player started\n", files_,
                           double(bytes_) / 1024.0, seconds);
    }

private:
    mutable std::mutex mutex_;
    Clock::time_point started_, last_;
    std::size_t files_ = 0;
    std::uint64_t bytes_ = 0;
};

// The version a start finds: the downloaded version file, else the packaged one.
std::string VersionOf(const fs::path& data, const fs::path& app) {
    // The downloaded file is tried first because it replaces the packaged one as soon as it
    // exists.
    for (const fs::path& file : {data / "AssetBundles" / "res_version.bytes", app / "AssetBundles" / "res_version.bytes"}) {
        std::error_code error;
        if (!fs::is_regular_file(file, error)) continue;
        std::string text = ReadText(file);
        // Keeps the leading digits: "12\n" gives "12". Text of digits only makes the search return
        // npos, which std::min cuts to the full length.
        return text.substr(0, std::min(text.find_first_not_of("0123456789"), text.size()));
    }
    return "none";
}

std::uintmax_t FileSize(const fs::path& path) {
    std::error_code error;
    auto size = fs::file_size(path, error);
    // A missing log counts as 0 bytes, so on a first run the whole log belongs to this run.
    return error ? 0 : size;
}

}  // namespace

std::optional<std::string> GreetingIn(std::string_view text) {
    constexpr std::string_view kMarker = "[info] game says: ";
    std::optional<std::string> greeting;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        // The log file's lines begin with a time stamp ("2027-...Z "), then the type.
        if (!line.empty() && line.front() != '[') {
            std::size_t space = line.find(' ');
            if (space == std::string_view::npos) continue;
            line.remove_prefix(space + 1);
        }
        // Only a whole line is the game's: text from outside is logged escaped
        // and never starts a line, but it may hold the words.
        if (line.starts_with(kMarker)) greeting = std::string(line.substr(kMarker.size()));
    }
    return greeting;
}

namespace {

// The player's exit codes (apps/player/main.cpp) in words.
std::string Outcome(int code, bool timedOut, double maxSeconds) {
    if (timedOut) {
        return fmt::format("timed out: the run reached --max-seconds {} (the player exited with {})", maxSeconds,
                           code);
    }
    switch (code) {
        case 0: return "the player exited with 0: the game ran";
        case 2: return "the player exited with 2: quit from an error message";
        case 3: return "the player exited with 3: quit from the force-update prompt";
        case 4: return "the player exited with 4: the update was declined";
        default: return fmt::format("the player exited with {}: it failed (see its log)", code);
    }
}

// Whether the part of the player's log this run wrote holds the line.
bool LogSays(const fs::path& log, std::uintmax_t from, const std::string& line) {
    const std::string text = ReadText(log);
    return text.find(line, std::min<std::size_t>(from, text.size())) != std::string::npos;
}

// The game's last greeting in the part of the player's log this run wrote
// (all of it when the log was rotated during the run).
std::string LastGreeting(const fs::path& log, std::uintmax_t from) {
    const std::string text = ReadText(log);
    std::string_view written(text);
    if (from <= written.size()) written.remove_prefix(static_cast<std::size_t>(from));
    return GreetingIn(written).value_or("(the game did not start)");
}

int RunPlayer(const fs::path& player, const std::vector<std::string>& args) {
    // The pointers refer to the strings of `player` and `args`, which outlive the call. The list
    // must end with a null pointer.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(player.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    // No file actions or attributes are given, so the child shares this process's terminal and
    // streams.
    if (posix_spawn(&pid, player.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
        throw DemoError(DemoFailure::Failure, "cannot start " + player.string());
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A player ended by a signal has no exit code of its own and is reported as 1.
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

    FetchCount fetched;
    DevServer server({.root = demo / "server",
                      .port = 0,
                      .answer = std::nullopt,
                      .log = [&fetched](const std::string& line) { fetched.Add(line); }});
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
    const fs::path data = demo / "data";
    std::vector<std::string> args{"--app",          app.string(),
                                  "--data",         data.string(),
                                  "--ui",           options.ui,
                                  "--game-seconds", fmt::format("{}", options.runSeconds),
                                  "--run-seconds",  fmt::format("{}", options.maxSeconds)};
    if (options.yes) args.push_back("--yes");
    if (std::string key = ReadText(demo / "keys" / "public.key"); !key.empty()) {
        while (!key.empty() && (key.back() == '\n' || key.back() == ' ')) key.pop_back();
        args.insert(args.end(), {"--set", "releasePublicKey=" + key});
    }
    // A version that keeps crashing at its start is left (its game reports that it is healthy).
    args.insert(args.end(), {"--set", "probation=true", "--set", "sendInstallationId=true"});
    const std::string before = VersionOf(data, app);
    const std::uintmax_t logStart = FileSize(data / "player.log");
    out << "demo: starting the player (data in " << data.string() << ")" << std::endl;
    fetched.Start();
    int code = RunPlayer(options.player, args);
    // Printed after the player gave the terminal back.
    const bool timedOut = LogSays(data / "player.log", logStart, "the run timed out");
    out << "demo: " << Outcome(code, timedOut, options.maxSeconds) << "\n";
    out << "demo: version " << before << " before, " << VersionOf(data, app) << " after\n";
    fetched.Print(out);
    out << "demo: the game says: " << LastGreeting(data / "player.log", logStart) << "\n";
    return code;
}

}  // namespace hotstart::tool
