// The sample game: the code the launcher loads from its signed image and
// enters through the "GameApp" template. It uses the services a real game
// would: an asset through the resource facade, a timer, a named routine and
// music through the sound manager, and it shows a line on the update window.
#include <nlohmann/json.hpp>

#include <string>

#include "hotstart/assets/ResMgr.h"
#include "hotstart/engine/assets.h"
#include "hotstart/engine/log.h"
#include "hotstart/hotcode/entry.h"
#include "hotstart/services/CoroutineMgr.h"
#include "hotstart/services/SoundMgr.h"
#include "hotstart/services/TimeMgr.h"
#include "hotstart/ui/UIUpdate.h"
#include "hotstart/update/UpdateControl.h"

using namespace hotstart;

namespace {

class GameMain : public engine::Behaviour {
public:
    std::string greetingAsset = "game/hello.txt";
    std::string musicClip = "bgm/theme.wav";

    void ApplyField(std::string_view name, std::string_view jsonValue) override {
        auto value = nlohmann::json::parse(jsonValue, nullptr, false);
        if (!value.is_string()) return;
        if (name == "greetingAsset") greetingAsset = value.get<std::string>();
        if (name == "musicClip") musicClip = value.get<std::string>();
    }

    void Start() override {
        engine::Debug::Log("game running");
        // Off probation: this version gets going.
        UpdateControl::ReportHealthy();
        engine::Debug::Log("game version " + std::to_string(HOTSTART_DEMO_GAME_VERSION));
        ResMgr::Instance()->LoadAssetAsync(greetingAsset, [this] { ShowGreeting(); });
        SoundMgr::Instance()->play_music(musicClip);
        TimeMgr::Instance()->Repeat([](const std::any&) { engine::Debug::Log("game tick"); }, -1, 1.0f);
        CoroutineMgr::StartCoroutine(Heartbeat(), "game.heartbeat");
    }

private:
    void ShowGreeting() {
        auto text = ResMgr::Instance()->GetAssetCache<engine::TextAsset>(greetingAsset, false);
        std::string line = text ? std::string(text->text()) : "(the greeting is missing)";
        engine::Debug::Log("game says: " + line);
        UIUpdate::Instance()->SetProgress(UIUpdate::ProgressLoadingType::Simple, line, 100, 0, false);
    }

    static engine::Routine Heartbeat() {
        for (int beat = 1;; ++beat) {
            co_yield engine::WaitForSeconds{0.5f};
            if (beat == 1) engine::Debug::Log("game heartbeat");
        }
    }
};

}  // namespace

HOTSTART_GAME_ENTRY() { engine::ComponentRegistry::Register<GameMain>("GameMain"); }
