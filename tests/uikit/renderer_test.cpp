// Renderers: the lines they print, the terminal view and its keys, and the
// automatic answers.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <unistd.h>

#include "hotstart/uikit/TtyRenderer.h"
#include "hotstart/uikit/UIRoot.h"
#include "hotstart/uikit/Window.h"
#include "uikit/view_internal.h"
#include "uikit/ui_fixture.h"

using namespace hotstart;

using namespace uikit;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// Checks what a user would see and how questions get answered, using one window in the style of an
// update prompt. Tests change the widgets, run frames, and then compare what the current renderer
// put out: printed lines, or terminal bytes read through a pipe. Keys and automatic answers are
// handled by the frame too, so a press shows only after Frames has run. The "tip" group starts
// hidden and holds both buttons, which lets the tests tell a button that exists from one that is
// on screen.
constexpr const char* kAsk = R"({
  "name": "Ask",
  "components": [
    { "name": "Ask",
      "children": [
        { "name": "title", "kind": "text", "text": "Checking" },
        { "name": "bar", "kind": "progress", "properties": { "value": 10 } },
        { "name": "tip", "kind": "group", "properties": { "visible": false } },
        { "name": "message", "kind": "text", "text": "Download?", "properties": { "group": "tip" } },
        { "name": "link", "kind": "richtext", "text": "see [url=https://a.example]notes[/url]",
          "properties": { "group": "tip" } },
        { "name": "ok", "kind": "button", "text": "OK", "properties": { "group": "tip", "role": "confirm" } },
        { "name": "no", "kind": "button", "text": "No", "properties": { "group": "tip", "role": "cancel" } },
        { "name": "more", "kind": "component", "properties": { "component": "More" } }
      ] },
    { "name": "More", "children": [ { "name": "note", "kind": "text", "text": "line one\nline two" } ] }
  ]
})";

// Adds the package and fills the window but does not show it, so each test can set up renderers,
// handlers or answers first. The base fixture has already installed the lines renderer, and the
// window member is initialized before the constructor body uses it, although it is declared below.
struct AskTest : UiTest {
    AskTest() {
        AddPackage(kAsk);
        window->set_contentPane(UIPackage::CreateObject("Ask", "Ask"));
    }
    std::shared_ptr<Window> window = std::make_shared<Window>();
    template <class T>
    std::shared_ptr<T> Child(const char* name) {
        // Null when the name is missing or the child is of another kind; the tests use the result
        // directly, so names and types must match the JSON above.
        return window->contentPane()->GetChildAs<T>(name);
    }
};

// Follows one window through its whole life. TakeLines empties the buffer, so each expectation
// covers only what was printed since the one before.
TEST_F(AskTest, LinesPrintEachVisibleChangeOnceOnTheFrameItShows) {
    window->Show();
    Frames(1);
    // Nothing is printed for the hidden group or its members. The bar sets no "max" and shows 10
    // out of 100, and the line break in the note becomes a space so that one widget stays on one
    // line.
    EXPECT_THAT(TakeLines(), ElementsAre("ui: window Ask shown", "ui: Ask.title = Checking", "ui: Ask.bar = 10/100",
                                         "ui: Ask.more.note = line one line two"));
    Frames(5);
    EXPECT_TRUE(TakeLines().empty()) << "idle frames print nothing";

    Child<GTextField>("title")->set_text("Asking");
    Child<GProgressBar>("bar")->set_value(27.5);
    // A group prints as one line that joins its members: texts as they are, the link by its label,
    // buttons in brackets.
    Child<GGroup>("tip")->set_visible(true);
    Frames(1);
    EXPECT_THAT(TakeLines(), ElementsAre("ui: Ask.title = Asking", "ui: Ask.bar = 27.5/100",
                                         "ui: Ask.tip = Download? see notes [OK] [No]"));

    // Undone within the frame: nothing to see.
    Child<GTextField>("title")->set_text("Other");
    Child<GTextField>("title")->set_text("Asking");
    Frames(1);
    EXPECT_TRUE(TakeLines().empty());

    // Changing one member prints the line of the whole group again, not a line of its own.
    Child<GTextField>("message")->set_text("Really?");
    Frames(1);
    EXPECT_THAT(TakeLines(), ElementsAre("ui: Ask.tip = Really? see notes [OK] [No]"));

    Child<GGroup>("tip")->set_visible(false);
    Child<GProgressBar>("bar")->set_visible(false);
    Frames(1);
    EXPECT_THAT(TakeLines(), ElementsAre("ui: Ask.bar hidden", "ui: Ask.tip hidden"));

    window->Hide();
    Frames(1);
    EXPECT_THAT(TakeLines(), ElementsAre("ui: window Ask hidden"));
    // Bar and group were hidden before the window was, and they stay so: only the title and the
    // note come back.
    window->Show();
    Frames(1);
    EXPECT_THAT(TakeLines(), ElementsAre("ui: window Ask shown", "ui: Ask.title = Asking",
                                         "ui: Ask.more.note = line one line two"));

    // A text emptied shows nothing any more.
    Child<GTextField>("title")->set_text("");
    Frames(1);
    EXPECT_THAT(TakeLines(), ElementsAre("ui: Ask.title hidden"));
}

