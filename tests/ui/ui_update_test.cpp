// The update window on the demo content's package, driven frame by frame.
#include <gmock/gmock.h>

#include "hotstart/ui/UIUpdate.h"
#include "hotstart/uikit/UIRoot.h"
#include "uikit/ui_fixture.h"

using namespace hotstart;

using ::testing::ElementsAre;
using Type = UIUpdate::ProgressLoadingType;

namespace {

// 64-bit, so byte counts such as 12 * kMiB are computed in the type that ProgressCall stores.
constexpr std::int64_t kMiB = 1 << 20;

// Addresses passed to the open handler, shared by the tests of this file. The fixture empties it,
// and tests with several cases empty it again where a case may open something.
std::vector<std::string> opened;
bool RecordOpen(const std::string& url) {
    opened.push_back(url);
    // Reports success without starting a browser.
    return true;
}

struct UpdateTest : UiTest {
    UpdateTest() {
        opened.clear();
        engine::Application::set_openUrlHandler(RecordOpen);
        AddDemoPackage("ui/UIUpdate/UIUpdate.uipkg");
        ui = UIUpdate::CreatUIUpdate();
    }
    // The callback is static and the tests give it lambdas that capture their locals by reference,
    // so one left behind would refer to dead variables in the next test.
    ~UpdateTest() override { UIUpdate::onConfirmDownload = nullptr; }

    // Confirm and cancel are pressed as a player would: through the root.
    bool Press(const char* role) {
        // Returns whether a button took the press. The frame after it lets the resulting line be
        // logged before the test takes the lines.
        bool pressed = uikit::UIRoot::inst()->PressButton(role);
        Frames(1);
        return pressed;
    }
    bool PanelShown() const { return ui->updateTip->onscreen(); }

