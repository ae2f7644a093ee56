// Widgets: buttons, groups, rich text, loaders, fonts.
#include <gmock/gmock.h>

#include "hotstart/uikit/GLoader.h"
#include "hotstart/uikit/UIRoot.h"
#include "hotstart/uikit/Window.h"
#include "uikit/ui_fixture.h"

using namespace hotstart;

using namespace uikit;

namespace {

// Tests single widgets, mostly by calling them directly instead of running frames. The dialog
// tests cover clicks: which handler runs, when a button counts as on screen, and which button a
// role finds. The rest covers link parsing, image loaders with a source under the test's control,
// and the global font table. In this dialog "deep" sits in a group inside another group, and "go"
// in a nested component, so visibility and search have to work through several levels.
constexpr const char* kDialog = R"({
  "name": "Dialog",
  "components": [
    { "name": "Dialog",
      "children": [
        { "name": "panel", "kind": "group" },
        { "name": "message", "kind": "text", "text": "Sure?", "properties": { "group": "panel" } },
        { "name": "yes", "kind": "button", "text": "Yes", "properties": { "group": "panel", "role": "confirm" } },
        { "name": "inner", "kind": "group", "properties": { "group": "panel" } },
        { "name": "deep", "kind": "button", "text": "Deep", "properties": { "group": "inner" } },
        { "name": "sub", "kind": "component", "properties": { "component": "Sub" } }
      ] },
    { "name": "Sub", "children": [ { "name": "go", "kind": "button", "text": "Go", "properties": { "role": "confirm" } } ] }
  ]
})";

// The window is shown in the constructor, so buttons start on screen. view() asks the window anew
// each time and therefore gives null once the window has been disposed of.
struct DialogTest : UiTest {
    DialogTest() {
        AddPackage(kDialog);
        window = ShowObject<Window>("Dialog", "Dialog");
    }
    std::shared_ptr<Window> window;
    std::shared_ptr<GComponent> view() const { return window->contentPane(); }
    std::shared_ptr<GButton> Button(const char* name) const { return view()->GetChildAs<GButton>(name); }
};

// Set replaces and does not add, so setting up a dialog again leaves no old handler behind. With
// no handler FireClick returns false, even though the button is on screen.
TEST_F(DialogTest, OnClickKeepsOnlyTheLastHandler) {
    std::vector<std::string> clicks;
    auto yes = Button("yes");
    yes->onClick.Set([&] { clicks.push_back("first"); });
    yes->onClick.Set([&] { clicks.push_back("second"); });
    EXPECT_TRUE(yes->FireClick());
    EXPECT_EQ(clicks, (std::vector<std::string>{"second"}));
    yes->onClick.Clear();
    EXPECT_FALSE(yes->FireClick());
}

// Set is called on the very slot whose handler is running, so the running function must stay alive
// until it returns. The new handler waits for the next click: two clicks give one run of each.
TEST_F(DialogTest, AHandlerMayReplaceItselfWhileRunning) {
    int first = 0, second = 0;
    auto yes = Button("yes");
    yes->onClick.Set([&] {
        ++first;
        yes->onClick.Set([&] { ++second; });
    });
    yes->FireClick();
    yes->FireClick();
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);
}

// The cases build on each other: every change starts from the state the one before left, so they
// cannot be reordered or run singly.
TEST_F(DialogTest, OnlyButtonsOnScreenTakeClicks) {
    int clicks = 0;
    auto yes = Button("yes"), deep = Button("deep");
    yes->onClick.Set([&] { ++clicks; });
    deep->onClick.Set([&] { ++clicks; });

    struct Case {
        const char* what;
        std::function<void()> change;
        bool yesOn, deepOn;
    };
    const Case cases[] = {
        {"shown", [] {}, true, true},
        {"inner group hidden", [&] { view()->GetChild("inner")->set_visible(false); }, true, false},
        {"outer group hidden", [&] { view()->GetChild("panel")->set_visible(false); }, false, false},
        {"groups back", [&] {
             // The case before hid only the outer group, but the inner one is still hidden from
             // the case before that; both must return for "deep" to show.
             view()->GetChild("panel")->set_visible(true);
             view()->GetChild("inner")->set_visible(true);
         }, true, true},
        {"button hidden", [&] { yes->set_visible(false); }, false, true},
        {"window hidden", [&] {
             // The button is made visible again first, so that only the hidden window can explain
             // the two false results.
             yes->set_visible(true);
             window->Hide();
         }, false, false},
        {"window shown again", [&] { window->Show(); }, true, true},
    };
    for (const auto& c : cases) {
        c.change();
        EXPECT_EQ(yes->onscreen(), c.yesOn) << c.what;
        EXPECT_EQ(deep->onscreen(), c.deepOn) << c.what;
        clicks = 0;
        EXPECT_EQ(yes->FireClick(), c.yesOn) << c.what;
        EXPECT_EQ(deep->FireClick(), c.deepOn) << c.what;
        // The result of FireClick and the handler count must agree: with the inner group hidden,
        // "yes" runs and "deep" does not, which gives 1 + 0 = 1.
        EXPECT_EQ(clicks, int(c.yesOn) + int(c.deepOn)) << c.what;
    }
}

