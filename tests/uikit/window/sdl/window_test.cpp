// The window renderer in a real window: the launcher's windows and the error
// console drawn, read back pixel by pixel against the widget tree, and
// clicked with synthetic SDL events. Needs a display (scripts/check-window
// starts Xvfb); without one every test here is skipped.
//
// Screenshots go to $HOTSTART_SCREENSHOT_DIR, else to the build folder's
// screenshots/.
//
// [SECTION] opening
// [SECTION] the update window
// [SECTION] the splash
// [SECTION] fonts
// [SECTION] the immediate GUI
// [SECTION] audio
#include <SDL.h>
#include <gmock/gmock.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "diagnostics/DebugManager.h"
#include "diagnostics/show_fps.h"
#include "hotstart/engine/audio.h"
#include "hotstart/engine/gui.h"
#include "support/temp_dir.h"
#include "hotstart/ui/UISplash.h"
#include "hotstart/ui/UIUpdate.h"
#include "hotstart/uikit/UIRoot.h"
#include "uikit/ui_fixture.h"
#include "uikit/window/sdl/DeviceAudioSink.h"
#include "uikit/window/sdl/SdlWindowRenderer.h"

using namespace hotstart;

using uikit::sdl::Screenshot;
using uikit::sdl::SdlWindowRenderer;

