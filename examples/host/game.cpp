// The example's game: the code the launcher loads from the signed image once
// the update is done, entered through the "GameApp" template (its component
// "HostGame"). It reads a text the update may have replaced, says it, and
// ends the run.
#include <string>

#include "hotstart/assets/ResMgr.h"
#include "hotstart/engine/application.h"
#include "hotstart/engine/assets.h"
#include "hotstart/engine/behaviour.h"
#include "hotstart/engine/log.h"
#include "hotstart/hotcode/entry.h"
#include "hotstart/engine/object.h"

using namespace hotstart;

namespace {

class HostGame : public engine::Behaviour {
public:
    void Start() override {
        ResMgr::Instance()->LoadAssetAsync(kGreeting, [] {
            auto text = ResMgr::Instance()->GetAssetCache<engine::TextAsset>(kGreeting, false);
            engine::Debug::Log("host game: " + (text ? text->text() : std::string("(no greeting)")));
            engine::Application::Quit(0);
        });
    }

private:
    static constexpr const char* kGreeting = "game/greeting.txt";
};

}  // namespace

// Called once when the image is loaded: the components the templates name.
HOTSTART_GAME_ENTRY() { engine::ComponentRegistry::Register<HostGame>("HostGame"); }