// What was already drawn is remembered per renderer, not in the widgets: nothing has changed since
// the last frame, yet the new renderer has to print the full view.
TEST_F(AskTest, ARendererSetLaterDrawsTheCurrentView) {
    window->Show();
    Frames(2);
    TakeLines();
    std::vector<std::string> late;
    SetRenderer(std::make_unique<LinesRenderer>([&](std::string_view line) { late.emplace_back(line); }));
    Frames(1);
    EXPECT_THAT(late, ElementsAre("ui: window Ask shown", "ui: Ask.title = Checking", "ui: Ask.bar = 10/100",
                                  "ui: Ask.more.note = line one line two"));
}

// Names must match exactly, including case; an unknown one gives null instead of some default
// renderer.
TEST(Renderers, AreCreatedByName) {
    EXPECT_TRUE(dynamic_cast<LinesRenderer*>(CreateRenderer("lines").get()));
    EXPECT_TRUE(dynamic_cast<NoneRenderer*>(CreateRenderer("none").get()));
    // "window" is known where SDL2 was found; test_window covers it both ways.
    for (const char* unknown : {"", "auto", "Lines", "windows"}) EXPECT_FALSE(CreateRenderer(unknown)) << unknown;
}

// Input is split into keys, not bytes: an escape sequence or a multi-byte character counts as one.
// In "\x1b[15~y" the first five bytes are a single Other, and the y behind them is still read as
// Confirm.
TEST(TtyKeys, MapToConfirmCancelAndOther) {
    using Key = TtyRenderer::Key;
    struct Case {
        std::string bytes;
        std::vector<Key> keys;
    };
    // A hex escape takes in all hex digits that follow it, so a letter from a to f directly after
    // \x1b would become part of the number.
    const Case cases[] = {
        {"\r", {Key::Confirm}},
        {"\n", {Key::Confirm}},
        {"yY", {Key::Confirm, Key::Confirm}},
        {"nN", {Key::Cancel, Key::Cancel}},
        {"\x1b", {Key::Cancel}},
        {"q x", {Key::Other, Key::Other, Key::Other}},
        {"\xe5\xa5\xbd", {Key::Other}},  // one character of three bytes
        // Arrow and function keys are sequences, not Esc.
        {"\x1b[A\x1b[B", {Key::Other, Key::Other}},
        {"\x1b[15~y", {Key::Other, Key::Confirm}},
        {"\x1bOPn", {Key::Other, Key::Cancel}},
        {"\x1b\x1b", {Key::Cancel, Key::Cancel}},
    };
    for (const auto& c : cases) EXPECT_EQ(TtyRenderer::ParseKeys(c.bytes), c.keys) << testing::PrintToString(c.bytes);
}