// The search goes through windows from the top down and takes only buttons on screen. Each step
// removes or covers the previous match, giving "yes", "go" and "top" in turn.
TEST_F(DialogTest, PressButtonFindsTheRoleOnTheTopWindowFirst) {
    std::vector<std::string> pressed;
    Button("yes")->onClick.Set([&] { pressed.push_back("yes"); });
    view()->GetChildAs<GComponent>("sub")->GetChildAs<GButton>("go")->onClick.Set([&] { pressed.push_back("go"); });

    EXPECT_TRUE(UIRoot::inst()->PressButton("confirm"));
    view()->GetChild("panel")->set_visible(false);
    // The nested component's button is the next one of that role.
    EXPECT_TRUE(UIRoot::inst()->PressButton("confirm"));
    // No button in this dialog has the cancel role, and a search without a match reports false.
    EXPECT_FALSE(UIRoot::inst()->PressButton("cancel"));

    auto top = std::make_shared<Window>();
    // A second object of the same component has its own groups, so its panel is visible although
    // the first window's was just hidden.
    top->set_contentPane(UIPackage::CreateObject("Dialog", "Dialog"));
    top->contentPane()->GetChildAs<GButton>("yes")->onClick.Set([&] { pressed.push_back("top"); });
    top->Show();
    EXPECT_TRUE(UIRoot::inst()->PressButton("confirm"));
    EXPECT_EQ(pressed, (std::vector<std::string>{"yes", "go", "top"}));
}

// Disposing of the window from inside the click releases the content the button belongs to. The
// handler writes `ran` after that, so both its closure and its captures must still be usable at
// that point.
TEST_F(DialogTest, AButtonReleasedByItsOwnHandlerFinishesTheClick) {
    bool ran = false;
    auto yes = Button("yes");
    yes->onClick.Set([&] {
        window->Dispose();
        ran = true;
    });
    std::weak_ptr<GButton> weak = yes;
    yes.reset();
    EXPECT_TRUE(weak.lock()->FireClick());
    EXPECT_TRUE(ran);
    EXPECT_EQ(window->contentPane(), nullptr);
}

// Link ranges are half-open positions in the shown text, not in the source with its tags. In "see
// here now" the label "here" is 4 to 8; in "xyz" the links are 0 to 1 and 1 to 3. A tag that is
// never closed stays as plain text and makes no link.
TEST(RichText, ShowsLinkLabelsAndWhereTheyAre) {
    struct Case {
        const char* text;
        const char* shown;
        std::vector<std::pair<std::size_t, std::size_t>> links;
    };
    const Case cases[] = {
        {"plain", "plain", {}},
        {"see [url=https://a.example]here[/url] now", "see here now", {{4, 8}}},
        {"[url=a]x[/url][url=b]yz[/url]", "xyz", {{0, 1}, {1, 3}}},
        {"broken [url=a]never closed", "broken [url=a]never closed", {}},
    };
    for (const auto& c : cases) {
        GRichTextField field;
        field.set_text(c.text);
        EXPECT_EQ(field.displayText(), c.shown) << c.text;
        std::vector<std::pair<std::size_t, std::size_t>> ranges;
        for (const auto& link : field.links()) ranges.emplace_back(link.begin, link.end);
        EXPECT_EQ(ranges, c.links) << c.text;
    }
    GRichTextField field;
    field.set_text("[url=https://a.example]go[/url]");
    EXPECT_EQ(field.links().at(0).address, "https://a.example");
}

