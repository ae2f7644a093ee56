#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "hotstart/diagnostics/D.h"
#include "diagnostics/DebugManager.h"
#include "diagnostics/show_fps.h"
#include "hotstart/engine/application.h"
#include "hotstart/engine/engine.h"
#include "hotstart/config/AOTConst.h"
#include "hotstart/engine/gui.h"
#include "support/kept_frame.h"
#include "support/log_capture.h"

using namespace hotstart;

using namespace engine;

namespace {

struct DiagnosticsTest : ::testing::Test {
    // Also called by the routing test for each row of its table, so that a row starts with an
    // empty list and no console from the row before still listening.
    void SetUp() override {
        AOTConst::debugMode = false;
        Application::Reset();
        DebugManager::errorInfoList.clear();
        DebugManager::DebugInfo = false;
        DebugManager::DebugCount = 0;
        // Consoles never unsubscribe; earlier tests' consoles must not capture here.
        Debug::logMessageReceived().Clear();
    }
    void TearDown() override {
        AOTConst::debugMode = false;
        Application::Reset();
    }
    Engine engine;
};

// The first three fields set up a run; the vectors hold what the calls "i", "w" and "e" must
// leave, in order, in the engine log by type and in the console list.
struct RouteCase {
    bool debug;
    RuntimePlatform platform;
    bool withConsole;
    std::vector<std::string> engineInfo, engineWarnings, engineErrors, console;
};

}  // namespace