namespace {

namespace fs = std::filesystem;

// Pixels, as read back.
struct Rgb {
    // Channels run from 0 to 255; they are ints so that Near() can take signed differences.
    int r, g, b;
};
constexpr Rgb kUpdateBackground{0x10, 0x18, 0x2a};  // UIUpdate's "bg"
constexpr Rgb kPanel{0x2a, 0x35, 0x50};             // its "tipBg"

// Each channel is compared on its own and alpha is ignored. The default tolerance still tells the
// two colours above apart: their red channels are 16 and 42, 26 apart, and green and blue differ
// by more.
bool Near(const std::array<std::uint8_t, 4>& pixel, Rgb color, int tolerance = 6) {
    return std::abs(pixel[0] - color.r) <= tolerance && std::abs(pixel[1] - color.g) <= tolerance &&
           std::abs(pixel[2] - color.b) <= tolerance;
}

// All three channels must pass, so the panel colour, whose highest channel is 80, never counts as
// text. The darker edge pixels of a glyph are not counted either, which is why the tests ask for a
// minimum number of bright pixels and not an exact one.
bool Bright(const std::array<std::uint8_t, 4>& pixel) { return pixel[0] > 190 && pixel[1] > 190 && pixel[2] > 190; }

// A rectangle in screen pixels with y growing downwards. The right and bottom edges are exclusive:
// x 0 and width 100 cover the columns 0 to 99.
struct Box {
    int x, y, width, height;
};

// How many pixels of the box pass the test, and how many it has.
struct Census {
    int matching = 0, total = 0;
    // An empty box has a share of 0 and not a division by zero, so a test that asks for a minimum
    // share fails on it. A test for `matching == 0` passes on an empty box.
    double share() const { return total ? double(matching) / total : 0; }
};

// The box is not clipped to the screenshot: every coordinate in it goes to At(), so callers pass
// boxes that lie inside the picture. A width or height of zero or less gives an empty census.
Census Count(const Screenshot& shot, Box box, const std::function<bool(const std::array<std::uint8_t, 4>&)>& test) {
    Census census;
    for (int y = box.y; y < box.y + box.height; ++y) {
        for (int x = box.x; x < box.x + box.width; ++x) {
            ++census.total;
            if (test(shot.At(x, y))) ++census.matching;
        }
    }
    return census;
}

// A widget's rectangle on the screen: the tree's design units, placed in
// its window and scaled as the UI root scales.
Box ScreenBox(const uikit::Window& window, const uikit::GObject& widget) {
    // Only the positions of the window, its content pane and the widget are added up, so the
    // widget has to be placed relative to the pane itself. With the window and pane at 0, x 493 at
    // scale 0.75 is 369.75 and lands on pixel 370. Position and size are rounded separately, so
    // the far edge can be a pixel off.
    const float scale = uikit::UIRoot::inst()->contentScaleFactor();
    const auto& pane = *window.contentPane();
    const float x = (window.x() + pane.x() + widget.x()) * scale, y = (window.y() + pane.y() + widget.y()) * scale;
    return {int(std::lround(x)), int(std::lround(y)), int(std::lround(widget.width() * scale)),
            int(std::lround(widget.height() * scale))};
}

// The box without a margin of `pixels` all round (anti-aliased edges).
Box Inside(Box box, int pixels = 3) {
    // A 100 x 20 box becomes 94 x 14 with the default margin. A box no larger than twice the
    // margin ends up with no pixels at all.
    return {box.x + pixels, box.y + pixels, box.width - 2 * pixels, box.height - 2 * pixels};
}

// Only queues the event; a test has to run a frame before it can see the effect. The event is
// zeroed first, so fields not set here, such as the window id, are 0.
void PushMouse(Uint32 type, int x, int y) {
    SDL_Event event{};
    event.type = type;
    event.button.button = SDL_BUTTON_LEFT;
    event.button.state = type == SDL_MOUSEBUTTONDOWN ? SDL_PRESSED : SDL_RELEASED;
    event.button.clicks = 1;
    event.button.x = x;
    event.button.y = y;
    // SDL_PushEvent returns 1 only when the event was queued; 0 means an event filter dropped it.
    // A failing ASSERT leaves just this helper, and the test goes on with the failure recorded.
    ASSERT_EQ(SDL_PushEvent(&event), 1) << SDL_GetError();
}

// Presses and releases at the centre of the box. Both events are queued before the next frame
// runs, so one frame can handle the whole click.
void PushClick(Box at) {
    PushMouse(SDL_MOUSEBUTTONDOWN, at.x + at.width / 2, at.y + at.height / 2);
    PushMouse(SDL_MOUSEBUTTONUP, at.x + at.width / 2, at.y + at.height / 2);
}

// Sends the press without a release, and sets the key code but not the scan code, so whatever
// handles it has to go by `keysym.sym`.
void PushKey(SDL_Keycode key) {
    SDL_Event event{};
    event.type = SDL_KEYDOWN;
    event.key.state = SDL_PRESSED;
    event.key.keysym.sym = key;
    ASSERT_EQ(SDL_PushEvent(&event), 1) << SDL_GetError();
}

// An empty HOTSTART_SCREENSHOT_DIR counts as unset. With neither variable set the pictures go to
// screenshots/ under the working directory. The folder is created on demand, and a failure to
// create it throws.
fs::path ScreenshotPath(const std::string& name) {
    fs::path folder;
    if (const char* dir = std::getenv("HOTSTART_SCREENSHOT_DIR"); dir && *dir) {
        folder = dir;
    } else {
        const char* build = std::getenv("HOTSTART_BINARY_DIR");
        folder = fs::path(build ? build : ".") / "screenshots";
    }
    fs::create_directories(folder);
    return folder / name;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// GCC announces the sanitizer with a macro, Clang through __has_feature. The check is nested
// because a compiler without __has_feature could not parse the call even in a condition that tests
// for it first.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// The fixture prepares the environment but opens no window: each test calls OpenWindow() itself,
// after any setup that has to come first.
class WindowTest : public UiTest {
protected:
    void SetUp() override {
        // Without a display (CI) SDL's offscreen driver draws the same pixels;
        // scripts/check-window runs them in a real X server. The offscreen
        // driver's GL libraries leak at exit, which the leak checker of the
        // sanitizer build reports, so that build skips them instead.
        const char* display = std::getenv("DISPLAY");
        const char* driver = std::getenv("SDL_VIDEODRIVER");
        // Empty variables count as unset. A driver the caller has chosen is left alone, even
        // without a display.
        if ((!display || !*display) && (!driver || !*driver)) {
            if (kSanitized) GTEST_SKIP() << "no DISPLAY in the sanitizer build (scripts/check-window uses Xvfb)";
            // This lasts for the whole process, so the tests that follow find a driver set and
            // skip this branch. The last argument makes it replace an empty value too.
            setenv("SDL_VIDEODRIVER", "offscreen", 1);
        }
        // Set again for every test, because the test without fonts leaves another name in this
        // static.
        uikit::UIConfig::defaultFont = "STZHONGS SDF";
    }

    // These statics outlive a test. The download callback holds references to locals of the test
    // body, so it must not stay set once the test is over; the destructor clears it even when an
    // ASSERT ended the test early.
    ~WindowTest() override {
        UIUpdate::onConfirmDownload = nullptr;
        DebugManager::DebugInfo = false;
        DebugManager::errorInfoList.clear();
    }

    // A window of 1040 x 480: the design size at three quarters.
    SdlWindowRenderer* OpenWindow(std::vector<std::string> systemFonts = {}) {
        // Returns a pointer that does not own the window: the renderer itself goes to
        // SetRenderer(), and the pointer is good only while that renderer lives. Null means that
        // opening failed, which is already recorded as a test failure, so callers stop with
        // ASSERT_TRUE. With an empty font list the renderer still finds fonts under
        // /usr/share/fonts, as the fonts folder test expects.
        uikit::WindowOptions options;
        options.width = 1040;
        options.height = 480;
        options.systemFonts = std::move(systemFonts);
        auto renderer = SdlWindowRenderer::Open(options);
        EXPECT_TRUE(renderer) << "no window: " << testing::PrintToString(log.Messages(engine::LogType::Error));
        if (!renderer) return nullptr;
        // Taken before the move below, which leaves `renderer` empty.
        auto* window = renderer.get();
        uikit::SetRenderer(std::move(renderer));
        // The width gives 1040 / 1387 = 0.7498 and the height 480 / 640 = 0.75, so either way the
        // scale is within 0.001 of 0.75.
        uikit::UIRoot::inst()->SetContentScaleFactor(1387, 640);
        return window;
    }
};

// [SECTION] opening

TEST_F(WindowTest, TheWindowRendererIsThisOne) {
    const std::string headless = engine::SystemInfo::graphicsDeviceType();
    // Kept here and not handed to SetRenderer(), so the reset() below really destroys it and the
    // device type must return to the earlier value.
    auto renderer = uikit::CreateWindowRenderer();
    EXPECT_TRUE(dynamic_cast<SdlWindowRenderer*>(renderer.get()));
    EXPECT_TRUE(uikit::WindowRendererBuilt());
    EXPECT_THAT(engine::SystemInfo::graphicsDeviceType(), testing::StartsWith("SDL "));
    renderer.reset();
    EXPECT_EQ(engine::SystemInfo::graphicsDeviceType(), headless);
}

// Without a display SDL would draw offscreen, where nobody sees the window.
TEST(WindowRendererTest, WithoutADisplayNoWindowOpens) {
    // The values are copied into strings, since a pointer from getenv() need not survive the
    // unsetenv() after it. This test does without the fixture, whose SetUp() would choose the
    // offscreen driver.
    std::vector<std::pair<std::string, std::string>> saved;
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "SDL_VIDEODRIVER"}) {
        if (const char* value = std::getenv(name)) saved.emplace_back(name, value);
        ::unsetenv(name);
    }
    LogCapture log;
    EXPECT_EQ(SdlWindowRenderer::Open({}), nullptr);
    EXPECT_EQ(uikit::CreateWindowRenderer(), nullptr);
    // Only variables that existed are put back; the others stay unset. The checks above are
    // EXPECTs, so a failure there does not skip this.
    for (const auto& [name, value] : saved) ::setenv(name.c_str(), value.c_str(), 1);
    // One line from Open() and one from CreateWindowRenderer().
    EXPECT_EQ(log.Count(engine::LogType::Error, "window renderer: cannot open a window: no display"), 2);
}

