#pragma once
// The update window: the launch phase, a progress bar and a confirmation
// panel, from the UI package "UIUpdate".
//
//   auto* ui = UIUpdate::Instance();          // the package must be added first
//   ui->SetProgress(UIUpdate::ProgressLoadingType::Simple, UIUpdate::desCheckVersion, 50, 0, false);
//   ui->SetProgress(UIUpdate::ProgressLoadingType::Size, UIUpdate::desUpdate, done, total, false);
//   UIUpdate::onConfirmDownload = [] { /* start the download */ };
//   ui->ShowCheck(12.5);                      // "本次更新大小12.50M，确认更新？"
//   ui->ShowExit("访问远端版本号失败");          // both buttons quit (exit code 2)
//   ui->ShowForceUpdate("https://example.com/new.apk");
//
// States:
//   not created  before the first Instance()
//   shown        Instance() created and showed it: panel hidden, bar at 0,
//                curLoadingType None; SetProgress and the panels follow in
//                any order
//   panel shown  ShowCheck, ShowExit or ShowForceUpdate: the panel stays up
//                until ShowCheck's confirm hides it or the application quits;
//                each button keeps only the handler of the last panel shown
// Buttons (run in the toolkit's input step of a frame):
//   ShowCheck        cancel: quit with 4; confirm: hide the panel, then
//                    onConfirmDownload
//   ShowExit         both: quit with 2
//   ShowForceUpdate  cancel: quit with 3; confirm: open the address (only an
//                    http or https one), then quit with 3
//   ShowRetry        cancel: quit with 2; confirm: hide the panel, then retry
// Every panel poses its question to uikit's automatic answer (the player's
// --yes and --no): --yes presses confirm, --no cancel, one frame after the
// panel is on screen. The retry panel is confirmed automatically at most
// kUnattendedRetries times in a run, then cancelled, so an unattended run
// always ends. ShowingPanelExitCode() is the code of the panel on screen (its
// cancel's), for a run that ends while it shows.
// A child missing from the package is logged once at show; what needs it
// then does nothing.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "hotstart/export.h"
#include "hotstart/uikit/GObject.h"
#include "hotstart/uikit/Window.h"

namespace hotstart {

class HOTSTART_API UIUpdate : public uikit::Window {
public:
    enum class ProgressLoadingType : std::int32_t { None = 0, Simple = 1, Size = 2 };

    static inline const std::string desInit = "正在初始化数据...";
    static inline const std::string desCheckVersion = "正在检查版本...";
    static inline const std::string desCompareVersion = "正在对比版本...";
    static inline const std::string desUpdate = "正在更新中...";
    static inline const std::string desLoadAOT = "正在补充元数据..";
    static inline const std::string desInitAssetMgr = "正在初始化资源映射..";
    static inline const std::string desInitGameApp = "正在初始化游戏资源..";

    // Exit codes of the buttons that quit.
    static constexpr int kExitFromMessage = 2;
    static constexpr int kExitFromForceUpdate = 3;
    static constexpr int kExitDeclined = 4;
    static constexpr int kUnattendedRetries = 2;

    // The update manager sets the start of its download here; ShowCheck's
    // confirm runs it.
    static inline std::function<void()> onConfirmDownload;
    // Called with each panel's message and the exit code its cancel gives,
    // as it is shown (the update's observer hears of panels through it).
    static inline std::function<void(const std::string& message, int exitCode)> onPanelShown;

    static UIUpdate* Instance();
    // A new window from the package, shown and sized to the UI root.
    static std::shared_ptr<UIUpdate> CreatUIUpdate();

    void SetProgress(ProgressLoadingType type, const std::string& des, std::int64_t percent, std::int64_t MaxLenth,
                     bool reset);
    // The download's speed and the time left, in a field of its own
    // ("txtSpeed", optional in the package) under the bar: "{speed}/s，剩余
    // {time}". Shown while downloading; the text changes at most once a
    // second, so that a log of the window stays short.
    void SetSpeed(double bytesPerSecond, double secondsLeft);
    void ShowCheck(double size);
    void ShowExit(const std::string& des);
    void ShowForceUpdate(const std::string& url);
    // A stop the user can recover from: confirm hides the panel and runs
    // `retry`; cancel quits with 2, as from an error message.
    void ShowRetry(const std::string& des, std::function<void()> retry);
    // The exit code of the panel on screen (2, 3 or 4); none when no panel
    // shows or the window was never created.
    static std::optional<int> ShowingPanelExitCode();

    std::shared_ptr<uikit::GProgressBar> pro;
    std::shared_ptr<uikit::GTextField> title;
    std::shared_ptr<uikit::GTextField> txtProgress;
    std::shared_ptr<uikit::GTextField> txtSpeed;
    ProgressLoadingType curLoadingType = ProgressLoadingType::None;
    std::int64_t targetPercent = 0;
    std::int64_t MaxLenth = 0;
    std::int64_t max = 0;
    std::shared_ptr<uikit::GGroup> updateTip;
    std::shared_ptr<uikit::GTextField> content;
    std::shared_ptr<uikit::GButton> btnConfirm;
    std::shared_ptr<uikit::GButton> btnCancel;

protected:
    void OnInit() override;
    void OnShown() override;
    void OnHide() override;

private:
    void ShowPanel(const std::string& message, int exitCode, std::function<void()> onConfirm,
                   std::function<void()> onCancel, bool mayConfirm = true);
    // A confirm that hides the panel, then goes on with `next`.
    std::function<void()> HidePanelThen(std::function<void()> next) const;
    void ShowProgressValue(std::int64_t percent, std::int64_t maxLength);

    int panelExitCode_ = 0;
    float speedShownAt_ = -1;
    int retryPanelsShown_ = 0;

    static inline std::shared_ptr<UIUpdate> _instance;
};

}  // namespace hotstart
