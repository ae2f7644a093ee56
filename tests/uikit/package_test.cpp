// Packages: reading the format, refusing what breaks it, building trees.
#include <gmock/gmock.h>
#include <zip.h>

#include "hotstart/engine/asset_bundle.h"
#include "support/temp_dir.h"
#include "hotstart/uikit/Transition.h"
#include "uikit/ui_fixture.h"

using namespace hotstart;

using namespace uikit;
using ::testing::HasSubstr;

namespace {

// Drives UIPackage from text to object tree and checks both the good path and the refusals. JSON
// goes in through AddPackageFromJson, or through AddPackage from a bundle built as a real zip
// archive; CreateObject then builds trees that are searched by child name. Refusals come back as a
// null pointer plus an error in the fixture's log, so those tests look at both. Added packages are
// global state, which the fixture clears after each test. The tree tests share this one panel, and
// their expected numbers and texts are copied from it.
constexpr const char* kPanel = R"({
  "name": "Shop",
  "id": "shop-1",
  "components": [
    { "name": "Main", "size": [800, 600],
      "children": [
        { "name": "title", "kind": "text", "rect": [10, 20, 300, 40], "text": "Welcome",
          "properties": { "font": "Serif", "fontSize": 24 } },
        { "name": "bar", "kind": "progress", "rect": [10, 80, 300, 20],
          "properties": { "max": 50, "value": 5 } },
        { "name": "ok", "kind": "button", "text": "OK", "properties": { "group": "tip", "role": "confirm" } },
        { "name": "tip", "kind": "group", "properties": { "visible": false } },
        { "name": "link", "kind": "richtext", "text": "see [url=https://a.example]here[/url]" },
        { "name": "picture", "kind": "loader", "properties": { "url": "art/a.png" } },
        { "name": "card", "kind": "component", "properties": { "component": "Card" } }
      ],
      "transitions": [
        { "name": "t0", "duration": 0.5,
          "keyframes": [ { "time": 0, "target": "title", "property": "alpha", "value": 0 } ] } ] },
    { "name": "Card", "children": [ { "name": "label", "kind": "text", "text": "card" } ] }
  ]
})";

// Walks the built tree in the order of the JSON above, so a change to the panel has to be matched
// here.
TEST_F(UiTest, PackageBuildsTheDescribedTree) {
    auto package = AddPackage(kPanel);
    ASSERT_TRUE(package);
    EXPECT_EQ(package->id(), "shop-1");
    EXPECT_EQ(package->name(), "Shop");
    EXPECT_EQ(package->componentNames(), (std::vector<std::string>{"Main", "Card"}));

    // Lookup goes by package name and component name; the id "shop-1" differs from the name, so
    // mixing the two up would fail here.
    auto view = UIPackage::CreateObject("Shop", "Main");
    ASSERT_TRUE(view);
    EXPECT_EQ(view->name(), "Main");
    EXPECT_EQ(view->width(), 800);
    // Counts direct children only: the label inside "card" belongs to the nested component and
    // does not make an eighth.
    ASSERT_EQ(view->children().size(), 7u);

    auto title = view->GetChildAs<GTextField>("title");
    ASSERT_TRUE(title);
    EXPECT_EQ(title->text(), "Welcome");
    EXPECT_EQ(title->font(), "Serif");
    // The rect array is read as x, y, width, height, so [10, 20, 300, 40] puts the title at 10,20
    // with a size of 300 by 40.
    EXPECT_EQ((std::vector<float>{title->x(), title->y(), title->width(), title->height()}),
              (std::vector<float>{10, 20, 300, 40}));
    // The assertion stops the test on null, because the next line dereferences the pointer.
    // Properties are kept as text: the JSON number 24 comes back as "24".
    ASSERT_NE(title->FindProperty("fontSize"), nullptr);
    EXPECT_EQ(*title->FindProperty("fontSize"), "24");

    auto bar = view->GetChildAs<GProgressBar>("bar");
    ASSERT_TRUE(bar);
    EXPECT_EQ(bar->max(), 50);
    EXPECT_EQ(bar->value(), 5);

    // A member may come before its group in the list.
    auto ok = view->GetChildAs<GButton>("ok");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->title(), "OK");
    EXPECT_EQ(ok->role(), "confirm");
    EXPECT_EQ(ok->group(), view->GetChild("tip").get());
    // A hidden child is still found by GetChild; visibility affects drawing and clicks, not
    // lookup.
    EXPECT_FALSE(view->GetChild("tip")->visible());

    EXPECT_EQ(view->GetChild("link")->kind(), ObjectKind::RichText);
    EXPECT_EQ(view->GetChildAs<GLoader>("picture")->url(), "art/a.png");
    auto card = view->GetChildAs<GComponent>("card");
    ASSERT_TRUE(card);
    // The "component" property is resolved to the package's own Card, so the nested tree is
    // already there when the outer object is returned.
    EXPECT_EQ(card->GetChildAs<GTextField>("label")->text(), "card");

    ASSERT_TRUE(view->GetTransition("t0"));
    // 0.5 is exact in binary floating point, so an equality check is enough here.
    EXPECT_EQ(view->GetTransition("t0")->duration(), 0.5f);
    EXPECT_FALSE(view->GetTransition("t1"));
    // A child of another kind is not handed out as that kind.
    EXPECT_FALSE(view->GetChildAs<GButton>("title"));
    EXPECT_FALSE(view->GetChild("nothing"));
}

