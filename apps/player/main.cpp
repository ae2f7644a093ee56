// hotstart-player: the game client.
//
//   hotstart-player --app DIR --data DIR [--debug] [--ui auto|tty|lines|window|none]
//                   [--yes|--no] [--fps N] [--run-seconds S] [--game-seconds S]
//                   [--set key=value]...
//
// Exit codes: 0 the game ran and quit (also when --game-seconds ended it); 2
// quit from an error message (also the retry panel's cancel); 3 quit from the
// force-update prompt; 4 the update was declined; 1 anything else (a refused
// setting, an unusable launcher file, --run-seconds over before the game
// started). A run that --run-seconds ends while a panel shows returns that
// panel's code; the log then says "the run timed out", so that a caller can
// tell a time-out from an answer. --yes and --no answer every panel (the
// retry panel is confirmed twice at most, then cancelled).
//
// --run-seconds counts from the player's start, whatever shows (a bound for
// scripts); --game-seconds from the game's start, so a person answering a
// question takes as long as they like.
#include <CLI/CLI.hpp>

#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "hotstart/config/AOTConst.h"
#include "hotstart/engine/application.h"
#include "hotstart/engine/engine.h"
#include "hotstart/engine/log.h"
#include "hotstart/engine/preferences.h"
#include "hotstart/host/Activity.h"
#include "hotstart/launch/GameLanch.h"
#include "player_ui.h"
#include "hotstart/ui/UIUpdate.h"

using namespace hotstart;

namespace fs = std::filesystem;

namespace {

struct Options {
    std::string app;
    std::string data;
    bool debug = false;
    std::string ui = "auto";
    bool yes = false;
    bool no = false;
    int fps = 60;
    std::optional<double> runSeconds;
    std::optional<double> gameSeconds;
    std::vector<std::string> sets;
    std::string audioOut;
};

int Fail(const std::string& message) {
    std::cerr << "hotstart-player: " << message << "\n";
    return 1;
}

std::optional<std::map<std::string, std::string>> ParseSets(const std::vector<std::string>& sets) {
    std::map<std::string, std::string> out;
    for (const auto& item : sets) {
        auto eq = item.find('=');
        if (eq == std::string::npos || eq == 0) return std::nullopt;
        out[item.substr(0, eq)] = item.substr(eq + 1);
    }
    return out;
}

// Quits S seconds of real time after the game's object appeared.
void QuitAfterTheGameRan(engine::Engine& engine, double seconds) {
    auto started = std::make_shared<std::optional<float>>();
    engine.AddFrameHook([&engine, seconds, started](float) {
        const float now = engine::Time::realtimeSinceStartup();
        if (!*started) {
            if (engine::SceneObject::Find("GameApp")) *started = now;
            return;
        }
        if (now - **started >= seconds && !engine.quitRequested()) {
            std::ostringstream line;
            line << "--game-seconds " << seconds << " over: the game ran its time";
            engine::Debug::Log(line.str());
            engine.RequestQuit(0);
        }
    });
}

// The code of a run that --run-seconds ended: 0 only once the game runs; a
// panel on screen gives its own code, as if its cancel had been pressed.
int RunEndedCode(double seconds) {
    std::ostringstream line;
    line << "the run timed out: --run-seconds " << seconds << " over";
    engine::Debug::LogWarning(line.str());
    if (auto panel = UIUpdate::ShowingPanelExitCode()) return *panel;
    if (engine::SceneObject::Find("GameApp")) return 0;
    engine::Debug::LogError("--run-seconds ended before the game started");
    return 1;
}

// <data>/player.log with the settings logMaxBytes and logLevel (both checked
// when they were set).
std::shared_ptr<engine::FileLogSink> PlayerLog(const std::string& data) {
    std::uint64_t maxBytes = engine::FileLogSink::kDefaultMaxBytes;
    if (auto setting = AOTConst::Setting("logMaxBytes")) maxBytes = std::stoull(*setting);
    auto sink = std::make_shared<engine::FileLogSink>((fs::path(data) / "player.log").string(), maxBytes);
    engine::LogType level = engine::LogType::Log;
    if (auto setting = AOTConst::Setting("logLevel")) engine::ParseLogType(*setting, level);
    sink->SetMinimumLevel(level);
    return sink;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    CLI::App cli{"hotstart-player: starts the game client, updating its resources first"};
    cli.set_version_flag("--version", "hotstart-player " HOTSTART_VERSION);
    cli.add_option("--app", o.app, "the packaged app folder")->required();
    cli.add_option("--data", o.data, "the persistent data folder")->required();
    cli.add_flag("--debug", o.debug, "debug mode: log lines, frame-rate overlay, error console");
    cli.add_option("--ui", o.ui, "renderer: auto, tty, lines, window or none")
        ->check(CLI::IsMember({"auto", "tty", "lines", "window", "none"}));
    auto* yes = cli.add_flag("--yes", o.yes, "answer every panel with confirm (a retry twice at most)");
    cli.add_flag("--no", o.no, "answer every panel with cancel")->excludes(yes);
    cli.add_option("--fps", o.fps, "target frame rate (0: uncapped)")->check(CLI::Range(0, 1000));
    cli.add_option("--run-seconds", o.runSeconds, "quit after S seconds of real time")->check(CLI::PositiveNumber);
    cli.add_option("--game-seconds", o.gameSeconds, "quit S seconds after the game started (exit 0)")
        ->check(CLI::PositiveNumber);
    cli.add_option("--set", o.sets, "a launch setting key=value (repeatable)");
    cli.add_option("--audio-out", o.audioOut, "write the audio mix to a 16-bit PCM WAV file");
    try {
        cli.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        int code = cli.exit(e);
        return code == 0 ? 0 : 1;
    }

    std::error_code ec;
    if (!fs::is_directory(o.app, ec)) return Fail("app folder not found: " + o.app);
    auto sets = ParseSets(o.sets);
    if (!sets) return Fail("--set takes key=value");
    fs::create_directories(o.data, ec);
    if (!fs::is_directory(o.data, ec)) return Fail("cannot create the data folder: " + o.data);

    const std::string app = fs::absolute(o.app).string();
    const std::string data = fs::absolute(o.data).string();
    engine::Application::set_streamingAssetsPath(app);
    engine::Application::set_persistentDataPath(data);
    engine::Application::set_targetFrameRate(o.fps);

    // A refused setting is logged with its reason (an unknown key names the known ones).
    if (!AOTConst::Configure(app, *sets)) return Fail("a launch setting was refused (see the line above)");
    if (o.debug) AOTConst::debugMode = true;
    host::Activity::SetCurrent(std::make_shared<host::DesktopActivity>(app));

    engine::Engine engine({.manualClock = false});
    PlayerUi ui;
    if (!ui.Start(o.ui, o.yes ? PlayerUi::Answer::Confirm : o.no ? PlayerUi::Answer::Cancel : PlayerUi::Answer::Ask,
                  o.audioOut)) {
        return 1;
    }
    engine::Debug::AddSink(PlayerLog(data));
    engine.RegisterScene("Launch", [] { engine::SceneObject::Create("GameLanch")->AddComponent<GameLanch>(); });
    engine.LoadScene("Launch");
    if (o.gameSeconds) QuitAfterTheGameRan(engine, *o.gameSeconds);
    int code = engine.Run(o.runSeconds);
    if (!engine.quitRequested()) code = RunEndedCode(*o.runSeconds);
    ui.Stop();
    engine::Preferences::Close();
    return code;
}
