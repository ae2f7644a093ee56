// The splash window on the demo content's package.
#include <gmock/gmock.h>

#include "hotstart/ui/UISplash.h"
#include "hotstart/uikit/Transition.h"
#include "hotstart/uikit/UIRoot.h"
#include "uikit/ui_fixture.h"

using namespace hotstart;

using ::testing::ElementsAre;

namespace {

struct SplashTest : UiTest {
    // The package is kept because one test removes it by id from inside the completion callback.
    SplashTest() { package = AddDemoPackage("ui/UISplash/UISplash.uipkg"); }
    std::shared_ptr<uikit::UIPackage> package;
};

TEST_F(SplashTest, TheCallbackRunsOnceAfterTheLastFrameOfT0) {
    auto splash = UISplash::CreatUISplash();
    auto t0 = splash->contentPane()->GetTransition("t0");
    ASSERT_TRUE(t0);
    EXPECT_GE(t0->duration(), 0.5f);
    EXPECT_LE(t0->duration(), 2.0f);

    int calls = 0, frames = 0, endedOnFrame = 0;
    splash->PlayTranstion([&] {
        ++calls;
        // The loop raises frames before each tick, so this holds the 1-based number of the frame
        // that ran the callback.
        endedOnFrame = frames;
    });
    EXPECT_EQ(calls, 0) << "not inside the call";
    // The limit of 600 frames ends the loop if the callback never comes; the assertion after it
    // then fails.
    while (!calls && frames < 600) {
        ++frames;
        engine.Tick(kDt);
    }
    ASSERT_EQ(calls, 1);
    // The first frame whose played time reached the end ran the callback.
    EXPECT_GE(endedOnFrame * double(kDt), t0->duration() - 1e-6);
    // Together with the check above this pins the exact frame. With a step of 0.1 and a duration
    // of 0.95 it must be frame 10: 1.0 has reached the end and 0.9 has not.
    EXPECT_LT((endedOnFrame - 1) * double(kDt), t0->duration());
    Frames(120);
    EXPECT_EQ(calls, 1);
    // Nothing else happens on completion: the window is still there.
    EXPECT_TRUE(splash->isShowing());
}

TEST_F(SplashTest, TheLaunchersContinuationMayDisposeAndRemoveThePackage) {
    UISplash* splash = UISplash::Instance();
    EXPECT_EQ(UISplash::Instance(), splash);
    Frames(1);
    // Taking the lines here also empties the record, so the later check sees only what the dispose
    // logs.
    EXPECT_THAT(TakeLines(), testing::Contains("ui: window UISplash shown"));

    bool continued = false;
    splash->PlayTranstion([&] {
        // Disposes the window and drops its package while the transition is still reporting its
        // end, so the code that runs the callback must survive losing both.
        UISplash::Instance()->Dispose();
        uikit::UIPackage::RemovePackage(package->id());
        continued = true;
    });
    EXPECT_TRUE(RunUntil([&] { return continued; }));
    Frames(1);
    EXPECT_TRUE(splash->isDisposed());
    EXPECT_FALSE(uikit::UIPackage::GetByName("UISplash"));
    EXPECT_THAT(TakeLines(), ElementsAre("ui: window UISplash hidden"));
    // The reference stays after the dispose.
    EXPECT_EQ(UISplash::Instance(), splash);
    splash->PlayTranstion([] { FAIL() << "a disposed splash plays nothing"; });
    EXPECT_TRUE(log.Contains(engine::LogType::Error, "UISplash: the window has no transition t0"));
    // Extra frames give a wrongly scheduled callback time to fire and fail the test.
    Frames(120);
}

TEST_F(UiTest, ASplashWithoutT0NeverCallsBack) {
    // Built on UiTest rather than SplashTest, so this bare package is the one that answers to the
    // name UISplash.
    AddPackage(R"({"name": "UISplash", "components": [{"name": "UISplash"}]})");
    auto splash = UISplash::CreatUISplash();
    bool called = false;
    splash->PlayTranstion([&] { called = true; });
    Frames(300);
    EXPECT_FALSE(called);
    EXPECT_EQ(log.Count(engine::LogType::Error, "UISplash: the window has no transition t0"), 1);
}

}  // namespace