// Two objects of one component must share no children: changing the first title would otherwise
// show up in the second.
TEST_F(UiTest, EveryCreateObjectBuildsAFreshTree) {
    AddPackage(kPanel);
    auto first = UIPackage::CreateObject("Shop", "Main");
    auto second = UIPackage::CreateObject("Shop", "Main");
    first->GetChildAs<GTextField>("title")->set_text("changed");
    EXPECT_EQ(second->GetChildAs<GTextField>("title")->text(), "Welcome");
}

TEST_F(UiTest, PackagesAreFoundByIdAndNameAndRemovedByEither) {
    auto package = AddPackage(kPanel);
    EXPECT_EQ(UIPackage::GetById("shop-1"), package);
    EXPECT_EQ(UIPackage::GetByName("Shop"), package);
    // The same id again: the package that is there.
    EXPECT_EQ(UIPackage::AddPackageFromJson(kPanel), package);

    auto view = UIPackage::CreateObject("Shop", "Main");
    // Removal by id has to clear the name lookup as well, which the next checks confirm.
    UIPackage::RemovePackage(package->id());
    EXPECT_FALSE(UIPackage::GetByName("Shop"));
    EXPECT_FALSE(UIPackage::CreateObject("Shop", "Main"));
    EXPECT_TRUE(log.Contains(engine::LogType::Error, "no package Shop is added"));
    // What was built stays usable.
    EXPECT_EQ(view->GetChildAs<GTextField>("title")->text(), "Welcome");

    // Without an "id" the name takes its place, so "Plain" is found by GetById and is also what
    // RemovePackage accepts.
    AddPackage(R"({"name": "Plain", "components": []})");
    EXPECT_EQ(UIPackage::GetById("Plain")->name(), "Plain");
    UIPackage::RemovePackage("Plain");
    EXPECT_FALSE(UIPackage::GetById("Plain"));
}

TEST_F(UiTest, CreateObjectOfAnUnknownComponentLogsAndGivesNull) {
    AddPackage(kPanel);
    EXPECT_FALSE(UIPackage::CreateObject("Shop", "Missing"));
    EXPECT_TRUE(log.Contains(engine::LogType::Error, "the package Shop has no object Missing"));
}

// One refused input with a piece of the message it must cause. Both members are plain pointers, so
// they have to point at string literals or other text that outlives the test run.
struct BrokenPackage {
    const char* json;
    const char* error;
};

class BrokenPackageTest : public UiTest, public ::testing::WithParamInterface<BrokenPackage> {};