// [SECTION] the update window

TEST_F(WindowTest, TheSizeQuestionIsDrawnWhereTheTreeSaysAndAClickOnConfirmStartsTheDownload) {
    SdlWindowRenderer* window = OpenWindow();
    ASSERT_TRUE(window);
    EXPECT_EQ(engine::Screen::width(), 1040);
    EXPECT_EQ(engine::Screen::height(), 480);
    EXPECT_NEAR(uikit::UIRoot::inst()->contentScaleFactor(), 0.75, 0.001);

    AddDemoPackage("ui/UIUpdate/UIUpdate.uipkg");
    // The window Instance() makes, but a new one each run (Instance() keeps
    // one for the process, and the process may run this test again).
    auto ui = UIUpdate::CreatUIUpdate();
    int downloads = 0;
    UIUpdate::onConfirmDownload = [&] { ++downloads; };
    ui->SetProgress(UIUpdate::ProgressLoadingType::Simple, UIUpdate::desCompareVersion, 100, 0, false);
    ui->ShowCheck(12.5);
    Frames(2);

    const Screenshot shot = window->Capture();
    ASSERT_EQ(shot.width, 1040);
    ASSERT_EQ(shot.height, 480);
    EXPECT_TRUE(shot.SavePng(ScreenshotPath("update-window.png").string()));
    // Only the start of the line is checked, as the font file found depends on the machine.
    EXPECT_TRUE(log.Contains(engine::LogType::Log, "window renderer: font \"STZHONGS SDF\" is "));

    const Box panel = ScreenBox(*ui, *ui->contentPane()->GetChild("tipBg"));
    const Box content = ScreenBox(*ui, *ui->content);
    const Box confirm = ScreenBox(*ui, *ui->btnConfirm);
    const Box cancel = ScreenBox(*ui, *ui->btnCancel);
    const Box title = ScreenBox(*ui, *ui->title);
    const Box bar = ScreenBox(*ui, *ui->pro);
    auto background = [](const auto& p) { return Near(p, kUpdateBackground); };

    // Around the panel: the window's background, the hidden bar included.
    EXPECT_GT(Count(shot, {0, 0, panel.x, shot.height}, background).share(), 0.97);
    EXPECT_GT(Count(shot, Inside(bar), background).share(), 0.99) << "the bar is hidden while comparing versions";
    // The title line: light text on the background.
    EXPECT_GT(Count(shot, title, Bright).matching, 100);
    // The panel's message inside its text field, and nowhere else on the
    // panel but in the button titles.
    EXPECT_GT(Count(shot, content, Bright).matching, 300);
    // The band from the panel's top edge down to its message, where nothing but the panel's own
    // colour should appear.
    const Box strip{panel.x, panel.y, panel.width, content.y - panel.y};
    EXPECT_GT(Count(shot, Inside(strip), [](const auto& p) { return Near(p, kPanel); }).share(), 0.99);
    // The band between the message and the buttons. Text running out of the bottom of its field
    // would leave bright pixels here.
    const Box belowContent{panel.x, content.y + content.height, panel.width, confirm.y - content.y - content.height};
    EXPECT_EQ(Count(shot, belowContent, Bright).matching, 0);
    // Both buttons: a box of their own colour with a light title.
    for (const Box& button : {confirm, cancel}) {
        // Four pixels in from the corner is past the button's edge and clear of the title in the
        // middle. The colour found serves as the reference for the rest of the button, so no
        // button colour is written into the test.
        const auto fill = shot.At(button.x + 4, button.y + 4);
        // If the button were not drawn, the panel would show through at this point.
        EXPECT_FALSE(Near(fill, kPanel)) << "a button is drawn at " << button.x << "," << button.y;
        EXPECT_GT(Count(shot, Inside(button),
                        [&](const auto& p) {
                            // The tolerance is tight because the reference comes from the same
                            // flat fill. The share asked for is only 0.6, since the title covers
                            // part of the box.
                            return Near(p, {fill[0], fill[1], fill[2]}, 2);
                        })
                      .share(),
                  0.6);
        EXPECT_GT(Count(shot, Inside(button), Bright).matching, 40);
    }
    EXPECT_NE(shot.At(confirm.x + 4, confirm.y + 4), shot.At(cancel.x + 4, cancel.y + 4));

    PushClick(confirm);
    Frames(1);
    EXPECT_EQ(downloads, 1);
    EXPECT_FALSE(ui->updateTip->onscreen());
    const Screenshot after = window->Capture();
    EXPECT_GT(Count(after, Inside(panel), background).share(), 0.97) << "the panel went with the click";
}