// A pipe pair standing in for the terminal: the test types into `keys` and
// reads what the renderer drew from `screen`.
struct Pipes {
    // In each pair index 0 is the reading end and index 1 the writing end: the renderer gets
    // keys[0] and screen[1], the test keeps the other two.
    int keys[2], screen[2];
    Pipes() {
        EXPECT_EQ(pipe(keys), 0);
        EXPECT_EQ(pipe(screen), 0);
        // Without this, reading an empty pipe would block the test for good, since the writing end
        // stays open.
        fcntl(screen[0], F_SETFL, O_NONBLOCK);
    }
    ~Pipes() {
        for (int fd : {keys[0], keys[1], screen[0], screen[1]}) close(fd);
    }
    void Type(std::string_view text) { EXPECT_EQ(write(keys[1], text.data(), text.size()), ssize_t(text.size())); }
    std::string Drawn() {
        std::string out;
        char buffer[4096];
        // Reads until the pipe is empty, when the non-blocking read gives -1. The buffer has no
        // terminating zero, so the count decides how much is appended.
        for (ssize_t n; (n = read(screen[0], buffer, sizeof buffer)) > 0;) out.append(buffer, std::size_t(n));
        return out;
    }
};

// Each Drawn call takes the bytes out of the pipe, so a later check cannot match an earlier
// screen.
TEST_F(AskTest, TtyDrawsTheWindowAndPressesButtonsByKey) {
    Pipes pipes;
    SetRenderer(std::make_unique<TtyRenderer>(pipes.keys[0], pipes.screen[1]));
    std::vector<std::string> pressed;
    Child<GButton>("ok")->onClick.Set([&] { pressed.push_back("ok"); });
    Child<GButton>("no")->onClick.Set([&] { pressed.push_back("no"); });
    window->Show();
    Frames(1);
    std::string screen = pipes.Drawn();
    EXPECT_THAT(screen, HasSubstr("\x1b[?1049h")) << "the alternate screen";
    EXPECT_THAT(screen, HasSubstr("| Checking "));
    // The bar is 30 cells wide: 10 percent fills 3 of them and leaves 27 dots.
    EXPECT_THAT(screen, HasSubstr("[###" + std::string(27, '.') + "]  10%"));
    EXPECT_THAT(screen, Not(HasSubstr("Download?")));

    // The panel's buttons are not on screen yet: keys do nothing.
    pipes.Type("y");
    Frames(1);
    EXPECT_TRUE(pressed.empty());

    Child<GGroup>("tip")->set_visible(true);
    Frames(1);
    screen = pipes.Drawn();
    EXPECT_THAT(screen, HasSubstr("| | Download? see \x1b[4mnotes\x1b[24m"));
    EXPECT_THAT(screen, HasSubstr("[Enter/y OK]   [Esc/n No]"));

    int unused = 0;
    // The cast is unchecked and relies on the TtyRenderer set above still being the current one.
    // The y typed earlier came before this handler, so it is not in the count.
    static_cast<TtyRenderer*>(CurrentRenderer())->SetUnusedKeyHandler([&] { ++unused; });
    pipes.Type("\x1b[A");
    Frames(1);
    EXPECT_TRUE(pressed.empty()) << "an arrow key is not Esc";
    EXPECT_EQ(unused, 1) << "a key that pressed nothing";
    pipes.Type("y");
    Frames(1);
    // Esc arrives alone in its frame and so counts as Cancel; followed by "[A" it would be an
    // arrow key, as above.
    pipes.Type("\x1b");
    Frames(1);
    EXPECT_EQ(pressed, (std::vector<std::string>{"ok", "no"}));
    EXPECT_EQ(unused, 1) << "keys that pressed a button";
    Child<GGroup>("tip")->set_visible(false);
    Frames(1);
    pipes.Type("y");
    Frames(1);
    EXPECT_EQ(unused, 2) << "Enter or y with no button on screen";
    Child<GGroup>("tip")->set_visible(true);

    // The link label now comes without the escape codes around it. The setting is global; the
    // fixture turns it back on.
    UIConfig::linkUnderline = false;
    Child<GTextField>("message")->set_text("Now?");
    Frames(1);
    EXPECT_THAT(pipes.Drawn(), HasSubstr("| | Now? see notes "));

    // Taking the renderer away while the pipes are still open lets the test read its last output:
    // cursor shown, alternate screen left.
    SetRenderer(nullptr);
    EXPECT_THAT(pipes.Drawn(), HasSubstr("\x1b[?25h\x1b[?1049l")) << "the terminal given back";
}