    std::shared_ptr<UIUpdate> ui;
};

TEST_F(UpdateTest, ShowsFullScreenWithThePanelHiddenAndTheBarAtZero) {
    EXPECT_TRUE(ui->isShowing());
    EXPECT_FLOAT_EQ(ui->width(), uikit::UIRoot::inst()->width());
    EXPECT_FLOAT_EQ(ui->height(), uikit::UIRoot::inst()->height());
    EXPECT_TRUE(ui->pro && ui->title && ui->txtProgress && ui->updateTip && ui->content && ui->btnConfirm &&
                ui->btnCancel);
    EXPECT_FALSE(PanelShown());
    EXPECT_EQ(ui->pro->value(), 0);
    EXPECT_EQ(ui->curLoadingType, Type::None);
    EXPECT_TRUE(log.Messages(engine::LogType::Error).empty());
}

// One SetProgress call. In Size mode percent and total are bytes done and bytes in all; in Simple
// mode percent is the bar value itself. des is a reference, so the string bound to it must outlive
// the table.
struct ProgressCall {
    Type type;
    const std::string& des;
    std::int64_t percent, total;
    bool reset;
};

// Calls made in order on one window and the state expected after the last. barShown covers both
// the bar and its text, and max is in whole MiB.
struct ProgressCase {
    const char* what;
    std::vector<ProgressCall> calls;
    bool barShown;
    double barValue;
    std::string text;
    std::int64_t max;
};

TEST_F(UpdateTest, SetProgressFollowsTheArithmeticOfEachMode) {
    // In Size mode the bar is done / total * 100: 3.25 of 12 MiB gives 27.083. The label's total
    // is rounded to two decimals and then truncated: 5238784 bytes are 4.996 MiB, which becomes
    // 5.00 and then 5, while 1041970 bytes are 0.9937 MiB, which becomes 0.99 and then 0. The
    // ratio uses the total of the current call but the label keeps the first one, so 3.25 of a
    // later 20 MiB shows 16.25 beside "3.25/12M".
    const ProgressCase cases[] = {
        {"a check hides the bar but still sets it",
         {{Type::Simple, UIUpdate::desCheckVersion, 50, 0, false}}, false, 50, "50/%", 0},
        {"a 12 MiB download starts at zero",
         {{Type::Size, UIUpdate::desUpdate, 0, 12 * kMiB, false}}, true, 0, "0.00/12M", 12},
        {"3.25 of 12 MiB",
         {{Type::Size, UIUpdate::desUpdate, 0, 12 * kMiB, false},
          {Type::Size, UIUpdate::desUpdate, 13 * kMiB / 4, 12 * kMiB, false}},
         true, 27.083334, "3.25/12M", 12},
        {"a later total keeps the first one's MiB",
         {{Type::Size, UIUpdate::desUpdate, 0, 12 * kMiB, false},
          {Type::Size, UIUpdate::desUpdate, 13 * kMiB / 4, 20 * kMiB, false}},
         true, 16.25, "3.25/12M", 12},
        {"one byte short of 1 MiB rounds to 1.00 before truncating",
         {{Type::Size, UIUpdate::desUpdate, 0, kMiB - 1, false}}, true, 0, "0.00/1M", 1},
        {"0.9937 MiB rounds to 0.99 and truncates to 0",
         {{Type::Size, UIUpdate::desUpdate, 0, 1041970, false}}, true, 0, "0.00/0M", 0},
        {"5.5 MiB gives 5",
         {{Type::Size, UIUpdate::desUpdate, 0, 11 * kMiB / 2, false}}, true, 0, "0.00/5M", 5},
        {"4.996 MiB gives 5",
         {{Type::Size, UIUpdate::desUpdate, 0, 5238784, false}}, true, 0, "0.00/5M", 5},
        {"a midpoint of the bytes done rounds away from zero",
         {{Type::Size, UIUpdate::desUpdate, kMiB / 8, 12 * kMiB, false}}, true, 1.0416667, "0.13/12M", 12},
        {"an empty plan has no ratio",
         {{Type::Size, UIUpdate::desUpdate, 0, 0, false}}, true, 0, "0.00/0M", 0},
        {"after a download, a phase without the bar",
         {{Type::Size, UIUpdate::desUpdate, 12 * kMiB, 12 * kMiB, false},
          {Type::Simple, UIUpdate::desInitAssetMgr, 0, 0, true}},
         false, 0, "0/%", 12},
        {"None changes the title only",
         {{Type::Simple, UIUpdate::desCompareVersion, 100, 0, false},
          {Type::None, UIUpdate::desLoadAOT, 7, 0, false}},
         false, 0, "100/%", 0},
    };
    for (const auto& c : cases) {
        // A new window for each case, because the first total is remembered per window and would
        // leak into the next label.
        auto window = UIUpdate::CreatUIUpdate();
        for (const auto& call : c.calls) window->SetProgress(call.type, call.des, call.percent, call.total, call.reset);
        const auto& last = c.calls.back();
        // The title follows the last call in every mode, including None.
        EXPECT_EQ(window->title->text(), last.des) << c.what;
        // None leaves visibility as it was: in the last case the bar stays hidden because of the
        // Simple call before it.
        EXPECT_EQ(window->pro->visible(), c.barShown) << c.what;
        EXPECT_EQ(window->txtProgress->visible(), c.barShown) << c.what;
        // The ratio is single precision.
        EXPECT_FLOAT_EQ(float(window->pro->value()), float(c.barValue)) << c.what;
        // The text is kept up to date even while hidden, so a Simple call of 50 leaves "50/%".
        EXPECT_EQ(window->txtProgress->text(), c.text) << c.what;
        // Neither a reset nor a switch to Simple clears max: the phase after a download still has
        // 12.
        EXPECT_EQ(window->max, c.max) << c.what;
        EXPECT_EQ(window->curLoadingType, last.type) << c.what;
        // Holds the raw argument, so it is a byte count in Size mode, and None stores it too (7 in
        // the last case) without moving the bar.
        EXPECT_EQ(window->targetPercent, last.percent) << c.what;
        window->Dispose();
    }
}

TEST_F(UpdateTest, TheBarGoesToZeroOnAModeChangeOrAReset) {
    // None sets no value of its own, so only the reset leaves a trace.
    struct Case {
        Type before;
        bool reset;
        double value;
    };
    // A new window starts in None. Simple to None is a mode change and clears the bar; None to
    // None clears it only with reset, so the last case keeps 42.
    for (const Case c : {Case{Type::Simple, false, 0}, Case{Type::None, true, 0}, Case{Type::None, false, 42}}) {
        auto window = UIUpdate::CreatUIUpdate();
        window->SetProgress(c.before, UIUpdate::desInit, 42, 0, false);
        // Set directly, since a first call in None would leave the bar at 0 and the cases could
        // not be told apart.
        window->pro->set_value(42);
        window->SetProgress(Type::None, UIUpdate::desInit, 0, 0, c.reset);
        EXPECT_EQ(window->pro->value(), c.value) << int(c.before) << " reset " << c.reset;
        window->Dispose();
    }
}

TEST_F(UpdateTest, TheTotalIsKeptFromTheFirstNonZeroOne) {
    // A total of 0 does not count as the first one; otherwise the 12 MiB that follow would be
    // ignored.
    ui->SetProgress(Type::Size, UIUpdate::desUpdate, 0, 0, false);
    EXPECT_EQ(ui->MaxLenth, 0);
    ui->SetProgress(Type::Size, UIUpdate::desUpdate, 0, 12 * kMiB, false);
    ui->SetProgress(Type::Size, UIUpdate::desUpdate, 0, 30 * kMiB, false);
    EXPECT_EQ(ui->MaxLenth, 12 * kMiB);
    // 30 MiB came too late, so both the byte total and its MiB form stay with 12.
    EXPECT_EQ(ui->max, 12);
}

TEST_F(UpdateTest, LinesShowTheLaunchPhases) {
    ui->SetProgress(Type::Simple, UIUpdate::desInit, 20, 0, false);
    Frames(1);
    // Each TakeLines empties the record, so every list holds only the lines since the previous
    // one. The bar was set to 20 but is hidden in Simple mode, so no progress line appears.
    EXPECT_THAT(TakeLines(), ElementsAre("ui: window UIUpdate shown", "ui: UIUpdate.title = 正在初始化数据..."));
    ui->SetProgress(Type::Size, UIUpdate::desUpdate, 13 * kMiB / 4, 12 * kMiB, false);
    Frames(1);
    // The switch to Size reveals the bar and its text, and both are logged with their current
    // values.
    EXPECT_THAT(TakeLines(), ElementsAre("ui: UIUpdate.title = 正在更新中...", "ui: UIUpdate.progress = 27.0833/100",
                                         "ui: UIUpdate.txtProgress = 3.25/12M"));
    ui->SetProgress(Type::Simple, UIUpdate::desLoadAOT, 0, 0, true);
    Frames(1);
    // The reset also takes the bar to 0, but a control that goes off screen is logged only as
    // hidden.
    EXPECT_THAT(TakeLines(), ElementsAre("ui: UIUpdate.title = 正在补充元数据..", "ui: UIUpdate.progress hidden",
                                         "ui: UIUpdate.txtProgress hidden"));
}

TEST_F(UpdateTest, ShowCheckAsksAndConfirmStartsTheDownloadOnce) {
    int downloads = 0;
    UIUpdate::onConfirmDownload = [&] { ++downloads; };
    // The size is already in MiB, unlike the byte counts of SetProgress, and is shown with two
    // decimals.
    ui->ShowCheck(0.5);
    Frames(1);
    EXPECT_TRUE(PanelShown());
    EXPECT_EQ(ui->content->text(), "本次更新大小0.50M，确认更新？");
    // The first frame also logs the window being shown, hence Contains rather than an exact list.
    EXPECT_THAT(TakeLines(), testing::Contains("ui: UIUpdate.updateTip = 本次更新大小0.50M，确认更新？ [确定] [取消]"));

    EXPECT_TRUE(Press("confirm"));
    EXPECT_EQ(downloads, 1);
    EXPECT_FALSE(PanelShown());
    EXPECT_THAT(TakeLines(), ElementsAre("ui: UIUpdate.updateTip hidden"));
    // Hidden, the panel cannot be confirmed again.
    EXPECT_FALSE(ui->btnConfirm->FireClick());
    EXPECT_FALSE(Press("confirm"));
    EXPECT_EQ(downloads, 1);
    // Confirming goes on with the launch; only the other answers and messages end the run.
    EXPECT_FALSE(engine.quitRequested());
}

TEST_F(UpdateTest, ConfirmWithoutADownloadRoutineSaysSo) {
    // No callback is set here: the fixture's destructor clears it after each test.
    ui->ShowCheck(12.345);
    EXPECT_EQ(ui->content->text(), "本次更新大小12.35M，确认更新？");
    EXPECT_TRUE(Press("confirm"));
    EXPECT_FALSE(PanelShown());
    EXPECT_EQ(log.Count(engine::LogType::Error, "UIUpdate: the download is not built yet"), 1);
    EXPECT_FALSE(engine.quitRequested());
}

TEST_F(UpdateTest, RetryHidesThePanelAndTriesAgainOnce) {
    int retries = 0;
    ui->ShowCheck(1);
    // Replaces both the text and the confirm action of the question that is still open.
    ui->ShowRetry("下载失败", [&] { ++retries; });
    EXPECT_EQ(ui->content->text(), "下载失败");
    EXPECT_TRUE(Press("confirm"));
    EXPECT_EQ(retries, 1);
    EXPECT_FALSE(PanelShown());
    // The panel hides on the first confirm, so the action cannot run twice unless ShowRetry is
    // called again.
    EXPECT_FALSE(Press("confirm"));
    EXPECT_EQ(retries, 1);
    EXPECT_FALSE(engine.quitRequested());
    // No download callback is set, so the question's confirm action, had it still been attached,
    // would have logged this error.
    EXPECT_FALSE(log.Contains("the download is not built yet")) << "the question's confirm was replaced";
}

// One panel, the button pressed on it and the outcome. opened lists the addresses that should
// reach the handler, empty when none should.
struct PanelCase {
    const char* what;
    std::function<void(UIUpdate&)> show;
    const char* role;
    int exitCode;
    std::vector<std::string> opened;
    const char* message;
};

// The code tells the caller why the run ended: 4 for a declined download, 2 for an error or an
// abandoned retry, 3 for a forced update. Both buttons of a message give 2 and both of a forced
// update give 3, but only confirm opens the address.
TEST_F(UpdateTest, EachPanelsButtonsQuitWithTheirCode) {
    int downloads = 0;
    // Counts downloads across all cases. The one that shows an error over the question would raise
    // it if the question's confirm action survived.
    UIUpdate::onConfirmDownload = [&] { ++downloads; };
    const std::string url = "https://example.com/game.apk";
    const PanelCase cases[] = {
        {"size question, cancel", [](UIUpdate& u) { u.ShowCheck(3); }, "cancel", 4, {}, "本次更新大小3.00M，确认更新？"},
        {"error message, confirm", [](UIUpdate& u) { u.ShowExit("访问远端版本号失败"); }, "confirm", 2, {},
         "访问远端版本号失败"},
        {"error message, cancel", [](UIUpdate& u) { u.ShowExit("post请求失败"); }, "cancel", 2, {}, "post请求失败"},
        {"error after the question, confirm",
         [](UIUpdate& u) {
             u.ShowCheck(1);
             u.ShowExit("SendPostRequest post url Error");
         },
         "confirm", 2, {}, "SendPostRequest post url Error"},
        {"retry, cancel", [](UIUpdate& u) { u.ShowRetry("下载失败", [] {}); }, "cancel", 2, {}, "下载失败"},
        {"force update, confirm", [&](UIUpdate& u) { u.ShowForceUpdate(url); }, "confirm", 3, {url},
         "本次需要换包，请点击前往下载"},
        {"force update, cancel", [&](UIUpdate& u) { u.ShowForceUpdate(url); }, "cancel", 3, {},
         "本次需要换包，请点击前往下载"},
    };
    for (const auto& c : cases) {
        // A fresh engine per case, so a quit or exit code from one case cannot satisfy the next.
        // The quit is expected on this engine, not on the fixture's.
        engine::Engine run;
        opened.clear();
        auto window = UIUpdate::CreatUIUpdate();
        c.show(*window);
        EXPECT_EQ(window->content->text(), c.message) << c.what;
        // No frame runs between the press and the checks, so the quit has to be requested by the
        // click itself.
        EXPECT_TRUE(uikit::UIRoot::inst()->PressButton(c.role)) << c.what;
        EXPECT_TRUE(run.quitRequested()) << c.what;
        EXPECT_EQ(run.exitCode(), c.exitCode) << c.what;
        EXPECT_EQ(opened, c.opened) << c.what;
        // Takes the window off the root, so the next press by role meets only the next case's
        // buttons.
        window->Dispose();
    }
    EXPECT_EQ(downloads, 0);
}

TEST_F(UpdateTest, ForceUpdateOpensOnlyWebAddresses) {
    // Other schemes and the empty string; only http and https addresses may reach the handler.
    for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "intent://x", "", "ftp://example.com/a.apk"}) {
        engine::Engine run;
        // Without this, the error logged for the first address would satisfy the check for all the
        // later ones.
        log.Clear();
        auto window = UIUpdate::CreatUIUpdate();
        window->ShowForceUpdate(url);
        window->btnConfirm->FireClick();
        // The list is not emptied between addresses, so a single one that gets through fails this
        // and the remaining rounds.
        EXPECT_TRUE(opened.empty()) << url;
        EXPECT_TRUE(log.Contains(engine::LogType::Error, "OpenURL refused a non-http(s) address")) << url;
        // A refused address still ends the run with the forced-update code, since the old build
        // cannot go on.
        EXPECT_EQ(run.exitCode(), 3) << url;
        window->Dispose();
    }
}