TEST_F(WindowTest, TheDownloadShowsItsBarFilledToTheShareDoneAndItsText) {
    SdlWindowRenderer* window = OpenWindow();
    ASSERT_TRUE(window);
    AddDemoPackage("ui/UIUpdate/UIUpdate.uipkg");
    auto ui = UIUpdate::CreatUIUpdate();
    constexpr std::int64_t kMiB = 1 << 20;
    ui->SetProgress(UIUpdate::ProgressLoadingType::Size, UIUpdate::desUpdate, 0, 12 * kMiB, false);
    ui->SetProgress(UIUpdate::ProgressLoadingType::Size, UIUpdate::desUpdate, 3 * kMiB, 12 * kMiB, false);
    // The figures agree with each other: 9 of 12 MiB are left, and at 1.5 MiB a second that takes
    // 6 seconds.
    ui->SetSpeed(1.5 * double(kMiB), 6);
    Frames(1);
    ASSERT_EQ(ui->txtProgress->text(), "3.00/12M");
    ASSERT_TRUE(ui->txtSpeed);
    ASSERT_EQ(ui->txtSpeed->text(), "1.50M/s，剩余6秒");
    const Screenshot shot = window->Capture();
    EXPECT_TRUE(shot.SavePng(ScreenshotPath("update-progress.png").string()));
    // The speed and the time left are drawn under the bar.
    const Box speed = ScreenBox(*ui, *ui->txtSpeed);
    EXPECT_GT(Count(shot, speed, Bright).matching, 40);

    // A margin of one pixel keeps the bar's outer edge out of the samples.
    const Box bar = Inside(ScreenBox(*ui, *ui->pro), 1);
    const auto done = shot.At(bar.x + 2, bar.y + bar.height / 2);
    const auto left = shot.At(bar.x + bar.width - 2, bar.y + bar.height / 2);
    EXPECT_NE(done, left) << "the part done and the part left differ";
    // A quarter of the bar is done: the colour changes there, give or take a pixel.
    int changesAt = -1;
    // Walks along the middle row to the first pixel that is not exactly the colour of the done
    // part. If the colour never changes, changesAt stays -1 and the check below fails.
    for (int x = bar.x; x < bar.x + bar.width && changesAt < 0; ++x) {
        if (shot.At(x, bar.y + bar.height / 2) != done) changesAt = x - bar.x;
    }
    // The tolerance also covers the trimmed pixel. For a bar 402 wide, a quarter is 100.5, which
    // is 99.5 from the trimmed left edge, while 400 / 4 gives 100.
    EXPECT_NEAR(changesAt, bar.width / 4, 2);
    EXPECT_GT(Count(shot, ScreenBox(*ui, *ui->txtProgress), Bright).matching, 60) << "3.00/12M";
    EXPECT_GT(Count(shot, ScreenBox(*ui, *ui->title), Bright).matching, 60) << UIUpdate::desUpdate;
}

