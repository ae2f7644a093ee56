// The commit's roll forward on a real data folder: a folder the bundle root
// lacks moves from staging whole when it holds the journal's files and
// nothing else; anything else takes the renames one by one.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "hotstart/engine/application.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "update/UpdateTransaction.h"
#include "util/Digest.h"

using namespace hotstart;
using namespace hotstart::update_internal;
namespace fs = std::filesystem;

namespace {

// The inode of the entry itself, or 0 when there is none.
ino_t InodeOf(const fs::path& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

class UpdateTransactionCommit : public ::testing::Test {
protected:
    void SetUp() override { engine::Application::set_persistentDataPath(data.string()); }

    // Written into staging, and a file of the plan.
    void Stage(const std::string& path, const std::string& bytes) {
        WriteAt(data / StagedRelative(path), bytes);
        plan.staged.push_back({.path = path, .length = std::int64_t(bytes.size()), .md5 = Digest::Md5Hex(bytes)});
    }
    static void WriteAt(const fs::path& path, const std::string& bytes) {
        fs::create_directories(path.parent_path());
        std::FILE* file = std::fopen(path.c_str(), "wb");
        ASSERT_TRUE(file) << path;
        std::fwrite(bytes.data(), 1, bytes.size(), file);
        std::fclose(file);
    }

    TempDir temp;
    const fs::path data = temp.path() / "data";
    const fs::path root = data / "AssetBundles";
    const fs::path outside = temp.path() / "outside";
    CommitPlan plan{.version = 9};
};

// What the bundle root holds after the commit, for each way staging and the
// bundle root can be found: which folder, if any, is the staged folder
// itself (the same inode), and that no stray entry of staging and nothing
// outside the data folder is touched.
TEST_F(UpdateTransactionCommit, ANewFolderMovesWholeOnlyWithTheJournalsFilesAlone) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        const char* movedWhole;  // relative to the bundle root; null: none
    };
    const Case cases[] = {
        {"no folder of it in the bundle root", [] {}, "new"},
        {"its top folder there already", [this] { fs::create_directories(root / "new"); }, "new/a"},
        {"a stray file of an earlier plan in it",
         [this] { WriteAt(data / StagedRelative("new/a/stray.bin"), "stray"); }, nullptr},
        {"a link in it", [this] {
             WriteAt(outside / "secret", "secret");
             fs::create_symlink(outside / "secret", data / StagedRelative("new/link.bin"));
         }, nullptr},
        {"a link where the folder belongs", [this] {
             fs::create_directories(root);
             fs::create_directories(outside / "elsewhere");
             fs::create_directory_symlink(outside / "elsewhere", root / "new");
         }, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(data);
        fs::remove_all(outside);
        plan.staged.clear();
        WriteAt(root / "old/kept.bin", "kept");
        Stage("new/a/one.bin", "one");
        Stage("old/two.bin", "two");
        Stage("new/a/b/three.bin", "three");
        Stage("diffJson.json", "{}");
        Stage("res_version.bytes", "9");
        c.arrange();
        const std::string folders[] = {"new", "new/a"};
        std::map<std::string, ino_t> staged;
        for (const auto& folder : folders) staged[folder] = InodeOf(data / StagedRelative(folder));
        const ino_t oldFolder = InodeOf(root / "old");

        LogCapture log;
        ASSERT_EQ(CommitUpdate(plan), std::nullopt);

        for (const auto& [path, bytes] : {std::pair{"new/a/one.bin", "one"}, {"old/two.bin", "two"},
                                          {"new/a/b/three.bin", "three"}, {"old/kept.bin", "kept"},
                                          {"res_version.bytes", "9"}}) {
            EXPECT_EQ(ReadWholeFile(root / path), bytes) << path;
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(root / path))) << path;
        }
        for (const auto& folder : folders) {
            const bool moved = c.movedWhole && (folder + "/").starts_with(c.movedWhole + std::string("/"));
            EXPECT_NE(staged[folder], 0u);
            EXPECT_EQ(InodeOf(root / folder) == staged[folder], moved) << folder << " is the staged folder";
        }
        EXPECT_EQ(InodeOf(root / "old"), oldFolder) << "a folder in place is kept";
        EXPECT_FALSE(fs::exists(fs::symlink_status(root / "new/a/stray.bin")));
        EXPECT_FALSE(fs::exists(fs::symlink_status(root / "new/link.bin")));
        EXPECT_FALSE(fs::is_symlink(root / "new"));
        if (fs::exists(outside / "elsewhere")) EXPECT_TRUE(fs::is_empty(outside / "elsewhere"));
        if (fs::exists(outside / "secret")) EXPECT_EQ(ReadWholeFile(outside / "secret"), "secret");
        EXPECT_FALSE(fs::exists(data / kJournalName));
        EXPECT_FALSE(fs::exists(StagingFolder()));
    }
}

// A file of the journal that its staged folder lacks is never taken for
// moved with it: the roll forward finds it neither staged nor stored.
TEST_F(UpdateTransactionCommit, AJournalFileMissingFromANewFolderFailsTheCommit) {
    Stage("new/one.bin", "one");
    Stage("new/gone.bin", "gone");
    plan.staged.back().flushed = true;  // the download flushed it: the commit does not open it
    fs::remove(data / StagedRelative("new/gone.bin"));
    LogCapture log;
    const auto failure = CommitUpdate(plan);
    ASSERT_TRUE(failure);
    EXPECT_NE(failure->find("new/gone.bin is neither staged nor stored"), std::string::npos) << *failure;
    EXPECT_TRUE(fs::exists(data / kJournalName)) << "the commit is not forgotten";
}

}  // namespace
