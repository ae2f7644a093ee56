// A build without SDL2: `--ui window` is refused, and the window tests skip.
#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "hotstart/uikit/window/WindowRenderer.h"

using namespace hotstart;

namespace {

TEST(WindowRendererTest, ThisBuildHasNoneAndSaysSo) {
    LogCapture log;
    EXPECT_FALSE(uikit::WindowRendererBuilt());
    EXPECT_EQ(uikit::CreateWindowRenderer(), nullptr);
    EXPECT_FALSE(uikit::OpenDeviceAudioSink());
    EXPECT_TRUE(log.Contains(engine::LogType::Error, "window renderer: this build has none"));
}

TEST(WindowRendererTest, DrawsTheLaunchersWindows) { GTEST_SKIP() << "this build has no window renderer (no SDL2)"; }

}  // namespace