TEST_F(WindowTest, AResizedWindowIsTheNewScreenSize) {
    SdlWindowRenderer* window = OpenWindow();
    ASSERT_TRUE(window);
    AddDemoPackage("ui/UIUpdate/UIUpdate.uipkg");
    auto ui = UIUpdate::CreatUIUpdate();
    ui->ShowCheck(2);
    // This is only a request; the new size reaches the engine through later frames.
    SDL_SetWindowSize(window->nativeWindow(), 1387, 640);
    // The X server answers in its own time: frames until the size arrives.
    for (int i = 0; i < 400 && engine::Screen::width() != 1387; ++i) {
        Frames(1);
        SDL_Delay(5);
    }
    // An ASSERT, because the positions below make sense only at the new size. The loop gives up
    // after 400 rounds of at least 5 ms, about two seconds.
    ASSERT_EQ(engine::Screen::width(), 1387);
    EXPECT_EQ(engine::Screen::height(), 640);
    Frames(1);
    EXPECT_FLOAT_EQ(uikit::UIRoot::inst()->contentScaleFactor(), 1);
    const Screenshot shot = window->Capture();
    EXPECT_EQ(shot.width, 1387);
    const Box confirm = ScreenBox(*ui, *ui->btnConfirm);
    EXPECT_EQ(confirm.x, 493) << "the design position at scale 1";
    EXPECT_GT(Count(shot, Inside(confirm), Bright).matching, 40);
}

TEST_F(WindowTest, EnterConfirmsAndEscapeCancels) {
    ASSERT_TRUE(OpenWindow());
    AddDemoPackage("ui/UIUpdate/UIUpdate.uipkg");
    auto ui = UIUpdate::CreatUIUpdate();
    int downloads = 0;
    UIUpdate::onConfirmDownload = [&] { ++downloads; };
    ui->ShowCheck(0.5);
    Frames(1);
    PushKey(SDLK_RETURN);
    Frames(1);
    EXPECT_EQ(downloads, 1);
    EXPECT_FALSE(ui->updateTip->onscreen());

    // Enter has already hidden the panel, so this Escape must do nothing. The same key is sent
    // again below with the panel shown, which proves that the panel's state makes the difference.
    PushKey(SDLK_ESCAPE);
    Frames(1);
    EXPECT_FALSE(engine.quitRequested()) << "nothing to cancel once the panel is hidden";
    ui->ShowCheck(0.5);
    Frames(1);
    PushKey(SDLK_ESCAPE);
    Frames(1);
    EXPECT_TRUE(engine.quitRequested());
    EXPECT_EQ(engine.exitCode(), UIUpdate::kExitDeclined);
    EXPECT_EQ(downloads, 1);
}

TEST_F(WindowTest, AClickCountsOnlyWhenItStartsAndEndsOnTheSameShownButton) {
    ASSERT_TRUE(OpenWindow());
    AddDemoPackage("ui/UIUpdate/UIUpdate.uipkg");
    auto ui = UIUpdate::CreatUIUpdate();
    int downloads = 0;
    UIUpdate::onConfirmDownload = [&] { ++downloads; };
    Frames(1);
    // The boxes come from the widget tree, not from the picture, so they are known while the panel
    // is still hidden.
    const Box confirm = ScreenBox(*ui, *ui->btnConfirm);
    const Box cancel = ScreenBox(*ui, *ui->btnCancel);
    // Counts straight from the button, so a click that reaches the hidden button shows up here.
    // The final count of 1 also proves that one click is not counted twice.
    ui->btnConfirm->onClick.Set([&] { ++downloads; });
    PushClick(confirm);
    Frames(1);
    EXPECT_EQ(downloads, 0) << "the panel is hidden: its buttons are not drawn and take no clicks";

    ui->ShowCheck(3);
    Frames(1);
    PushMouse(SDL_MOUSEBUTTONDOWN, confirm.x + 5, confirm.y + 5);
    PushMouse(SDL_MOUSEBUTTONUP, cancel.x + 5, cancel.y + 5);
    Frames(1);
    EXPECT_EQ(downloads, 0);
    EXPECT_FALSE(engine.quitRequested()) << "released on cancel after pressing confirm: neither";
    // Twenty pixels above and to the left of the button: press and release share a point, but it
    // is on no button.
    PushMouse(SDL_MOUSEBUTTONDOWN, confirm.x - 20, confirm.y - 20);
    PushMouse(SDL_MOUSEBUTTONUP, confirm.x - 20, confirm.y - 20);
    Frames(1);
    EXPECT_EQ(downloads, 0);
    PushClick(confirm);
    Frames(1);
    EXPECT_EQ(downloads, 1);
}