TEST_F(AskTest, TtyFramesWideTextByItsColumns) {
    Pipes pipes;
    SetRenderer(std::make_unique<TtyRenderer>(pipes.keys[0], pipes.screen[1]));
    Child<GTextField>("title")->set_text("本次更新大小0.50M，确认更新？");
    window->Show();
    Frames(1);
    // 12 wide characters and 5 narrow ones take 29 columns; the frame is 44 wide inside.
    EXPECT_THAT(pipes.Drawn(), HasSubstr("| 本次更新大小0.50M，确认更新？" + std::string(44 - 29, ' ') + " |"));
    // Columns are neither bytes nor characters: the text has 17 characters and 41 bytes in UTF-8,
    // but 12 * 2 + 5 = 29 columns.
    EXPECT_EQ(DisplayWidth("本次更新大小0.50M，确认更新？"), 29);
}

// For Answer::Ask nothing may be pressed, and the test does not read the button name.
struct AutoAnswerCase {
    Answer answer;
    const char* pressed;
};

class AutoAnswerTest : public AskTest, public ::testing::WithParamInterface<AutoAnswerCase> {};

// A visible button alone is not a question: only AskQuestion makes the automatic answer act.
TEST_P(AutoAnswerTest, PressesTheChosenButtonOfAnAskedQuestion) {
    std::vector<std::string> pressed;
    Child<GButton>("ok")->onClick.Set([&] { pressed.push_back("ok"); });
    Child<GButton>("no")->onClick.Set([&] { pressed.push_back("no"); });
    SetAutoAnswer(GetParam().answer);
    window->Show();
    Child<GGroup>("tip")->set_visible(true);
    Frames(3);
    EXPECT_TRUE(pressed.empty()) << "nothing asked yet";

    AskQuestion(Child<GButton>("ok"), Child<GButton>("no"));
    EXPECT_TRUE(pressed.empty()) << "answered in the input step, not inside the call";
    Frames(3);
    if (GetParam().answer == Answer::Ask) {
        EXPECT_TRUE(pressed.empty());
    } else {
        // Comparing the whole list also shows that the question is answered once, although three
        // frames ran.
        EXPECT_EQ(pressed, (std::vector<std::string>{GetParam().pressed}));
        EXPECT_TRUE(log.Contains(engine::LogType::Log, "answered"));
    }
}

INSTANTIATE_TEST_SUITE_P(UiTest, AutoAnswerTest,
                         ::testing::Values(AutoAnswerCase{Answer::Confirm, "ok"}, AutoAnswerCase{Answer::Cancel, "no"},
                                           AutoAnswerCase{Answer::Ask, ""}));

// Two ways for a question to lapse: it is withdrawn before a frame has run, or its buttons are off
// screen when the answer is due. The second leaves a warning, so an unattended run shows why it
// went no further.
TEST_F(AskTest, AForgottenOrHiddenQuestionIsNotAnswered) {
    int pressed = 0;
    Child<GButton>("ok")->onClick.Set([&] { ++pressed; });
    SetAutoAnswer(Answer::Confirm);
    window->Show();
    Child<GGroup>("tip")->set_visible(true);
    AskQuestion(Child<GButton>("ok"), Child<GButton>("no"));
    ForgetQuestion();
    Frames(2);
    EXPECT_EQ(pressed, 0);

    Child<GGroup>("tip")->set_visible(false);
    AskQuestion(Child<GButton>("ok"), Child<GButton>("no"));
    Frames(2);
    EXPECT_EQ(pressed, 0);
    EXPECT_TRUE(log.Contains(engine::LogType::Warning, "found no button to press"));
}

}  // namespace
