// Windows, the UI root and transitions, driven frame by frame.
#include <gmock/gmock.h>

#include "hotstart/uikit/Transition.h"
#include "hotstart/uikit/UIRoot.h"
#include "hotstart/uikit/Window.h"
#include "uikit/ui_fixture.h"

using namespace hotstart;

using namespace uikit;

namespace {

// Four tracks on a one-second timeline: the logo's alpha goes 0, 1, 0.5, the bar fills from 0 to
// 100, and the badge, hidden at first, turns visible at 0.75. An empty target means the component
// itself, whose x moves from 10 at 0.25 to 30 at 0.75. "instant" has no keyframes and no length,
// so its callback is due on the first frame.
constexpr const char* kFader = R"({
  "name": "Fader",
  "components": [
    { "name": "Fader",
      "children": [
        { "name": "logo", "kind": "image" },
        { "name": "bar", "kind": "progress" },
        { "name": "badge", "kind": "text", "text": "new", "properties": { "visible": false } }
      ],
      "transitions": [
        { "name": "fade", "duration": 1,
          "keyframes": [
            { "time": 0, "target": "logo", "property": "alpha", "value": 0 },
            { "time": 0.5, "target": "logo", "property": "alpha", "value": 1 },
            { "time": 1, "target": "logo", "property": "alpha", "value": 0.5 },
            { "time": 0, "target": "bar", "property": "value", "value": 0 },
            { "time": 1, "target": "bar", "property": "value", "value": 100 },
            { "time": 0.75, "target": "badge", "property": "visible", "value": 1 },
            { "time": 0.25, "target": "", "property": "x", "value": 10 },
            { "time": 0.75, "target": "", "property": "x", "value": 30 }
          ] },
        { "name": "instant", "duration": 0 }
      ] }
  ]
})";

// Keeps the hook calls in the order they came, so a test can compare the whole sequence and notice
// a hook that ran twice or not at all.
class Recorded : public Window {
public:
    std::vector<std::string> hooks;

protected:
    void OnInit() override { hooks.push_back("init"); }
    void OnShown() override { hooks.push_back("shown"); }
    void OnHide() override { hooks.push_back("hide"); }
};

// The package must be registered before the window is made from it. Get and Child go through the
// content pane at each call, so they may not be used once Dispose has dropped the pane.
struct FaderTest : UiTest {
    FaderTest() {
        AddPackage(kFader);
        window = ShowObject<Recorded>("Fader", "Fader");
    }
    std::shared_ptr<Recorded> window;
    std::shared_ptr<Transition> Get(const char* name) { return window->contentPane()->GetTransition(name); }
    GObject& Child(const char* name) { return *window->contentPane()->GetChild(name); }
};

TEST_F(FaderTest, WindowHooksRunInTheirOrder) {
    EXPECT_EQ(window->state(), Window::State::Shown);
    // The fixture has already shown the window, giving "init" and "shown". This second Show adds
    // no hook, nor does the second Hide below, and showing again after a hide runs "shown" without
    // another "init".
    window->Show();
    window->Hide();
    window->Hide();
    window->Show();
    // Disposing a window that is still shown hides it first, which is where the last "hide" comes
    // from.
    window->Dispose();
    EXPECT_EQ(window->hooks, (std::vector<std::string>{"init", "shown", "hide", "shown", "hide"}));
    EXPECT_EQ(window->state(), Window::State::Disposed);
    EXPECT_FALSE(window->contentPane());
    // A disposed window stays closed: Show neither puts it back on the root nor runs a hook, so
    // the count remains five.
    window->Show();
    EXPECT_FALSE(UIRoot::inst()->IsShown(window.get()));
    EXPECT_EQ(window->hooks.size(), 5u);
}

// Uses no fixture, because the engines must begin and end inside the test while the window and its
// pane outlive both of them.
TEST(UIRootLifetime, WindowsGoWithTheirEngineAndTheRootServesTheNext) {
    std::vector<std::string> lines;
    SetRenderer(std::make_unique<LinesRenderer>([&](std::string_view line) { lines.emplace_back(line); }));
    auto pane = std::make_shared<GComponent>();
    pane->set_name("Solo");
    auto window = std::make_shared<Recorded>();
    window->set_contentPane(pane);
    {
        engine::Engine first;
        window->Show();
        first.Tick(0.1f);
    }
    // The end of the engine hid the window but did not dispose it, which is why the second engine
    // can show the same object again.
    EXPECT_EQ(window->hooks, (std::vector<std::string>{"init", "shown", "hide"}));
    EXPECT_EQ(window->state(), Window::State::Hidden);
    EXPECT_TRUE(UIRoot::inst()->windows().empty());
    {
        engine::Engine second;
        window->Show();
        second.Tick(0.1f);
    }
    // The renderer's callback refers to the local `lines`, so the renderer may not stay installed
    // after this test returns.
    SetRenderer(nullptr);
    EXPECT_EQ(lines, (std::vector<std::string>{"ui: window Solo shown", "ui: window Solo hidden", "ui: window Solo shown",
                                        "ui: window Solo hidden"}));
}

