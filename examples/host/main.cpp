// host-client: a game client of its own on libhotstart. It points the engine
// at its app and data folders, answers the launcher's questions about the
// platform through its own host activity, shows the start as log lines, and
// runs the launcher: the update window, the version check and the download,
// then the game's code from the signed image. It watches the update through
// the observer (its own progress line) and, as a mobile host does when the
// app goes to the background, pauses the download once and resumes it.
//
//   host-client --app DIR --data DIR --check-url http://HOST:PORT/check_version [--seconds S]
//               [--cancel yes]
//
// Exit code: the game's (0 here), 1 for a bad command line or a start that
// did not reach the game within S seconds (default 60), the code of the
// panel that ended the start, or 5 when --cancel yes gave the download up
// as it began (the player giving up; the next start goes on from what it
// kept).
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "hotstart/config/AOTConst.h"
#include "hotstart/engine/application.h"
#include "hotstart/engine/engine.h"
#include "hotstart/engine/log.h"
#include "hotstart/engine/object.h"
#include "hotstart/engine/preferences.h"
#include "hotstart/host/Activity.h"
#include "hotstart/launch/GameLanch.h"
#include "hotstart/uikit/AutoAnswer.h"
#include "hotstart/uikit/Renderer.h"
#include "hotstart/update/UpdateControl.h"

using namespace hotstart;

namespace fs = std::filesystem;

namespace {

// What the launcher asks the platform: the platform and channel ids (sent
// with the version check) and the channel's configuration, of which it reads
// the version-check address "postWeb". A mobile host answers from its SDK.
class HostActivity : public host::Activity {
public:
    explicit HostActivity(std::string checkUrl) : checkUrl_(std::move(checkUrl)) {}

    std::string Call(const std::string& method, const std::vector<std::string>& args) override {
        if (method == "GetPfid") return "host";
        if (method == "GetChid") return "example";
        if (method == "GetMyConfig") return args.size() == 2 && args[1] == "postWeb" ? checkUrl_ : "";
        if (method == "InstallApk") return "";
        throw host::MissingMethod(method);
    }

private:
    std::string checkUrl_;
};

const char* StageName(UpdateStage stage) {
    switch (stage) {
        case UpdateStage::CheckingVersion: return "checking the version";
        case UpdateStage::Planning: return "planning";
        case UpdateStage::Confirming: return "asking";
        case UpdateStage::Downloading: return "downloading";
        case UpdateStage::Paused: return "paused";
        case UpdateStage::Committing: return "storing";
        case UpdateStage::LoadingCode: return "loading the code";
        case UpdateStage::Running: return "running";
        case UpdateStage::Stopped: return "stopped";
        case UpdateStage::None: break;
    }
    return "none";
}

// The host's own view of the update: a line per stage and per progress
// report, and one pause of the download (as if the app went to the
// background for a moment), resumed half a second later by a component that
// watches the clock each frame.
class BackgroundOnce : public engine::Component {
public:
    static inline float resumeAt = -1;
    void Update() override {
        if (resumeAt >= 0 && engine::Time::realtimeSinceStartup() >= resumeAt) {
            resumeAt = -1;
            std::cout << "host: back in the foreground, the update goes on" << std::endl;
            UpdateControl::Resume();
        }
    }
};

constexpr int kExitCancelled = 5;

void WatchTheUpdate(bool cancel) {
    UpdateControl::SetObserver({
        .onStage =
            [cancel](UpdateStage stage) {
                std::cout << "host: update " << StageName(stage) << std::endl;
                static bool pausedOnce = false;
                if (stage == UpdateStage::Downloading && cancel) {
                    std::cout << "host: the player gives up" << std::endl;
                    UpdateControl::Cancel();
                } else if (stage == UpdateStage::Downloading && !pausedOnce) {
                    pausedOnce = true;
                    std::cout << "host: in the background, the update pauses" << std::endl;
                    UpdateControl::Pause();
                    BackgroundOnce::resumeAt = engine::Time::realtimeSinceStartup() + 0.5f;
                }
            },
        .onProgress =
            [](const UpdateProgress& progress) {
                std::cout << "host: progress " << progress.bytesDone << "/" << progress.bytesTotal << " bytes"
                          << std::endl;
            },
        .onMessage = [](const std::string& message) { std::cout << "host: the update says " << message << std::endl; },
        .onOutcome =
            [](UpdateOutcome outcome, const std::string&) {
                if (outcome == UpdateOutcome::Cancelled) engine::Application::Quit(kExitCancelled);
                std::cout << "host: outcome " << (outcome == UpdateOutcome::Updated     ? "updated"
                                                  : outcome == UpdateOutcome::Current   ? "current"
                                                  : outcome == UpdateOutcome::Cancelled ? "cancelled"
                                                                                        : "failed")
                          << std::endl;
            },
    });
}

struct Options {
    std::string app, data, checkUrl;
    double seconds = 60;
    bool cancel = false;
};

bool Parse(int argc, char** argv, Options& o) {
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string_view flag = argv[i];
        std::string value = argv[i + 1];
        if (flag == "--app") o.app = value;
        else if (flag == "--data") o.data = value;
        else if (flag == "--check-url") o.checkUrl = value;
        else if (flag == "--seconds") o.seconds = std::atof(value.c_str());
        else if (flag == "--cancel") o.cancel = value == "yes";
        else return false;
    }
    return argc % 2 == 1 && !o.app.empty() && !o.data.empty() && !o.checkUrl.empty() && o.seconds > 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!Parse(argc, argv, o)) {
        std::cerr << "usage: host-client --app DIR --data DIR --check-url URL [--seconds S] [--cancel yes]\n";
        return 1;
    }
    fs::create_directories(o.data);
    const std::string app = fs::absolute(o.app).string();
    const std::string data = fs::absolute(o.data).string();

    // The folders first: the settings and the launcher read from them.
    engine::Application::set_streamingAssetsPath(app);
    engine::Application::set_persistentDataPath(data);
    // app.json's settings (the code key), then the host's own.
    if (!AOTConst::Configure(app, {{"downloadConnections", "4"}})) return 1;
    host::Activity::SetCurrent(std::make_shared<HostActivity>(o.checkUrl));

    engine::Engine engine({.manualClock = false});
    // The update window as lines on stdout; its questions are answered yes.
    uikit::SetRenderer(uikit::CreateRenderer("lines"));
    uikit::SetAutoAnswer(uikit::Answer::Confirm);
    engine::Debug::AddSink(std::make_shared<engine::FileLogSink>((fs::path(data) / "host.log").string()));

    WatchTheUpdate(o.cancel);
    engine.RegisterScene("Launch", [] {
        auto* launcher = engine::SceneObject::Create("GameLanch");
        launcher->AddComponent<GameLanch>();
        launcher->AddComponent<BackgroundOnce>();
    });
    engine.LoadScene("Launch");
    int code = engine.Run(o.seconds);
    if (!engine.quitRequested()) {
        engine::Debug::LogError("the game did not start within the time given");
        code = 1;
    }
    uikit::SetRenderer(nullptr);
    engine::Preferences::Close();
    return code;
}