// What an automatic answer does to a panel. panels is an upper limit, because the loop stops as
// soon as the engine is asked to quit.
struct AutoAnswerCase {
    const char* what;
    uikit::Answer answer;
    int panels;  // how many times the panel is shown (a retry again after each confirm)
    std::function<void(UIUpdate&, std::function<void()>)> show;  // the function: a retry's or download's action
    std::vector<std::string> pressed;  // the buttons answered, in order
    int actions;                       // downloads started or retries run
    int exitCode;                      // 0: no quit
    std::vector<std::string> opened;
};

// Reuses the window and handler set up by UpdateTest and adds GetParam for the case.
class AutoAnswerTest : public UpdateTest, public ::testing::WithParamInterface<AutoAnswerCase> {};

TEST_P(AutoAnswerTest, EveryPanelIsAnsweredOnceItIsOnScreen) {
    const AutoAnswerCase& c = GetParam();
    int actions = 0;
    // Downloads arrive through this static callback and retries through the function given to
    // show; both raise the same counter.
    UIUpdate::onConfirmDownload = [&] { ++actions; };
    uikit::SetAutoAnswer(c.answer);
    // Drops the lines logged so far, so that only answers to this case's panels are collected.
    TakeLines();
    std::vector<std::string> pressed;
    for (int shown = 0; shown < c.panels && !engine.quitRequested(); ++shown) {
        c.show(*ui, [&] { ++actions; });
        // The first frame draws the panel and must leave it open; the second one answers it. This
        // way the question is on screen and logged before it goes away.
        Frames(1);
        EXPECT_TRUE(PanelShown()) << "never answered in the frame that asks";
        Frames(1);
        for (const auto& line : TakeLines()) {
            // The prefix is 14 characters long, so the label starts at offset 14 and runs up to
            // the bracket. For a label of two Chinese characters, 6 bytes in UTF-8, the bracket is
            // at 20 and the length is 6.
            if (line.rfind("ui: answered [", 0) == 0) pressed.push_back(line.substr(14, line.find(']') - 14));
        }
    }
    EXPECT_EQ(pressed, c.pressed);
    EXPECT_EQ(actions, c.actions);
    EXPECT_EQ(engine.quitRequested(), c.exitCode != 0);
    if (c.exitCode != 0) EXPECT_EQ(engine.exitCode(), c.exitCode);
    EXPECT_EQ(opened, c.opened);
    // The setting outlives the test, so it goes back to Ask. The checks above are EXPECT_, which
    // do not return early, so this line is reached after a failed one too.
    uikit::SetAutoAnswer(uikit::Answer::Ask);
}