TEST_F(FaderTest, TransitionInterpolatesItsTracksByFrameTime) {
    Get("fade")->Play();
    struct Step {
        float dt;
        float logoAlpha;
        double barValue;
        bool badgeVisible;
        float x;
    };
    // dt is added up, so the checks fall at 0.25, 0.5, 0.75 and 0.875. At 0.75 the logo is halfway
    // from 1 to 0.5, giving 0.75, and at 0.875 it is three quarters along, giving 0.625. Outside
    // its keys a track holds the nearest value: x is 10 at 0.25 and still 30 at 0.875. Visibility
    // does not blend but switches at its key.
    const Step steps[] = {
        {0.25f, 0.5f, 25, false, 10},
        {0.25f, 1.0f, 50, false, 20},
        {0.25f, 0.75f, 75, true, 30},
        {0.125f, 0.625f, 87.5, true, 30},
    };
    for (const auto& step : steps) {
        engine.Tick(step.dt);
        EXPECT_FLOAT_EQ(Child("logo").alpha(), step.logoAlpha);
        EXPECT_DOUBLE_EQ(dynamic_cast<GProgressBar&>(Child("bar")).value(), step.barValue);
        EXPECT_EQ(Child("badge").visible(), step.badgeVisible);
        EXPECT_FLOAT_EQ(window->contentPane()->x(), step.x);
    }
    // The steps add up to 0.875 of a one-second timeline, so the play is not over yet.
    EXPECT_TRUE(Get("fade")->playing());
}

TEST_F(FaderTest, CompletionRunsOnceOnTheFrameTheTimelineEnds) {
    int done = 0;
    Get("fade")->Play([&] { ++done; });
    // Playing sets the first values at once.
    EXPECT_FLOAT_EQ(Child("logo").alpha(), 0);
    for (int frame = 1; frame <= 3; ++frame) {
        engine.Tick(0.25f);
        EXPECT_EQ(done, 0) << "frame " << frame;
    }
    engine.Tick(0.25f);
    EXPECT_EQ(done, 1);
    EXPECT_FLOAT_EQ(Child("logo").alpha(), 0.5f);
    EXPECT_FALSE(Get("fade")->playing());
    // Many more frames, to catch a callback that would run again after the end.
    Frames(120);
    EXPECT_EQ(done, 1);
}

TEST_F(FaderTest, LoopsAndDelayLengthenThePlay) {
    struct Case {
        int times;
        float delay;
        int framesToEnd;  // of 0.25 s
    };
    // The expected count is (delay + loops * 1 s) / 0.25 s; three loops after 0.25 s take 3.25 /
    // 0.25 = 13 frames. The cases share one transition, so a finished play must leave it ready for
    // the next.
    for (const Case c : {Case{1, 0, 4}, Case{2, 0, 8}, Case{1, 0.5f, 6}, Case{3, 0.25f, 13}}) {
        // `frames` goes up only while the callback is still due, so it ends as the number of ticks
        // taken. The limit of 100 turns a callback that does not come into a failure instead of a
        // hang.
        int done = 0, frames = 0;
        Get("fade")->Play([&] { ++done; }, c.times, c.delay);
        while (!done && frames++ < 100) engine.Tick(0.25f);
        EXPECT_EQ(frames, c.framesToEnd) << c.times << " loops after " << c.delay;
        EXPECT_EQ(done, 1);
    }
}

TEST_F(FaderTest, StopEndsWithoutTheCallbackAndPlayRestarts) {
    int first = 0, second = 0;
    Get("fade")->Play([&] { ++first; });
    engine.Tick(0.5f);
    Get("fade")->Stop();
    Frames(120);
    EXPECT_EQ(first, 0);

    Get("fade")->Play([&] { ++first; });
    engine.Tick(0.5f);
    // Playing in the middle of a play drops the earlier callback and starts the time again. The
    // 0.75 s that follow would have ended the first play, which was already at 0.5 s, but not this
    // one.
    Get("fade")->Play([&] { ++second; });
    engine.Tick(0.75f);
    EXPECT_EQ(second, 0) << "restarted: a full second from the second Play";
    engine.Tick(0.25f);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
}