// Exactly one error is allowed, so a refused package must not set off follow-up messages. The size
// check is an ASSERT because errors[0] is read right after it.
TEST_P(BrokenPackageTest, IsRefusedWithTheReason) {
    EXPECT_FALSE(UIPackage::AddPackageFromJson(GetParam().json));
    auto errors = log.Messages(engine::LogType::Error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_THAT(errors[0], HasSubstr("UIPackage: refused a package: "));
    EXPECT_THAT(errors[0], HasSubstr(GetParam().error));
}

// Wraps child objects in a minimal package by joining adjacent string literals, so the argument
// must itself be a literal. COMPONENT(R"({"name": "a"})") becomes {"name": "P", "components":
// [{"name": "C", "children": [{"name": "a"}]}]}. Commas inside a raw string do not split the macro
// argument.
#define COMPONENT(children) R"({"name": "P", "components": [{"name": "C", "children": [)" children "]}]}"
// The same for keyframes of a transition whose duration is 1; that is why the case with time 2
// below lies outside it.
#define TRANSITION(keyframes)                                                       \
    R"({"name": "P", "components": [{"name": "C", "children": [], "transitions": [)" \
    R"({"name": "t0", "duration": 1, "keyframes": [)" keyframes "]}]}]}"

// Each entry is meant to break one rule and be valid otherwise, since the test accepts a single
// error. Expected texts are fragments, chosen to name the offending value where there is one, such
// as "slider" or "X".
INSTANTIATE_TEST_SUITE_P(
    UiTest, BrokenPackageTest,
    ::testing::Values(
        BrokenPackage{"{", "not JSON"}, BrokenPackage{"[]", "package: must be an object"},
        BrokenPackage{R"({"components": []})", "\"name\" must be a string"},
        BrokenPackage{R"({"name": "P", "components": {}})", "\"components\" must be an array"},
        BrokenPackage{R"({"name": "P", "components": [{"name": "C"}, {"name": "C"}]})", "two components named \"C\""},
        BrokenPackage{COMPONENT(R"({"name": "a"})"), "\"kind\" must be a string"},
        BrokenPackage{COMPONENT(R"({"name": "a", "kind": "slider"})"), "unknown kind \"slider\""},
        BrokenPackage{COMPONENT(R"({"name": "a", "kind": "text", "rect": [1, 2, 3]})"), "\"rect\" must be"},
        BrokenPackage{COMPONENT(R"({"name": "a", "kind": "text", "rect": [0, 0, -1, 5]})"), "must not be negative"},
        BrokenPackage{COMPONENT(R"({"name": "a", "kind": "text"}, {"name": "a", "kind": "text"})"),
                      "two children named \"a\""},
        BrokenPackage{COMPONENT(R"({"name": "a", "kind": "text", "properties": {"group": "g"}})"),
                      "\"g\" is not a group here"},
        BrokenPackage{COMPONENT(R"({"name": "a", "kind": "text", "properties": {"group": "b"}}, )"
                                R"({"name": "b", "kind": "text"})"),
                      "\"b\" is not a group here"},
        BrokenPackage{COMPONENT(R"({"name": "a", "kind": "text", "properties": {"visible": 1}})"),
                      "property \"visible\" must be a boolean"},
        BrokenPackage{COMPONENT(R"({"name": "a", "kind": "progress", "properties": {"max": "lots"}})"),
                      "property \"max\" must be a number"},
        BrokenPackage{COMPONENT(R"({"name": "a", "kind": "text", "properties": {"list": [1]}})"),
                      "property \"list\" must be a string, number or boolean"},
        BrokenPackage{COMPONENT(R"({"name": "a", "kind": "component"})"), "names its \"component\""},
        BrokenPackage{COMPONENT(R"({"name": "a", "kind": "component", "properties": {"component": "X"}})"),
                      "no component \"X\" in the package"},
        BrokenPackage{COMPONENT(R"({"name": "a", "kind": "component", "properties": {"component": "C"}})"),
                      "component \"C\": contains itself"},
        BrokenPackage{TRANSITION(R"({"time": 2, "property": "x", "value": 1})"), "must lie within the duration"},
        BrokenPackage{TRANSITION(R"({"time": 0, "property": "rotation", "value": 1})"),
                      "unknown property \"rotation\""},
        BrokenPackage{TRANSITION(R"({"time": 0, "property": "x"})"), "\"value\" must be a number"},
        BrokenPackage{R"({"name": "P", "components": [{"name": "C", "transitions": [)"
                      R"({"name": "t", "duration": -1}]}]})",
                      "\"duration\" must not be negative"}));

#undef COMPONENT
#undef TRANSITION

// A direct self-reference is covered by the table above. Here A holds B and B holds A, so the
// check has to follow references through other components; otherwise building either one would
// never end.
TEST_F(UiTest, ComponentsNestedThroughOthersMayNotLoop) {
    EXPECT_FALSE(UIPackage::AddPackageFromJson(R"({"name": "P", "components": [
        {"name": "A", "children": [{"name": "b", "kind": "component", "properties": {"component": "B"}}]},
        {"name": "B", "children": [{"name": "a", "kind": "component", "properties": {"component": "A"}}]}]})"));
    EXPECT_TRUE(log.Contains(engine::LogType::Error, "contains itself"));
}

}  // namespace

