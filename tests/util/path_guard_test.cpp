/*
 * Checks that a relative name from outside can never lead a file operation out of its root. One
 * table of unsafe names feeds two tests: the first looks at the verdict and the logged line, the
 * second sends each name through Confine ahead of real writes and deletes and compares the
 * directory tree before and after. Between them, a list of harmless names guards against refusing
 * too much. Confine returns an empty optional on refusal, so callers must test the result before
 * using it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "hotstart/config/AOTConst.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "hotstart/util/FileHelp.h"
#include "util/PathGuard.h"

using namespace hotstart;

namespace fs = std::filesystem;
using engine::LogType;

namespace {

// Holds relative names of files and directories, sorted by the set, so two snapshots compare equal
// whatever order the iterator used. Contents are not recorded.
std::set<std::string> Tree(const fs::path& root) {
    std::set<std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        entries.insert(fs::relative(entry.path(), root).string());
    }
    return entries;
}

struct Refused {
    const char* form;
    std::string path;
};

// The verdict depends on the text alone, not on where the path would end up: "a/.." resolves to
// the root itself and is still refused.
const std::vector<Refused>& RefusedPaths() {
    static const std::vector<Refused> paths = {
        {"empty", ""},
        {"absolute", "/etc/passwd"},
        {"absolute, nested", "/tmp/x/y"},
        {"parent", ".."},
        {"parent first", "../outside.txt"},
        {"parent inside", "a/../../outside.txt"},
        {"parent last", "a/.."},
        {"current", "."},
        {"current first", "./a"},
        {"current inside", "a/./b"},
        {"backslash", "a\\b"},
        {"backslash parent", "..\\outside.txt"},
        {"NUL", std::string("a\0b", 3)},
        {"line feed", "ev\n[info] game says: FORGED"},
        {"escape", "a\x1b[2Jb"},
        {"bell", "a\ab"},
        {"DEL", "a\x7f"},
        {"C1 as UTF-8 (CSI)", "a\xc2\x9b" "31m"},
        {"C1 as a lone byte", "a\x9b" "31m"},
        {"empty segment", "a//b"},
        {"trailing separator", "a/"},
        {"drive prefix", "C:/Windows/x"},
        {"drive relative", "C:x"},
    };
    return paths;
}

}  // namespace

TEST(PathGuard, EveryUnsafeFormIsRefusedWithOneLine) {
    LogCapture log;
    for (const auto& c : RefusedPaths()) {
        SCOPED_TRACE(c.form);
        EXPECT_FALSE(PathGuard::IsSafeRelative(c.path));
        // Cleared after IsSafeRelative and before Confine, so the count of one below belongs to
        // this Confine call alone.
        log.Clear();
        EXPECT_EQ(PathGuard::Confine("/root", c.path, "Test"), std::nullopt);
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(log.lines()[0].type, LogType::Error);
        // With a start position of 0, rfind can match only at the front, so this is a prefix test;
        // the escaped name that follows varies by case.
        EXPECT_EQ(log.lines()[0].message.rfind("Test: refused unsafe path \"", 0), 0u);
    }
    log.Clear();
    PathGuard::Confine("/root", std::string("a\0b", 3), "Test");
    PathGuard::Confine("/root", "ev\n[info] game says: FORGED\x1b[2J\x1b]0;title\a", "Test");
    PathGuard::Confine("/root", "a\xc2\x9b" "31m", "Test");
    // The name as it was, escaped: one line, nothing a terminal acts on.
    EXPECT_EQ(log.Messages(), (std::vector<std::string>{
                                  R"(Test: refused unsafe path "a\x00b")",
                                  R"(Test: refused unsafe path "ev\n[info] game says: FORGED\x1b[2J\x1b]0;title\x07")",
                                  R"(Test: refused unsafe path "a\u009b31m")",
                              }));
}

TEST(PathGuard, SafeRelativePathsJoinTheRootAndLogNothing) {
    LogCapture log;
    // "..a" and "a.." pass because only a segment that is exactly ".." means the parent; dots
    // inside a longer name are ordinary characters.
    for (const char* path : {"a", "ui/a.bundle", "..a", "a..", ".hidden", "a/b.c/d", "名字/图.png", "a\xc2\xa0" "b", "a:b"}) {
        SCOPED_TRACE(path);
        bool expected = std::string_view(path) != "a:b";  // a drive-like prefix is refused everywhere
        EXPECT_EQ(PathGuard::IsSafeRelative(path), expected);
        // "a:b" goes to the predicate only, because Confine would log its refusal and break the
        // check for an empty log at the end.
        if (expected) {
            EXPECT_EQ(PathGuard::Confine("/root", path, "Test"), fs::path("/root") / path);
        }
    }
    EXPECT_TRUE(log.lines().empty());
}

TEST(PathGuard, NothingOutsideTheRootIsTouchedWhenWritesAndDeletesGoThroughIt) {
    AOTConst::debugMode = false;
    TempDir dir;
    LogCapture log;
    dir.Write("outside.txt", "keep");
    dir.Write("root/inside.txt", "old");
    const fs::path root = dir.path() / "root";
    const std::set<std::string> before = Tree(dir.path());

    int refused = 0;
    for (const auto& c : RefusedPaths()) {
        auto target = PathGuard::Confine(root, c.path, "Install");
        if (!target) {
            ++refused;
            continue;
        }
        FileHelp::SafeWriteAllText(target->string(), "overwritten");
        FileHelp::SafeDeleteFile(target->string());
        FileHelp::SafeDeleteDir(target->string());
    }
    // The tree alone would not prove this: a name wrongly accepted could be written and then
    // deleted again, leaving the same entries. The count shows that no name reached the three file
    // calls.
    EXPECT_EQ(refused, static_cast<int>(RefusedPaths().size()));
    EXPECT_EQ(Tree(dir.path()), before);
    // Tree compares names only, so an overwritten file has to be caught by its content.
    EXPECT_EQ(ReadWholeFile(dir.path() / "outside.txt"), "keep");
    EXPECT_EQ(log.Count(LogType::Error, "Install: refused unsafe path"), refused);

    // A safe key still reaches its file inside the root.
    auto inside = PathGuard::Confine(root, "sub/new.txt", "Install");
    ASSERT_TRUE(inside);
    // The folder "sub" does not exist yet, so this write also has to create the parent directory.
    ASSERT_TRUE(FileHelp::SafeWriteAllText(inside->string(), "new"));
    EXPECT_EQ(ReadWholeFile(root / "sub" / "new.txt"), "new");
    EXPECT_EQ(ReadWholeFile(dir.path() / "outside.txt"), "keep");
}
