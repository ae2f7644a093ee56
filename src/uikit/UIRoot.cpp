#include "hotstart/uikit/UIRoot.h"

#include <algorithm>
#include <utility>

#include "hotstart/engine/application.h"
#include "hotstart/engine/engine.h"
#include "hotstart/engine/object.h"
#include "hotstart/uikit/AutoAnswer.h"
#include "hotstart/uikit/Renderer.h"
#include "hotstart/uikit/Transition.h"
#include "hotstart/uikit/Window.h"
#include "uikit/view_internal.h"

namespace hotstart {

namespace uikit {

// Lives on a hidden, persistent object of the engine the root serves: the
// engine destroys it when it ends, which tells the root. (A frame hook that
// owned such a guard would be copied, with an allocation, every frame.)
class UIRoot::EngineLease : public engine::Component {
public:
    void OnDestroy() override { UIRoot::Instance().OnEngineEnded(); }
};

UIRoot& UIRoot::Instance() {
    static UIRoot root;
    return root;
}

UIRoot* UIRoot::inst() {
    UIRoot& root = Instance();
    if (!root.engine_ && !root.ending_ && engine::Engine::HasCurrent()) root.AttachToEngine();
    return &root;
}

void UIRoot::AttachToEngine() {
    engine_ = &engine::Engine::Current();
    auto* holder = engine::SceneObject::Create("UIRoot");
    holder->set_hideFlags(engine::HideFlags::HideAndDontSave);
    engine::DontDestroyOnLoad(holder);
    holder->AddComponent<EngineLease>();
    hookId_ = engine_->AddFrameHook([](float dt) { UIRoot::Instance().Update(dt); });
    completionHookId_ = engine_->AddCompletionHook([] {
        UIRoot::Instance().DrawChanged();
        return false;
    });
    MarkViewChanged();
}

void UIRoot::OnEngineEnded() {
    if (!engine_) return;
    engine_->RemoveFrameHook(hookId_);
    engine_->RemoveCompletionHook(completionHookId_);
    engine_ = nullptr;
    // The ending engine is still current: nothing may attach to it again.
    ending_ = true;
    // Hide from a copy: OnHide hooks may show or hide other windows.
    auto shown = windows_;
    for (auto& window : shown) window->Hide();
    windows_.clear();
    playing_.clear();
    ForgetQuestion();
    // The last frame has passed: show the windows going now.
    if (Renderer* renderer = CurrentRenderer(); renderer && TakeViewChanged()) renderer->Render(*this);
    ending_ = false;
}

void UIRoot::SetContentScaleFactor(int designWidth, int designHeight, ScreenMatchMode mode) {
    designWidth_ = designWidth;
    designHeight_ = designHeight;
    mode_ = mode;
    screenWidth_ = 0;  // lays out again at once
    Layout();
}

void UIRoot::Layout() {
    const int sw = engine::Screen::width(), sh = engine::Screen::height();
    if (sw == screenWidth_ && sh == screenHeight_) return;
    screenWidth_ = sw;
    screenHeight_ = sh;
    scale_ = 1;
    if (designWidth_ > 0 && designHeight_ > 0 && sw > 0 && sh > 0) {
        float dw = float(designWidth_), dh = float(designHeight_);
        // A portrait design on a landscape screen (or the other way round)
        // is matched turned.
        if ((sw > sh) != (dw > dh)) std::swap(dw, dh);
        const float byWidth = float(sw) / dw, byHeight = float(sh) / dh;
        switch (mode_) {
            case ScreenMatchMode::MatchWidthOrHeight: scale_ = std::min(byWidth, byHeight); break;
            case ScreenMatchMode::MatchWidth: scale_ = byWidth; break;
            case ScreenMatchMode::MatchHeight: scale_ = byHeight; break;
        }
    }
    width_ = float(sw) / scale_;
    height_ = float(sh) / scale_;
    MarkViewChanged();
}

bool UIRoot::IsShown(const Window* window) const {
    return std::any_of(windows_.begin(), windows_.end(), [&](const auto& w) { return w.get() == window; });
}

void UIRoot::AddWindow(std::shared_ptr<Window> window) {
    RemoveWindow(window.get());
    windows_.push_back(std::move(window));
    MarkViewChanged();
}

void UIRoot::RemoveWindow(const Window* window) {
    auto it = std::find_if(windows_.begin(), windows_.end(), [&](const auto& w) { return w.get() == window; });
    if (it == windows_.end()) return;
    windows_.erase(it);
    MarkViewChanged();
}

void UIRoot::AddPlaying(const std::shared_ptr<Transition>& transition) {
    for (const auto& p : playing_) {
        if (p.lock() == transition) return;
    }
    playing_.push_back(transition);
}

GButton* UIRoot::FindButton(std::string_view role) const {
    for (auto w = windows_.rbegin(); w != windows_.rend(); ++w) {
        if (!(*w)->contentPane()) continue;
        if (GButton* button = FindOnscreenButton(*(*w)->contentPane(), role)) return button;
    }
    return nullptr;
}

bool UIRoot::PressButton(std::string_view role) {
    GButton* button = FindButton(role);
    return button && button->FireClick();
}

void UIRoot::Update(float dt) {
    if (Renderer* renderer = CurrentRenderer()) renderer->PollInput(*this);
    AnswerPendingQuestion();
    AdvanceTransitions(dt);
    DrawChanged();
    // Only now is a question asked during this frame on screen; it is
    // answered in the next input step.
    MarkQuestionShown();
}

void UIRoot::DrawChanged() {
    Layout();
    if (TakeViewChanged()) {
        if (Renderer* renderer = CurrentRenderer()) renderer->Render(*this);
    }
}

void UIRoot::AdvanceTransitions(float dt) {
    std::erase_if(playing_, [](const auto& p) {
        auto t = p.lock();
        return !t || !t->playing();
    });
    // Advance from a copy: a completion callback may play or stop others.
    advancing_.clear();
    for (const auto& p : playing_) advancing_.push_back(p.lock());
    for (const auto& t : advancing_) t->Advance(dt);
    advancing_.clear();
}

}  // namespace uikit

}  // namespace hotstart
