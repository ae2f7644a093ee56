// A hand-driven run of the update window on the real terminal, for
// scripts/check-tty (disabled in ordinary runs: it waits for a key):
//
//   test_ui --gtest_also_run_disabled_tests --gtest_filter=TtyDriver.*
//
// It shows the size question; y or Enter starts a pretend download that
// shows its progress and ends the run with 0 a second later, n or Esc
// declines (exit code 4). Without a key it gives up after 60 s.
#include <gtest/gtest.h>

#include <cstdio>

#include "hotstart/engine/application.h"
#include "hotstart/engine/engine.h"
#include "support/log_capture.h"
#include "hotstart/ui/UIUpdate.h"
#include "hotstart/uikit/Renderer.h"
#include "hotstart/uikit/TtyRenderer.h"
#include "hotstart/uikit/UIPackage.h"
#include "hotstart/uikit/UIRoot.h"
#include "uikit/ui_fixture.h"

using namespace hotstart;

namespace {

constexpr std::int64_t kMiB = 1 << 20;

TEST(TtyDriver, DISABLED_AnswerTheSizeQuestionByKey) {
    LogCapture quiet;  // log lines would scribble over the drawn view
    engine::Application::Reset();
    engine::Application::set_targetFrameRate(30);
    engine::Engine engine({.manualClock = false});
    ASSERT_TRUE(uikit::UIPackage::AddPackageFromJson(ReadDemoFile("ui/UIUpdate/UIUpdate.uipkg")));
    uikit::SetRenderer(std::make_unique<uikit::TtyRenderer>());
    uikit::UIRoot::inst()->SetContentScaleFactor(1387, 640);

    auto ui = UIUpdate::CreatUIUpdate();
    bool confirmed = false;
    float confirmedAt = 0;
    UIUpdate::onConfirmDownload = [&] {
        confirmed = true;
        confirmedAt = engine::Time::realtimeSinceStartup();
        ui->SetProgress(UIUpdate::ProgressLoadingType::Size, UIUpdate::desUpdate, 6 * kMiB, 12 * kMiB, false);
    };
    engine.AddFrameHook([&](float) {
        if (confirmed && engine::Time::realtimeSinceStartup() - confirmedAt > 1.0f) engine::Application::Quit(0);
    });
    ui->SetProgress(UIUpdate::ProgressLoadingType::Simple, UIUpdate::desCompareVersion, 100, 0, false);
    ui->ShowCheck(12.5);

    const int code = engine.Run(60.0);
    uikit::SetRenderer(nullptr);
    UIUpdate::onConfirmDownload = nullptr;
    uikit::UIPackage::RemoveAllPackages();
    std::printf("tty driver: %s, exit code %d\n", confirmed ? "confirmed" : "declined", code);
    EXPECT_TRUE(engine.quitRequested()) << "no key came within 60 s";
    EXPECT_EQ(code, confirmed ? 0 : UIUpdate::kExitDeclined);
}

}  // namespace