// [SECTION] the splash

TEST_F(WindowTest, TheSplashFadesItsLogoInAndOutWithT0) {
    SdlWindowRenderer* window = OpenWindow();
    ASSERT_TRUE(window);
    AddDemoPackage("ui/UISplash/UISplash.uipkg");
    auto splash = UISplash::CreatUISplash();
    const Box logo = Inside(ScreenBox(*splash, *splash->contentPane()->GetChild("logo")));
    const Box caption = ScreenBox(*splash, *splash->contentPane()->GetChild("caption"));
    auto white = [](const auto& p) { return Near(p, {255, 255, 255}, 4); };
    auto black = [](const auto& p) { return Near(p, {0, 0, 0}, 4); };
    int ended = 0;
    splash->PlayTranstion([&] { ++ended; });
    // No frame is requested between the start and this capture, so it shows the first state of the
    // animation.
    EXPECT_GT(Count(window->Capture(), logo, black).share(), 0.99) << "t0 starts with the logo transparent";

    // 0.6 s in: the logo is opaque and the caption has faded in.
    RunUntil([&] { return engine::Time::time() >= 0.6f; });
    const Screenshot middle = window->Capture();
    EXPECT_GT(Count(middle, logo, white).share(), 0.99);
    EXPECT_GT(Count(middle, caption, Bright).matching, 50);
    EXPECT_EQ(ended, 0);

    ASSERT_TRUE(RunUntil([&] { return ended > 0; }));
    EXPECT_GT(Count(window->Capture(), logo, black).share(), 0.99) << "t0 ends with the logo gone";
    // Extra frames after the end, to catch a callback that fires more than once.
    Frames(5);
    EXPECT_EQ(ended, 1);
}

// [SECTION] fonts

TEST_F(WindowTest, WithoutAnyFontTextsAreHatchedAndOneLineSaysWhy) {
    // The only system font offered does not exist, and the default font set below has no file
    // either, so every way to find a font fails.
    SdlWindowRenderer* window = OpenWindow({"/nonexistent/cjk.ttc"});
    ASSERT_TRUE(window);
    uikit::UIConfig::defaultFont = "NoSuchFont";
    AddDemoPackage("ui/UIUpdate/UIUpdate.uipkg");
    auto ui = UIUpdate::CreatUIUpdate();
    ui->ShowCheck(1);
    Frames(3);
    const Screenshot shot = window->Capture();
    shot.SavePng(ScreenshotPath("update-window-no-font.png").string());
    // Several texts are drawn over three frames, yet one line is expected: the error belongs to
    // the font name, not to each text or frame.
    EXPECT_EQ(log.Count(engine::LogType::Error, "window renderer: no font for \"NoSuchFont\""), 1);
    const Box content = ScreenBox(*ui, *ui->content);
    // The hatching covers the text's box, lines and gaps alike.
    const Census hatched = Count(shot, Inside(content), Bright);
    // The two limits rule out both an empty box, with a share near 0, and a solid block, with a
    // share near 1.
    EXPECT_GT(hatched.share(), 0.05);
    EXPECT_LT(hatched.share(), 0.6);
}

