#pragma once
// The launcher: the first component of the first scene.
//
//   engine.RegisterScene("Launch", [] {
//       engine::SceneObject::Create("GameLanch")->AddComponent<GameLanch>();
//   });
//
// States (one start per process):
//   Created              Awake: services attached            -> first frame (Start)
//   Splash loading       SplashStart ("kya"/"kyas" only)      -> splash package added
//   Splash transition    PlayTranstion                        -> "t0" completes, GameStart
//   Update window        GameStart: StartUIUpdate             -> window shown
//   Package name         InitPackageName                      -> channel created
//   Hand-over            CheckAndDownload                     -> UpdateMgr runs the rest
// A launcher file that cannot be read (a UI bundle, package_name.bytes), or a
// package name that names no channel, ends the player with exit code 1 and
// one error line naming the file (and the reason).

#include <memory>
#include <string>

#include "hotstart/engine/routine.h"
#include "hotstart/engine/singleton.h"
#include "hotstart/export.h"

namespace hotstart {

namespace uikit {
class UIPackage;
}

class HOTSTART_API GameLanch : public SceneSingleton<GameLanch> {
public:
    GameLanch();

    std::shared_ptr<uikit::UIPackage> uiUpdatePkg;
    std::shared_ptr<uikit::UIPackage> uiSplashPkg;
    int defaultWidth;
    int defaultHeight;

    void Awake() override;
    void Start() override;
    void ApplyField(std::string_view name, std::string_view jsonValue) override;

    void ShowDebug();
    void StartGameCoroutine();

private:
    void InitUI();
    engine::Routine SplashStart();
    engine::Routine GameStart();
    engine::Routine StartUISplash();
    engine::Routine StartUIUpdate();
    engine::Routine InitPackageName();
    engine::Routine CheckAndDownload();
    // Loads a launcher UI bundle as a package; null after stopping the player.
    engine::Routine LoadLauncherPackage(std::string bundleName, std::shared_ptr<uikit::UIPackage>& into);
    void AttachDebugComponents();
};

}  // namespace hotstart