// At namespace scope, so the lambdas below can use it without a capture.
const std::string kGameUrl = "https://example.com/game.apk";

// The retry case allows five panels but ends at the third: two confirms run the action twice, then
// the answer turns to cancel although Confirm is set, and the run quits with 2, so an unattended
// run cannot retry forever. With Ask nothing is pressed and nothing quits. Tests are named by
// index, that case being Case7, because the descriptions contain spaces and commas that test names
// do not allow.
INSTANTIATE_TEST_SUITE_P(
    Panels, AutoAnswerTest,
    ::testing::Values(
        AutoAnswerCase{"the size question, confirmed", uikit::Answer::Confirm, 1,
                       [](UIUpdate& u, auto) { u.ShowCheck(2); }, {"确定"}, 1, 0, {}},
        AutoAnswerCase{"the size question, cancelled", uikit::Answer::Cancel, 1,
                       [](UIUpdate& u, auto) { u.ShowCheck(2); }, {"取消"}, 0, 4, {}},
        AutoAnswerCase{"a message, confirmed", uikit::Answer::Confirm, 1,
                       [](UIUpdate& u, auto) { u.ShowExit("访问远端版本号失败"); }, {"确定"}, 0, 2, {}},
        AutoAnswerCase{"a message, cancelled", uikit::Answer::Cancel, 1,
                       [](UIUpdate& u, auto) { u.ShowExit("post请求失败"); }, {"取消"}, 0, 2, {}},
        AutoAnswerCase{"a question replaced by a message", uikit::Answer::Confirm, 1,
                       [](UIUpdate& u, auto) {
                           // The message takes over the question's confirm action, so the expected
                           // count is 0 actions and the code is the message's 2.
                           u.ShowCheck(2);
                           u.ShowExit("SendPostRequest post url Error");
                       },
                       {"确定"}, 0, 2, {}},
        AutoAnswerCase{"the force update, confirmed", uikit::Answer::Confirm, 1,
                       [](UIUpdate& u, auto) { u.ShowForceUpdate(kGameUrl); }, {"确定"}, 0, 3, {kGameUrl}},
        AutoAnswerCase{"the force update, cancelled", uikit::Answer::Cancel, 1,
                       [](UIUpdate& u, auto) { u.ShowForceUpdate(kGameUrl); }, {"取消"}, 0, 3, {}},
        AutoAnswerCase{"a retry, confirmed twice, then cancelled", uikit::Answer::Confirm, 5,
                       [](UIUpdate& u, std::function<void()> retry) { u.ShowRetry("更新失败，请检查网络后重试", retry); },
                       {"确定", "确定", "取消"}, 2, 2, {}},
        AutoAnswerCase{"nobody answers", uikit::Answer::Ask, 1,
                       [](UIUpdate& u, auto) { u.ShowExit("访问远端版本号失败"); }, {}, 0, 0, {}}),
    [](const ::testing::TestParamInfo<AutoAnswerCase>& info) { return "Case" + std::to_string(info.index); });