TEST_F(WindowTest, TheAppsFontsFolderComesFirstAndOnlyForPlainNames) {
    TempDir app;
    fs::create_directories(app.path() / "Fonts");
    // The file is a different font under the expected name, so the log shows that it was found by
    // name. "STZHONGS SDF" has to lead to STZHONGS.ttc, without the suffix. The copy throws if
    // this font is not installed.
    fs::copy_file("/usr/share/fonts/truetype/wqy/wqy-microhei.ttc", app.path() / "Fonts/STZHONGS.ttc");
    engine::Application::set_streamingAssetsPath(app.str());
    SdlWindowRenderer* window = OpenWindow();
    ASSERT_TRUE(window);
    // The first text names no font and takes the default. The second names a path which, joined to
    // the Fonts folder, would lead back to the very file copied above, so accepting it would show
    // up in the log as that file.
    AddPackage(R"({"name": "Fonts", "components": [{"name": "Fonts", "size": [1387, 640], "children": [
        {"name": "named", "kind": "text", "rect": [100, 100, 600, 40], "text": "字体"},
        {"name": "escaping", "kind": "text", "rect": [100, 200, 600, 40], "text": "字体",
         "properties": {"font": "../Fonts/STZHONGS"}}]}]})");
    ShowObject("Fonts", "Fonts");
    Frames(1);
    // The picture itself is not used; the checks below read the log.
    window->Capture();
    EXPECT_TRUE(log.Contains(engine::LogType::Log, "window renderer: font \"STZHONGS SDF\" is " +
                                                       (app.path() / "Fonts/STZHONGS.ttc").string()));
    // A name that would leave the Fonts folder is not made into a path.
    EXPECT_TRUE(log.Contains(engine::LogType::Log, "window renderer: font \"../Fonts/STZHONGS\" is /usr/share/fonts/"));
}

TEST_F(WindowTest, ALongTextWrapsInsideItsBox) {
    SdlWindowRenderer* window = OpenWindow();
    ASSERT_TRUE(window);
    // The text has 45 characters; at 22 units each they need 990 units, more than three times the
    // width of the 300-unit box.
    AddPackage(R"({"name": "Wrap", "components": [{"name": "Wrap", "size": [1387, 640], "children": [
        {"name": "long", "kind": "text", "rect": [400, 100, 300, 400],
         "text": "本次需要换包，请点击前往下载。本次需要换包，请点击前往下载。本次需要换包，请点击前往下载。",
         "properties": {"align": "center"}}]}]})");
    auto shown = ShowObject("Wrap", "Wrap");
    Frames(1);
    const Screenshot shot = window->Capture();
    const Box text = ScreenBox(*shown, *shown->contentPane()->GetChild("long"));
    const Census inside = Count(shot, text, Bright);
    EXPECT_GT(inside.matching, 500);
    EXPECT_EQ(Count(shot, {0, 0, text.x, shot.height}, Bright).matching, 0);
    EXPECT_EQ(Count(shot, {text.x + text.width, 0, shot.width - text.x - text.width, shot.height}, Bright).matching, 0);
    // More than one line: light pixels in the box's upper and lower thirds of the text block.
    int firstRow = -1, lastRow = -1;
    // Looks at one row of pixels at a time. The blank rows between lines are skipped, so the two
    // values end up as the top of the first line and the bottom of the last. If nothing is drawn
    // both stay -1 and the check below fails.
    for (int y = text.y; y < text.y + text.height; ++y) {
        if (Count(shot, {text.x, y, text.width, 1}, Bright).matching == 0) continue;
        if (firstRow < 0) firstRow = y;
        lastRow = y;
    }
    // A single line would span only about 22 * 0.75 = 16.5 rows.
    EXPECT_GT(lastRow - firstRow, 60) << "three lines of 22-unit text at 0.75";
}

// [SECTION] the immediate GUI

TEST_F(WindowTest, TheConsoleButtonsAndTheFrameRateAreDrawnAndTheButtonsTakeClicks) {
    SdlWindowRenderer* window = OpenWindow();
    ASSERT_TRUE(window);
    auto* debug = engine::SceneObject::Create("Debug");
    debug->AddComponent<show_fps>();
    debug->AddComponent<DebugManager>();
    // Logged after DebugManager is added, so that it is there to collect the error.
    engine::Debug::LogError("访问远端版本号失败");
    Frames(40);

    const Screenshot closed = window->Capture();
    EXPECT_TRUE(closed.SavePng(ScreenshotPath("debug-console.png").string()));
    // A lower bar than Bright(), so that the dim body of a button counts as well as its text. The
    // bytes are added as ints, so the sum cannot wrap.
    auto lit = [](const auto& p) { return p[0] + p[1] + p[2] > 120; };
    const Box fps{0, closed.height - 20, 200, 20};
    EXPECT_GT(Count(closed, fps, Bright).matching, 20) << "the FPS label in the bottom-left corner";
    // Only 90 of the 100 rows are checked, which leaves a margin above the first button.
    EXPECT_EQ(Count(closed, {0, 0, closed.width, 90}, lit).matching, 0) << "100 pixels of space above the buttons";
    // The immediate GUI is laid out in screen pixels, so these boxes do not go through ScreenBox()
    // and its 0.75 scale.
    const Box showError{0, 100, 100, 20};
    const Box clear{0, 120, 100, 20};
    EXPECT_GT(Count(closed, showError, lit).share(), 0.5);
    EXPECT_GT(Count(closed, clear, lit).share(), 0.5);

    PushClick(showError);
    ASSERT_TRUE(RunUntil([] { return DebugManager::DebugInfo; }, 10));
    Frames(2);
    const auto& pass = engine::Gui::LastPass();
    EXPECT_TRUE(std::any_of(pass.begin(), pass.end(), [](const engine::GuiElement& e) {
        return e.kind == engine::GuiElement::Kind::Window && e.text == "Debug Error Window";
    }));
    const Screenshot open = window->Capture();
    EXPECT_TRUE(open.SavePng(ScreenshotPath("debug-console-open.png").string()));
    // The error window from x 80, y 20: its title bar and the captured error.
    EXPECT_GT(Count(open, {90, 22, 300, 14}, lit).share(), 0.3);
    EXPECT_GT(Count(open, {80, 40, 800, 400}, Bright).matching, 50);
    EXPECT_GT(Count(open, fps, Bright).matching, 20);

    // Without this, the check after the click would pass on a list that was empty all along.
    ASSERT_FALSE(DebugManager::errorInfoList.empty());
    // The error window starts at x 80 and overlaps the right end of the buttons. The click goes to
    // the middle, x 50, which is still free.
    PushClick(clear);
    ASSERT_TRUE(RunUntil([] { return DebugManager::errorInfoList.empty(); }, 10))
        << testing::PrintToString(DebugManager::errorInfoList);
    EXPECT_TRUE(DebugManager::DebugInfo) << "Clear leaves the window shown";
}