// A loader whose source answers when the test says so.
class HeldLoader : public GLoader {
public:
    // Records every load request in order, across all loaders. The pointers do not own anything
    // and the list outlives a test, so tests clear it before use and only count or compare its
    // entries.
    static inline std::vector<HeldLoader*> asked;
    void Succeed() { onExternalLoadSuccess(std::make_shared<NTexture>(nullptr)); }
    void Fail() { onExternalLoadFailed(); }

protected:
    // Reports nothing by itself, which keeps the loader in Loading until Succeed or Fail is
    // called.
    void LoadExternal() override { asked.push_back(this); }
};

// Steps one loader through its states. A report counts only while a load is pending, so a slow
// source cannot overwrite a newer state.
TEST_F(UiTest, LoaderStatesFollowTheExternalReports) {
    HeldLoader::asked.clear();
    HeldLoader loader;
    EXPECT_EQ(loader.state(), GLoader::State::Empty);
    loader.set_url("art/a.png");
    EXPECT_EQ(loader.state(), GLoader::State::Loading);
    loader.set_url("art/a.png");
    EXPECT_EQ(HeldLoader::asked.size(), 1u) << "the same address loads once";
    loader.Succeed();
    EXPECT_EQ(loader.state(), GLoader::State::Loaded);
    EXPECT_TRUE(loader.texture());

    // The old texture goes as soon as the address changes, not when the new image arrives.
    loader.set_url("art/b.png");
    EXPECT_FALSE(loader.texture());
    loader.Fail();
    EXPECT_EQ(loader.state(), GLoader::State::Failed);
    // A late report for an address given up on changes nothing.
    loader.Succeed();
    EXPECT_EQ(loader.state(), GLoader::State::Failed);
    EXPECT_FALSE(loader.texture());

    loader.set_url("art/c.png");
    loader.set_url("");
    EXPECT_EQ(loader.state(), GLoader::State::Empty);
    loader.Succeed();
    EXPECT_EQ(loader.state(), GLoader::State::Empty);
}

TEST_F(UiTest, PackagesMakeLoadersOfTheRegisteredClass) {
    constexpr const char* json = R"({"name": "Pics", "components": [{"name": "Main", "children": [
        {"name": "pic", "kind": "loader", "properties": {"url": "art/a.png"}}]}]})";
    AddPackage(json);
    // Only the loader is kept; the tree around it is released at the end of this statement.
    auto plain = UIPackage::CreateObject("Pics", "Main")->GetChildAs<GLoader>("pic");
    EXPECT_EQ(plain->state(), GLoader::State::Failed);
    EXPECT_TRUE(log.Contains(engine::LogType::Warning, "GLoader: no image source for art/a.png"));

    HeldLoader::asked.clear();
    // The package was added before this call, so the class is chosen when an object is built, not
    // when the JSON is read.
    UIObjectFactory::SetLoaderExtension([] { return std::make_shared<HeldLoader>(); });
    auto held = UIPackage::CreateObject("Pics", "Main")->GetChildAs<HeldLoader>("pic");
    ASSERT_TRUE(held);
    // Building the object sets the url, which already starts the load: exactly one request, from
    // this loader.
    EXPECT_EQ(HeldLoader::asked, (std::vector<HeldLoader*>{held.get()}));
    EXPECT_EQ(held->state(), GLoader::State::Loading);
}

// HasFont only looks, while GetFont creates a font for an unknown name and returns the same one
// from then on.
TEST_F(UiTest, FontsAreMadeOnceAndRegisteredUnderAliases) {
    EXPECT_FALSE(FontManager::HasFont("STZHONGS SDF"));
    auto font = FontManager::GetFont("STZHONGS SDF");
    ASSERT_TRUE(font);
    EXPECT_EQ(font->name(), "STZHONGS SDF");
    EXPECT_EQ(FontManager::GetFont("STZHONGS SDF"), font);

    FontManager::RegisterFont(font, "");
    EXPECT_EQ(FontManager::GetFont("STZHONGS SDF"), font);
    FontManager::RegisterFont(font, "title");
    EXPECT_EQ(FontManager::GetFont("title"), font);

    auto other = std::make_shared<BaseFont>("Other");
    // Registering under a taken alias replaces the font there; an alias points to one font at a
    // time.
    FontManager::RegisterFont(other, "title");
    EXPECT_EQ(FontManager::GetFont("title"), other);
    FontManager::UnregisterFont("title");
    EXPECT_FALSE(FontManager::HasFont("title"));
}

}  // namespace