// [SECTION] packages from bundles

namespace {

// A bundle of the entries (asset path, bytes), read back from a real archive.
std::shared_ptr<engine::AssetBundle> Bundle(const std::vector<std::pair<std::string, std::string>>& entries) {
    // The directory lives only as long as this function, so the archive is read completely into
    // memory before returning.
    TempDir dir;
    const std::string file = (dir.path() / "test.assetbundle").string();
    int error = 0;
    // ZIP_TRUNCATE drops whatever the file held, so the archive contains just the given entries.
    zip_t* archive = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    EXPECT_TRUE(archive);
    for (const auto& [name, bytes] : entries) {
        // The last argument 0 leaves the bytes owned by the caller. libzip reads them only when
        // the archive is closed, so they must stay alive until then; iterating by reference over
        // the caller's vector ensures that, where a copy per loop turn would not.
        zip_source_t* source = zip_source_buffer(archive, bytes.data(), bytes.size(), 0);
        // Gives the index of the new entry, or a negative number on failure; on success the
        // archive takes over the source.
        EXPECT_GE(zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8), 0);
    }
    // The file is written here, not by the adds, so reading it back has to come after this call.
    EXPECT_EQ(zip_close(archive), 0);
    std::ifstream in(file, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return engine::AssetBundle::LoadFromMemory(content.str());
}

// The readme entry comes first, so the package asset must be picked out by its .uipkg ending and
// not by position.
TEST_F(UiTest, AddPackageReadsTheBundlesUiPackageAsset) {
    auto bundle = Bundle({{"Assets/AssetsPackage/ui/readme.txt", "not a package"},
                          {"Assets/AssetsPackage/ui/Shop/Shop.uipkg", kPanel}});
    ASSERT_TRUE(bundle);
    auto package = UIPackage::AddPackage(bundle);
    ASSERT_TRUE(package);
    EXPECT_EQ(package->name(), "Shop");
    EXPECT_TRUE(UIPackage::CreateObject("Shop", "Main"));
    UIPackage::RemovePackage(package->id());
    EXPECT_FALSE(UIPackage::GetById("shop-1"));
}

// Covers the ways a bundle can fail before or during parsing; the last case shows that format
// errors surface through AddPackage too.
TEST_F(UiTest, AddPackageRefusesBundlesWithoutAGoodPackage) {
    struct Case {
        const char* what;
        std::shared_ptr<engine::AssetBundle> bundle;
        const char* error;
    };
    auto unloaded = Bundle({{"Assets/AssetsPackage/ui/A.uipkg", kPanel}});
    // Unloaded before the table is built: the pointer is still non-null, yet the bundle must be
    // refused with the same message as a null one.
    unloaded->Unload(true);
    const Case cases[] = {
        {"no bundle", nullptr, "UIPackage: no loaded bundle"},
        {"an unloaded bundle", unloaded, "UIPackage: no loaded bundle"},
        {"no package asset", Bundle({{"Assets/AssetsPackage/ui/readme.txt", "x"}}), "holds no .uipkg asset"},
        {"a broken package", Bundle({{"Assets/AssetsPackage/ui/A.uipkg", "{\"name\": 3}"}}),
         "\"name\" must be a string"},
    };
    for (const auto& c : cases) {
        // The first two cases expect the same text, so without clearing the second could pass on
        // the first one's message.
        log.Clear();
        EXPECT_FALSE(UIPackage::AddPackage(c.bundle)) << c.what;
        EXPECT_TRUE(log.Contains(engine::LogType::Error, c.error)) << c.what;
    }
}

}  // namespace
