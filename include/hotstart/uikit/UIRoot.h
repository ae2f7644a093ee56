#pragma once
// The UI root: the shown windows, the design-size scaling and the toolkit's
// per-frame update.
//
//   uikit::UIRoot::inst()->SetContentScaleFactor(1387, 640);
//   window->Show();                          // joins the root, on top
//   uikit::SetRenderer(uikit::CreateRenderer("lines"));
//   ... every engine frame, step 4: input, transitions, layout, render
//
// The root attaches itself to the running engine (a frame hook, and a hidden
// persistent object named "UIRoot") the first time it is reached while an
// engine runs. When that engine ends, the root
// hides its windows (the renderer draws that at once), stops its transitions
// and waits for the next engine.
//
// One toolkit update, in order:
//   input        the renderer's keys, then a pending automatic answer
//   transitions  every playing transition advances by the frame time
//   layout       the root follows the screen size
//   render       the renderer draws, on frames after a visible change only

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "hotstart/export.h"

namespace hotstart {

namespace engine {
class Engine;
}

namespace uikit {

class Window;
class Transition;
class GButton;

enum class ScreenMatchMode {
    // Keeps the whole design area visible: the smaller of the two ratios
    // (screen / design, with the design turned to the screen's orientation).
    MatchWidthOrHeight,
    MatchWidth,
    MatchHeight,
};

class HOTSTART_API UIRoot {
public:
    static UIRoot* inst();

    void SetContentScaleFactor(int designWidth, int designHeight,
                               ScreenMatchMode mode = ScreenMatchMode::MatchWidthOrHeight);
    // Screen pixels per design unit (1 until a design size is given).
    float contentScaleFactor() const { return scale_; }
    // The screen in design units.
    float width() const { return width_; }
    float height() const { return height_; }

    // Shown windows, bottom first.
    const std::vector<std::shared_ptr<Window>>& windows() const { return windows_; }
    bool IsShown(const Window* window) const;

    // Input: presses the button of that role ("confirm", "cancel") on the
    // topmost window that shows one; returns whether a button ran.
    bool PressButton(std::string_view role);

    // The toolkit's update; the frame hook calls it.
    void Update(float dt);
    // Between frames (the engine's completion hook): what changed since the
    // last drawing is drawn now, so that a window shown or a text set while
    // the start goes on between frames is on screen at once.
    void DrawChanged();

    // Called by windows and transitions.
    void AddWindow(std::shared_ptr<Window> window);
    void RemoveWindow(const Window* window);
    void AddPlaying(const std::shared_ptr<Transition>& transition);

private:
    class EngineLease;
    UIRoot() = default;
    // Without attaching: the engine lease reaches the root while its engine ends.
    static UIRoot& Instance();
    void AttachToEngine();
    void OnEngineEnded();
    void Layout();
    void AdvanceTransitions(float dt);
    GButton* FindButton(std::string_view role) const;

    engine::Engine* engine_ = nullptr;
    std::uint64_t hookId_ = 0;
    std::uint64_t completionHookId_ = 0;
    bool ending_ = false;
    int designWidth_ = 0, designHeight_ = 0;
    ScreenMatchMode mode_ = ScreenMatchMode::MatchWidthOrHeight;
    int screenWidth_ = 0, screenHeight_ = 0;
    float scale_ = 1, width_ = 0, height_ = 0;
    std::vector<std::shared_ptr<Window>> windows_;
    std::vector<std::weak_ptr<Transition>> playing_;
    // Reused every frame, so that the transition step allocates nothing.
    std::vector<std::shared_ptr<Transition>> advancing_;
};

}  // namespace uikit

}  // namespace hotstart