TEST_F(DiagnosticsTest, FacadeRoutesByDebugModeAndPlatform) {
    const auto desktop = RuntimePlatform::LinuxPlayer;
    // The error reaches the engine log in every row. Info and warning pass only in debug mode: on
    // the desktop to the engine log, on Android and iPhone to the console list, where the error is
    // then added too.
    const std::vector<RouteCase> cases = {
        {false, RuntimePlatform::Android, false, {}, {}, {"e"}, {}},
        {false, desktop, false, {}, {}, {"e"}, {}},
        {true, RuntimePlatform::Android, false, {}, {}, {"e"}, {"i", "w", "e"}},
        {true, RuntimePlatform::IPhonePlayer, false, {}, {}, {"e"}, {"i", "w", "e"}},
        {true, desktop, false, {"i"}, {"w"}, {"e"}, {}},
        // With a console the engine error is captured as well: x, then x + trace.
        {true, RuntimePlatform::Android, true, {}, {}, {"e"}, {"i", "w", "e", "e\n"}},
        {true, desktop, true, {"i"}, {"w"}, {"e"}, {"e\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "debug=" << c.debug << " platform=" << int(c.platform)
                                        << " console=" << c.withConsole);
        SetUp();
        Engine local;
        if (c.withConsole) SceneObject::Create("console")->AddComponent<DebugManager>();
        AOTConst::debugMode = c.debug;
        Application::set_platform(c.platform);
        LogCapture log;
        D::Log("i");
        D::LogWarning("w");
        D::LogError("e");
        EXPECT_EQ(log.Messages(LogType::Log), c.engineInfo);
        EXPECT_EQ(log.Messages(LogType::Warning), c.engineWarnings);
        EXPECT_EQ(log.Messages(LogType::Error), c.engineErrors);
        std::vector<std::string> consolePrefixes;
        for (auto& line : DebugManager::errorInfoList) {
            // A captured line carries a stack trace that differs between builds, so only "e\n" is
            // kept of it, while a plain "e" stays whole. This works because the messages are one
            // character long.
            consolePrefixes.push_back(line.size() > 1 && line[1] == '\n' ? line.substr(0, 2) : line);
        }
        EXPECT_EQ(consolePrefixes, c.console);
    }
}

TEST_F(DiagnosticsTest, DeferredTextIsNotBuiltOutsideDebugMode) {
    int built = 0;
    // The callable counts its own runs, which shows whether D::Log asked for the text at all.
    D::Log([&] {
        ++built;
        return std::string("expensive");
    });
    EXPECT_EQ(built, 0);
    AOTConst::debugMode = true;
    LogCapture log;
    D::Log([&] {
        ++built;
        return std::string("expensive");
    });
    EXPECT_EQ(built, 1);
    EXPECT_TRUE(log.Contains(LogType::Log, "expensive"));
}

// The test looks for this function's name in the stack trace, so it needs a frame of its own and
// must keep its name.
HOTSTART_KEEP_FRAME void ReportFailureForConsoleTest() { Debug::LogError("disk failed"); }

TEST_F(DiagnosticsTest, ConsoleCapturesErrorsAndExceptionsWithStackTracesOnly) {
    SceneObject::Create("console")->AddComponent<DebugManager>();
    LogCapture log;
    Debug::Log("info");
    Debug::LogWarning("warn");
    Debug::Write(LogType::Assert, "assert");
    ReportFailureForConsoleTest();
    Debug::LogException(std::runtime_error("thrown"));
    // Five messages went out; the info, the warning and the assert must not be in the list.
    ASSERT_EQ(DebugManager::errorInfoList.size(), 2u);
    const std::string& error = DebugManager::errorInfoList[0];
    // Searching backwards from position 0 can match only at the very start, so this means "begins
    // with". The message comes first, then the trace, then an empty line that parts it from the
    // next entry.
    EXPECT_EQ(error.rfind("disk failed\n", 0), 0u);
    EXPECT_NE(error.find("ReportFailureForConsoleTest()"), std::string::npos) << error;
    EXPECT_EQ(error.substr(error.size() - 2), "\n\n");
    EXPECT_NE(DebugManager::errorInfoList[1].find("thrown"), std::string::npos);
}

TEST_F(DiagnosticsTest, SwitchOpensWithAFreshListHeadedByTheOpenCount) {
    DebugManager::Log("old");
    DebugManager::Switch();
    EXPECT_TRUE(DebugManager::DebugInfo);
    // Opening drops "old" and writes the count as the only line.
    EXPECT_EQ(DebugManager::errorInfoList, (std::vector<std::string>{"1"}));
    DebugManager::Switch();
    EXPECT_FALSE(DebugManager::DebugInfo);
    DebugManager::Log("kept while hidden");
    // A closed console still collects: the "1" from the opening and the new line make two, so
    // closing neither clears nor adds.
    EXPECT_EQ(DebugManager::errorInfoList.size(), 2u);
    DebugManager::Switch();
    EXPECT_EQ(DebugManager::errorInfoList, (std::vector<std::string>{"2"}));
    // Three switches but two openings: closing does not count.
    EXPECT_EQ(DebugManager::DebugCount, 2);
}

TEST_F(DiagnosticsTest, ConsoleButtonsToggleAndClearThroughTheGui) {
    SceneObject::Create("console")->AddComponent<DebugManager>();
    DebugManager::Log("line one");
    // Looks only at the latest pass, so each answer holds for the last Tick and must be asked
    // again after the next one.
    auto passHas = [](GuiElement::Kind kind, const std::string& text) {
        for (auto& e : Gui::LastPass()) {
            if (e.kind == kind && e.text == text) return true;
        }
        return false;
    };
    engine.Tick(0.1f);
    EXPECT_TRUE(passHas(GuiElement::Kind::Button, "ShowError"));
    EXPECT_TRUE(passHas(GuiElement::Kind::Button, "Clear"));
    EXPECT_FALSE(passHas(GuiElement::Kind::Window, "Debug Error Window"));

    // The click waits for the next Tick. That pass flips DebugInfo, and the window is looked for
    // one pass later.
    Gui::InjectClick("ShowError");
    engine.Tick(0.1f);
    EXPECT_TRUE(DebugManager::DebugInfo);
    EXPECT_FALSE(passHas(GuiElement::Kind::Button, "Clear")) << "skipped in the pass that toggles";
    engine.Tick(0.1f);
    EXPECT_TRUE(passHas(GuiElement::Kind::Window, "Debug Error Window"));
    EXPECT_TRUE(passHas(GuiElement::Kind::Label, "line one"));
    // Unlike Switch, the button keeps the old lines and adds no count, so "line one" is still the
    // single entry.
    EXPECT_EQ(DebugManager::errorInfoList.size(), 1u) << "ShowError never clears";

    Gui::InjectClick("Clear");
    engine.Tick(0.1f);
    EXPECT_TRUE(DebugManager::errorInfoList.empty());
    EXPECT_TRUE(DebugManager::DebugInfo) << "Clear leaves the window shown";
}

TEST_F(DiagnosticsTest, FpsOverlayMeasuresRealTimeInHalfSecondWindows) {
    Application::set_targetFrameRate(30);
    auto* fps = SceneObject::Create("fps")->AddComponent<show_fps>();
    // Checked before the first Tick: adding the component is enough to replace the 30 set above.
    EXPECT_EQ(Application::targetFrameRate(), 60);
    Time::set_timeScale(0);  // paused game time does not matter
    auto label = [] {
        for (auto& e : Gui::LastPass()) {
            if (e.text.rfind("FPS:", 0) == 0) return e;
        }
        // With no label drawn an empty element comes back, so the comparisons fail instead of
        // reading something that isn't there.
        return GuiElement{};
    };
    const float dt = 1.0f / 64;  // exact in binary, so the window ends on a known frame
    engine.Tick(dt);             // Start opens the first window at real time 1/64
    EXPECT_EQ(label().text, "FPS:0.00");
    EXPECT_EQ(label().rect, (Rect{0, float(Screen::height() - 20), 200, 200}));
    EXPECT_EQ(label().style.fontSize, 15);
    // Frames 2 to 32 bring real time to 32/64, which is 31/64 s after the window opened and one
    // frame short of its end.
    for (int frame = 2; frame < 33; ++frame) engine.Tick(dt);
    EXPECT_EQ(label().text, "FPS:0.00") << "the window has not ended yet";
    engine.Tick(dt);  // frame 33: 0.5 s after the window opened; 33 frames counted
    // The frame that opens the window is counted too, so 33 frames over 0.5 s give 66, not the 64
    // that the step of 1/64 suggests.
    EXPECT_FLOAT_EQ(fps->fps(), 66.0f);
    EXPECT_EQ(label().text, "FPS:66.00");
    // These 26 frames last 26/64 s, about 0.41 s, so the second window is still open.
    for (int frame = 34; frame < 60; ++frame) engine.Tick(dt);
    EXPECT_EQ(label().text, "FPS:66.00") << "changes at most twice a second";
}

TEST_F(DiagnosticsTest, FpsLabelRoundsHalfWayLikeEveryTwoDecimalText) {
    auto* fps = SceneObject::Create("fps")->AddComponent<show_fps>();
    auto label = [] {
        for (auto& e : Gui::LastPass()) {
            if (e.text.rfind("FPS:", 0) == 0) return e.text;
        }
        return std::string();
    };
    // Nine frames in a window of 8 s: 1.125 frames a second, exactly half way.
    const float dt = 1.0f / 64;
    for (int frame = 1; frame <= 8; ++frame) engine.Tick(dt);
    // Frame 1 opens the window and frames 2 to 8 add 7/64 s; this ninth step adds the rest, so the
    // window is exactly 8 s long and 9 / 8 = 1.125.
    engine.Tick(8.0f - 7 * dt);
    ASSERT_FLOAT_EQ(fps->fps(), 1.125f);
    // 1.125 is exact in binary, so rounding half to even, as printf commonly does, would show 1.12
    // here.
    EXPECT_EQ(label(), "FPS:1.13") << "the update window's rule: half way goes away from zero";
}

// [SECTION] the console's bounds

TEST_F(DiagnosticsTest, TheConsoleKeepsTheNewestLinesUpToItsSetting) {
    ASSERT_TRUE(AOTConst::Set("consoleMaxLines", "100"));
    SceneObject::Create("console")->AddComponent<DebugManager>();
    for (int i = 0; i < 250; ++i) DebugManager::Log("line " + std::to_string(i));
    EXPECT_EQ(DebugManager::errorInfoList.size(), 100u);
    EXPECT_EQ(DebugManager::errorInfoList[0], "line 150");
    EXPECT_EQ(DebugManager::errorInfoList[99], "line 249");
    EXPECT_EQ(DebugManager::errorInfoList.dropped(), 150u);
    DebugManager::errorInfoList.set_capacity(ConsoleLines::kDefaultCapacity);

    LogCapture log;
    for (const char* bad : {"0", "100001", "many", "-5"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(AOTConst::Set("consoleMaxLines", bad));
    }
    EXPECT_EQ(log.Count(LogType::Error, "setting consoleMaxLines is not a whole number from 1 to 100000: "), 4);
    EXPECT_EQ(AOTConst::Setting("consoleMaxLines"), "100") << "a refused value is not kept";
    AOTConst::Reset();
}

// 50,000 lines logged: a frame draws the lines in view only, and the lines
// out of view are spaces of their height, so the window scrolls as before.
TEST_F(DiagnosticsTest, TheConsoleDrawsOnlyTheLinesInView) {
    SceneObject::Create("console")->AddComponent<DebugManager>();
    DebugManager::errorInfoList.set_capacity(100000);
    for (int i = 0; i < 50000; ++i) DebugManager::Log(i % 10 == 0 ? "two\nlines " + std::to_string(i) : "line " + std::to_string(i));
    DebugManager::DebugInfo = true;
    engine.Tick(0.1f);
    int labels = 0;
    float spaces = 0;
    std::string first;
    bool inWindow = false;
    for (const auto& e : Gui::LastPass()) {
        if (e.kind == GuiElement::Kind::Window) inWindow = true;
        if (!inWindow) continue;
        if (e.kind == GuiElement::Kind::Label) {
            if (labels++ == 0) first = e.text;
        }
        if (e.kind == GuiElement::Kind::Space) spaces += e.height;
    }
    EXPECT_EQ(first, "two\nlines 0");
    EXPECT_LE(labels, int(DebugManager::kViewHeight / DebugManager::kLineHeight) + 1);
    EXPECT_GE(labels, 20);
    // 45,000 one-line and 5,000 two-line labels, less those drawn, plus the 30 on top.
    const float all = DebugManager::kLineHeight * (45000 + 2 * 5000);
    EXPECT_GT(spaces, all - DebugManager::kViewHeight - DebugManager::kLineHeight * 2);
    EXPECT_LE(spaces, all + 30);
    DebugManager::errorInfoList.set_capacity(ConsoleLines::kDefaultCapacity);
}

// The list belongs to the main thread: errors logged on other threads wait
// in a queue that the console's Update appends, in each thread's order.
TEST_F(DiagnosticsTest, LinesFromOtherThreadsReachTheConsoleOnTheMainThreadInTheNextFrame) {
    SceneObject::Create("console")->AddComponent<DebugManager>();
    LogCapture log;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 50; ++i) Debug::LogError("thread " + std::to_string(t) + " line " + std::to_string(i));
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_TRUE(DebugManager::errorInfoList.empty()) << "the list is touched on the main thread only";
    EXPECT_EQ(DebugManager::QueuedCount(), 200u);
    engine.Tick(0.1f);
    EXPECT_EQ(DebugManager::QueuedCount(), 0u);
    ASSERT_EQ(DebugManager::errorInfoList.size(), 200u);
    std::vector<int> next(4, 0);
    for (const auto& line : DebugManager::errorInfoList) {
        int t = line[7] - '0';
        ASSERT_EQ(line.rfind("thread " + std::to_string(t) + " line " + std::to_string(next[t]) + "\n", 0), 0u) << line;
        ++next[t];
    }
}
