// The one durable write: a temporary beside the target, flushed, renamed,
// the folder flushed; what it refuses and what it replaces.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <system_error>

#include "support/temp_dir.h"
#include "util/DurableFile.h"

using namespace hotstart;

namespace fs = std::filesystem;

namespace {

// The order of directory_iterator is unspecified, so the names are sorted to compare with literal
// lists. Dot files are included, which is how a temporary left behind would show up.
std::vector<std::string> Names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Reads the mode of the entry itself, without following a link. The mask drops the file type bits,
// and the zeroed struct makes a path that does not exist come out as 0.
mode_t ModeOf(const fs::path& path) {
    struct stat info {};
    ::lstat(path.c_str(), &info);
    return info.st_mode & 07777;
}

TEST(DurableFile, WritesReplacesOrRefusesWithTheModeAsked) {
    TempDir dir;
    fs::path file = dir.path() / "res_version.bytes";
    // With this umask a file created with 0644 would end up as 0600, so the mode check below tells
    // whether the mode was set explicitly. The umask belongs to the whole process and is put back
    // straight after the write.
    mode_t old = ::umask(077);
    DurableFile::Write(file, "6");
    ::umask(old);
    EXPECT_EQ(ReadWholeFile(file), "6");
    EXPECT_EQ(ModeOf(file), 0644u) << "the umask does not apply";
    DurableFile::Write(file, "7", 0600);
    EXPECT_EQ(ReadWholeFile(file), "7");
    // The replacement takes the mode asked for, not the 0644 of the file it replaced.
    EXPECT_EQ(ModeOf(file), 0600u);
    try {
        DurableFile::Write(file, "8", 0600, DurableFile::Existing::Refuse);
        ADD_FAILURE() << "replaced an existing file";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), EEXIST);
    }
    EXPECT_EQ(ReadWholeFile(file), "7");
    // A single name shows that neither the two writes nor the refused one left a temporary.
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"res_version.bytes"});
}

TEST(DurableFile, AnyValidNameIsWritableBecauseTheTemporaryNameIsShort) {
    TempDir dir;
    // 255 bytes is the usual Linux limit for one name. A temporary named by adding a suffix to the
    // target's name would pass it.
    for (std::size_t length : {250u, 255u}) {
        SCOPED_TRACE(length);
        fs::path file = dir.path() / std::string(length, 'n');
        DurableFile::Write(file, "long");
        EXPECT_EQ(ReadWholeFile(file), "long");
    }
}

TEST(DurableFile, ADroppedFileLeavesNoTemporaryAndTheTargetAsItWas) {
    TempDir dir;
    fs::path file = dir.Write("kept.txt", "old");
    {
        // The block ends this object's life without a commit, so its destructor has to remove the
        // temporary.
        DurableFile open(file);
        ASSERT_EQ(::write(open.fd(), "new", 3), 3);
        EXPECT_TRUE(DurableFile::IsTemporaryName(fs::path(open.temporaryPath()).filename().string()));
        EXPECT_EQ(Names(dir.path()).size(), 2u);
    }
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"kept.txt"});
    EXPECT_EQ(ReadWholeFile(file), "old");
}

TEST(DurableFile, RefusesTargetsThatAreNotRegularFiles) {
    TempDir dir;
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
    };
    // The lambdas return void because ASSERT_EQ needs that. A failed assertion leaves the lambda,
    // not the test.
    const std::vector<Case> cases = {
        {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        {"folder", [](const fs::path& p) { fs::create_directory(p); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path target = dir.path() / c.name;
        c.make(target);
        try {
            DurableFile::Write(target, "x");
            ADD_FAILURE() << "wrote over a special file";
        } catch (const std::system_error& error) {
            EXPECT_NE(std::string(error.what()).find("not a regular file"), std::string::npos) << error.what();
        }
        auto status = fs::symlink_status(target);
        EXPECT_FALSE(fs::is_regular_file(status)) << "the special file was replaced";
    }
    EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"fifo", "folder"}));
}

TEST(DurableFile, LinksAndHardLinksAreReplacedNotWrittenThrough) {
    TempDir dir;
    fs::path elsewhere = dir.Write("elsewhere.txt", "kept");
    fs::create_symlink(elsewhere, dir.path() / "link");
    fs::create_hard_link(elsewhere, dir.path() / "hard");
    // "hard" shares its inode with elsewhere.txt, so writing in place would change both. A rename
    // swaps just the folder entry.
    DurableFile::Write(dir.path() / "link", "via link");
    DurableFile::Write(dir.path() / "hard", "via hard link");
    EXPECT_FALSE(fs::is_symlink(dir.path() / "link"));
    EXPECT_EQ(ReadWholeFile(dir.path() / "link"), "via link");
    EXPECT_EQ(ReadWholeFile(dir.path() / "hard"), "via hard link");
    EXPECT_EQ(ReadWholeFile(elsewhere), "kept");
}

TEST(DurableFile, TemporaryNamesAreRecognisedExactly) {
    struct Case {
        const char* name;
        bool temporary;
    };
    // Exactly six characters must follow ".tmp-": a1B2c3 fits, while abcde has five and abcdefg
    // seven. The prefix has to open the name.
    const std::vector<Case> cases = {
        {".tmp-a1B2c3", true}, {".tmp-abcde", false}, {".tmp-abcdefg", false},
        {"tmp-abcdef", false}, {"a.tmp-abcdef", false}, {"diffJson.json", false},
    };
    for (const auto& c : cases) EXPECT_EQ(DurableFile::IsTemporaryName(c.name), c.temporary) << c.name;
}

}  // namespace