TEST_F(FaderTest, ACallbackMayDisposeTheWindowThatOwnsTheTransition) {
    int done = 0;
    // The callback drops the pane that owns the running transition, and its package too, so the
    // update that called it must cope with both being gone when it returns. The fixture's pointer
    // keeps the window object itself alive for the check below.
    Get("instant")->Play([&] {
        ++done;
        window->Dispose();
        UIPackage::RemovePackage("Fader");
    });
    Frames(1);
    EXPECT_EQ(done, 1);
    EXPECT_TRUE(window->isDisposed());
    Frames(3);
    EXPECT_EQ(done, 1);
}

TEST_F(FaderTest, ACallbackMayPlayAnotherTransition) {
    int order = 0, fadeEnded = 0;
    // The first callback sets `order` to 1 and the second raises it to 2, so a final 2 shows that
    // the fade ended after it was started from within the other's completion.
    Get("instant")->Play([&] {
        order = 1;
        Get("fade")->Play([&] { fadeEnded = ++order; });
    });
    EXPECT_TRUE(RunUntil([&] { return fadeEnded != 0; }));
    EXPECT_EQ(fadeEnded, 2);
}

// Width and height are the root's expected size in design units, the screen size divided by the
// scale.
struct ScaleCase {
    int screenWidth, screenHeight;
    ScreenMatchMode mode;
    float scale, width, height;
};

TEST_F(UiTest, ContentScaleMatchesTheDesignSize) {
    // MatchWidthOrHeight takes the smaller of the two ratios, so the whole design fits: 1920x640
    // gives 1.38 and 1, hence 1. The single-axis modes ignore the other axis: matching the height,
    // 1920 / 640 = 3 and the width becomes 2774 / 3 = 924.6667.
    const ScaleCase cases[] = {
        {1387, 640, ScreenMatchMode::MatchWidthOrHeight, 1, 1387, 640},
        {2774, 1280, ScreenMatchMode::MatchWidthOrHeight, 2, 1387, 640},
        // Wider than the design: the height decides, the width grows.
        {1920, 640, ScreenMatchMode::MatchWidthOrHeight, 1, 1920, 640},
        // Taller: the width decides.
        {1387, 1280, ScreenMatchMode::MatchWidthOrHeight, 1, 1387, 1280},
        // A portrait screen matches the design turned.
        {640, 1387, ScreenMatchMode::MatchWidthOrHeight, 1, 640, 1387},
        {2774, 1000, ScreenMatchMode::MatchWidth, 2, 1387, 500},
        {2774, 1920, ScreenMatchMode::MatchHeight, 3, 924.6667f, 640},
    };
    for (const auto& c : cases) {
        engine::Screen::SetResolution(c.screenWidth, c.screenHeight);
        UIRoot::inst()->SetContentScaleFactor(1387, 640, c.mode);
        EXPECT_FLOAT_EQ(UIRoot::inst()->contentScaleFactor(), c.scale) << c.screenWidth << "x" << c.screenHeight;
        EXPECT_FLOAT_EQ(UIRoot::inst()->width(), c.width) << c.screenWidth << "x" << c.screenHeight;
        EXPECT_FLOAT_EQ(UIRoot::inst()->height(), c.height) << c.screenWidth << "x" << c.screenHeight;
    }
}

TEST_F(UiTest, TheRootFollowsTheScreenOnTheNextFrame) {
    UIRoot::inst()->SetContentScaleFactor(1387, 640);
    // The resolution changes after the scale was set, so it is the frame that must bring the root
    // up to date.
    engine::Screen::SetResolution(2774, 1280);
    Frames(1);
    EXPECT_FLOAT_EQ(UIRoot::inst()->contentScaleFactor(), 2);

    auto window = std::make_shared<Window>();
    window->SetSize(387, 40);
    // Centring works in design units, not pixels: (1387 - 387) / 2 = 500 and (640 - 40) / 2 = 300.
    window->Center();
    EXPECT_FLOAT_EQ(window->x(), 500);
    EXPECT_FLOAT_EQ(window->y(), 300);
}

}  // namespace