TEST_F(UpdateTest, InstanceIsOneWindow) {
    UIUpdate* first = UIUpdate::Instance();
    // The same pointer twice: a second call must not create another window over the first.
    EXPECT_EQ(UIUpdate::Instance(), first);
    EXPECT_TRUE(first->isShowing());
}

TEST_F(UiTest, AWindowWithMissingChildrenNamesThemAndKeepsGoing) {
    // Built on UiTest, so the demo package is absent. "progress" exists here but as a text field,
    // and a child of the wrong kind is reported just like one that is not there.
    AddPackage(R"({"name": "UIUpdate", "components": [{"name": "UIUpdate", "children": [
        {"name": "title", "kind": "text"}, {"name": "progress", "kind": "text"}]}]})");
    auto ui = UIUpdate::CreatUIUpdate();
    for (const char* missing : {"progress bar \"progress\"", "text field \"txtProgress\"", "group \"updateTip\"",
                                "text field \"content\"", "button \"btnConfirm\"", "button \"btnCancel\""}) {
        EXPECT_TRUE(log.Contains(engine::LogType::Error, std::string("UIUpdate: the package has no ") + missing))
            << missing;
    }
    // These calls reach for the bar, the panel and the buttons that were not found, and must skip
    // them while still setting the title.
    ui->SetProgress(Type::Size, UIUpdate::desUpdate, 5, 10, false);
    ui->ShowCheck(1);
    ui->ShowExit("x");
    EXPECT_EQ(ui->title->text(), UIUpdate::desUpdate);
    // With no confirm button in the package, the root finds nothing to press.
    EXPECT_FALSE(uikit::UIRoot::inst()->PressButton("confirm"));
}

TEST_F(UiTest, AWindowWithoutItsPackageIsEmptyAndSaysWhy) {
    auto ui = UIUpdate::CreatUIUpdate();
    EXPECT_TRUE(log.Contains(engine::LogType::Error, "UIUpdate: the window has no content"));
    // With no content the control members are null, and these calls have to tolerate that; the
    // window itself still counts as showing.
    ui->SetProgress(Type::Simple, UIUpdate::desInit, 20, 0, false);
    ui->ShowCheck(1);
    EXPECT_FALSE(ui->title);
    EXPECT_TRUE(ui->isShowing());
}

}  // namespace
