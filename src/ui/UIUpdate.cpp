#include "hotstart/ui/UIUpdate.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "hotstart/diagnostics/D.h"
#include "hotstart/engine/application.h"
#include "hotstart/engine/engine.h"
#include "engine/number_format.h"
#include "ui/launcher_window_internal.h"
#include "hotstart/uikit/AutoAnswer.h"

namespace hotstart {

namespace {

// 2 to the power -20, as the single-precision constant the sizes are scaled by.
constexpr float kBytesToMiB = 9.536743e-7f;

// The total in whole MiB: rounded to two decimals (midpoint to even) before
// truncation, so one byte short of 1 MiB counts as 1.
std::int64_t WholeMiB(std::int64_t bytes) {
    const double mib = double(float(bytes) * kBytesToMiB);
    // 2.996 MiB becomes 299.6, rounds to 300 and counts as 3, while 2.99 MiB stays at 299 and is
    // cut to 2.
    const double twoDecimals = std::nearbyint(mib * 100.0) / 100.0;
    return std::int64_t(std::trunc(twoDecimals));
}

template <class T>
std::shared_ptr<T> FindChild(const uikit::GComponent* pane, const char* name, const char* kind) {
    auto child = pane ? pane->GetChildAs<T>(name) : nullptr;
    if (!child) D::LogError(fmt::format("UIUpdate: the package has no {} \"{}\"", kind, name));
    return child;
}

void Quit(int exitCode) { engine::Application::Quit(exitCode); }

}  // namespace

UIUpdate* UIUpdate::Instance() {
    if (!_instance) _instance = CreatUIUpdate();
    return _instance.get();
}

std::shared_ptr<UIUpdate> UIUpdate::CreatUIUpdate() { return CreateLauncherWindow<UIUpdate>("UIUpdate"); }

void UIUpdate::OnInit() { Window::OnInit(); }

void UIUpdate::OnHide() { Window::OnHide(); }

void UIUpdate::OnShown() {
    Window::OnShown();
    const uikit::GComponent* pane = contentPane().get();
    pro = FindChild<uikit::GProgressBar>(pane, "progress", "progress bar");
    if (pro) pro->set_value(0);
    title = FindChild<uikit::GTextField>(pane, "title", "text field");
    txtProgress = FindChild<uikit::GTextField>(pane, "txtProgress", "text field");
    // Newer than the other children: a package without it shows no speed.
    txtSpeed = pane ? pane->GetChildAs<uikit::GTextField>("txtSpeed") : nullptr;
    updateTip = FindChild<uikit::GGroup>(pane, "updateTip", "group");
    // Each showing starts without a question, so ShowingPanelExitCode has no code to give until
    // ShowPanel runs.
    if (updateTip) updateTip->set_visible(false);
    content = FindChild<uikit::GTextField>(pane, "content", "text field");
    btnConfirm = FindChild<uikit::GButton>(pane, "btnConfirm", "button");
    btnCancel = FindChild<uikit::GButton>(pane, "btnCancel", "button");
}

void UIUpdate::SetProgress(ProgressLoadingType type, const std::string& des, std::int64_t percent,
                           std::int64_t MaxLenth, bool reset) {
    // Compared before curLoadingType is overwritten below; later the change of type could not be
    // seen.
    if ((reset || type != curLoadingType) && pro) pro->set_value(0);
    // Only the download shows the bar and its text.
    const bool updating = des == desUpdate;
    if (pro) pro->set_visible(updating);
    if (txtProgress) txtProgress->set_visible(updating);
    // Only hides the line; SetSpeed shows it again with its next accepted report.
    if (txtSpeed && !updating) txtSpeed->set_visible(false);
    if (title) title->set_text(des);
    curLoadingType = type;
    targetPercent = percent;
    // The first total other than zero fixes the figure after the slash. The qualifier is needed
    // because the parameter hides the member of the same name.
    if (MaxLenth != 0 && this->MaxLenth == 0) {
        this->MaxLenth = MaxLenth;
        max = WholeMiB(MaxLenth);
    }
    ShowProgressValue(percent, MaxLenth);
}

void UIUpdate::ShowProgressValue(std::int64_t percent, std::int64_t maxLength) {
    std::string text;
    if (curLoadingType == ProgressLoadingType::Simple) {
        if (pro) pro->set_value(double(percent));
        text = fmt::format("{}/%", percent);
    } else if (curLoadingType == ProgressLoadingType::Size) {
        // An empty plan has no ratio; its bar stays at 0.
        const float ratio = maxLength != 0 ? float(percent) / float(maxLength) * 100.0f : 0.0f;
        if (pro) pro->set_value(double(ratio));
        text = engine::FormatFixed(double(float(percent) * kBytesToMiB), 2) + fmt::format("/{}M", max);
    } else {
        // Other types leave the bar's value and the text as they were.
        return;
    }
    if (txtProgress) txtProgress->set_text(std::move(text));
}

namespace {
std::string SpeedText(double bytesPerSecond) {
    // 1572864 bytes per second shows as "1.50M/s", and 524288 as "512K/s".
    if (bytesPerSecond >= 1048576.0) return engine::FormatFixed(bytesPerSecond / 1048576.0, 2) + "M/s";
    return engine::FormatFixed(bytesPerSecond / 1024.0, 0) + "K/s";
}

std::string TimeText(double seconds) {
    // Rounded up, so 59.2 seconds becomes 60 and reads "1分00秒"; a negative value counts as 0. From
    // an hour on the seconds are left out: 3725 gives "1时02分".
    const auto whole = std::int64_t(std::ceil(std::max(seconds, 0.0)));
    if (whole >= 3600) return fmt::format("{}时{:02}分", whole / 3600, whole / 60 % 60);
    if (whole >= 60) return fmt::format("{}分{:02}秒", whole / 60, whole % 60);
    return fmt::format("{}秒", whole);
}
}  // namespace

void UIUpdate::SetSpeed(double bytesPerSecond, double secondsLeft) {
    if (!txtSpeed) return;
    const float now = engine::Time::realtimeSinceStartup();
    // At most one change a second, to keep the text readable: after a report at 10.0 those before
    // 11.0 are dropped. A negative speedShownAt_ means none was shown yet, so the first passes at
    // once.
    if (speedShownAt_ >= 0 && now - speedShownAt_ < 1.0f) return;
    speedShownAt_ = now;
    txtSpeed->set_visible(true);
    txtSpeed->set_text(SpeedText(bytesPerSecond) + "，剩余" + TimeText(secondsLeft));
}

std::function<void()> UIUpdate::HidePanelThen(std::function<void()> next) const {
    // Captures the panel itself and not this, so the handler does not depend on the window. The
    // panel is the one known when the handler is made, which is why OnShown has to run before.
    return [tip = updateTip, next = std::move(next)] {
        // Hidden first, so that the confirm cannot be pressed twice.
        if (tip) tip->set_visible(false);
        if (next) next();
    };
}

void UIUpdate::ShowPanel(const std::string& message, int exitCode, std::function<void()> onConfirm,
                         std::function<void()> onCancel, bool mayConfirm) {
    uikit::ForgetQuestion();
    if (updateTip) updateTip->set_visible(true);
    if (content) content->set_text(message);
    if (btnConfirm) btnConfirm->onClick.Set(std::move(onConfirm));
    if (btnCancel) btnCancel->onClick.Set(std::move(onCancel));
    panelExitCode_ = exitCode;
    // Every panel is a question an unattended run answers (--yes, --no).
    uikit::AskQuestion(btnConfirm, btnCancel, mayConfirm);
    if (onPanelShown) onPanelShown(message, exitCode);
}

void UIUpdate::ShowCheck(double size) {
    ShowPanel("本次更新大小" + engine::FormatFixed(size, 2) + "M，确认更新？", kExitDeclined, HidePanelThen([] {
                  // Looked up when the button is pressed, not when the panel opens, so the
                  // download may be set up in between.
                  if (onConfirmDownload) {
                      onConfirmDownload();
                  } else {
                      D::LogError("UIUpdate: the download is not built yet");
                  }
              }),
              [] { Quit(kExitDeclined); });
}

void UIUpdate::ShowExit(const std::string& des) {
    // Both buttons end the program with the same code, so the panel is not hidden first.
    ShowPanel(des, kExitFromMessage, [] { Quit(kExitFromMessage); }, [] { Quit(kExitFromMessage); });
}

void UIUpdate::ShowRetry(const std::string& des, std::function<void()> retry) {
    // An unattended run confirms the first retries only, so that a fault
    // that stays ends the run instead of retrying for ever.
    ++retryPanelsShown_;
    ShowPanel(des, kExitFromMessage, HidePanelThen(std::move(retry)), [] { Quit(kExitFromMessage); },
              retryPanelsShown_ <= kUnattendedRetries);
}

void UIUpdate::ShowForceUpdate(const std::string& url) {
    ShowPanel(
        "本次需要换包，请点击前往下载", kExitFromForceUpdate,
        [url] {
            // OpenURL starts only http and https addresses; it logs a refusal.
            engine::Application::OpenURL(url);
            Quit(kExitFromForceUpdate);
        },
        [] { Quit(kExitFromForceUpdate); });
}

std::optional<int> UIUpdate::ShowingPanelExitCode() {
    // Reads _instance directly, because Instance() would create the window just to answer the
    // question.
    if (!_instance || !_instance->updateTip || !_instance->updateTip->visible()) return std::nullopt;
    return _instance->panelExitCode_;
}

}  // namespace hotstart