// [SECTION] audio

TEST(DeviceAudioSinkTest, TheMixReachesTheDevice) {
    // SDL's disk driver writes what it is given to a file instead of a sound card, which lets the
    // test read back what the device received.
    bool hasDisk = false;
    for (int i = 0; i < SDL_GetNumAudioDrivers(); ++i)
        hasDisk = hasDisk || std::string(SDL_GetAudioDriver(i)) == "disk";
    if (!hasDisk) GTEST_SKIP() << "this SDL has no disk audio driver";
    TempDir dir;
    const std::string out = (dir.path() / "device.raw").string();
    ::setenv("SDL_AUDIODRIVER", "disk", 1);
    ::setenv("SDL_DISKAUDIOFILE", out.c_str(), 1);
    LogCapture log;
    engine::Engine engine;
    {
        auto sink = uikit::sdl::DeviceAudioSink::Open();
        ASSERT_TRUE(sink) << testing::PrintToString(log.Messages());
        // The sink is moved away below, but this pointer stays usable until CloseSink() ends the
        // sink's life.
        auto* device = sink.get();
        EXPECT_EQ(device->rate(), engine::AudioMixer::DefaultSampleRate);
        EXPECT_EQ(device->channels(), 2);
        engine::AudioMixer::OpenSink(std::move(sink));

        // A fifth of a second, 8820 samples, with a peak of 0.8.
        std::vector<float> tone(44100 / 5);
        for (std::size_t i = 0; i < tone.size(); ++i)
            tone[i] = 0.8f * float(std::sin(double(i) * 2 * M_PI * 440 / 44100));
        auto* go = engine::SceneObject::Create("Speaker");
        auto* source = go->AddComponent<engine::AudioSource>();
        source->set_clip(std::make_shared<engine::AudioClip>("tone", 44100, 1, tone));
        source->set_volume(0.5f);
        source->Play();
        // Ten ticks make a sixth of a second. At 44100 frames a second that is 7350, a little over
        // the 7000 asked for below.
        for (int frame = 0; frame < 10; ++frame) engine.Tick(1.0f / 60);
        EXPECT_GT(engine::AudioMixer::framesWritten(), 7000u);
        // The device plays in real time; wait (bounded) until it took everything.
        for (int i = 0; i < 300 && device->queuedBytes() > 0; ++i) SDL_Delay(10);
        EXPECT_EQ(device->queuedBytes(), 0u);
        // Closed before the file is read, so that the driver has finished with it.
        engine::AudioMixer::CloseSink();
    }
    ::unsetenv("SDL_AUDIODRIVER");
    ::unsetenv("SDL_DISKAUDIOFILE");

    std::ifstream in(out, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The division drops an incomplete sample at the end. The bytes are copied and not cast,
    // because a char buffer need not be aligned for floats.
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    // Two interleaved channels of 4000 frames each, so that the peak below is taken from a real
    // stretch of the tone.
    ASSERT_GT(samples.size(), 2u * 4000);
    float loudest = 0;
    for (float s : samples) loudest = std::max(loudest, std::fabs(s));
    // The tone at half volume, through the mixer, the queue and the driver.
    EXPECT_NEAR(loudest, 0.4f, 0.02f);
}

}  // namespace
