// Atomic file writes shared by the subcommands: the mode, the refusal of an
// existing file, and no temporary left behind.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "support/temp_dir.h"
#include "tools/tool_files.h"
#include "tools/tool_test_support.h"

using namespace hotstart;

namespace fs = std::filesystem;
using hotstart::tool::Existing;
using hotstart::tool::WriteFileAtomically;

namespace {

TEST(WriteFileAtomically, ReplacesOrRefusesAndLeavesNoTemporary) {
    TempDir dir;
    fs::path file = dir.path() / "res_version.bytes";
    // With 077 in force, a file merely created with 0644 would end up 0600, so the 0644 below
    // shows that the mode is set regardless. The umask belongs to the whole process, so it is put
    // back straight after the write.
    mode_t old = ::umask(077);
    WriteFileAtomically(file, "6");
    ::umask(old);
    EXPECT_EQ(ModeOf(file), 0644u) << "the umask does not apply";
    WriteFileAtomically(file, "7", 0600);
    EXPECT_EQ(ReadWholeFile(file), "7");
    EXPECT_EQ(ModeOf(file), 0600u);

    try {
        WriteFileAtomically(file, "8", 0600, Existing::Refuse);
        // Reached only when the write returns normally; the refusal has to arrive as a
        // system_error carrying EEXIST.
        ADD_FAILURE() << "replaced an existing file";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), EEXIST);
    }
    EXPECT_EQ(ReadWholeFile(file), "7");
    WriteFileAtomically(dir.path() / "new.key", "k", 0600, Existing::Refuse);
    EXPECT_EQ(ReadWholeFile(dir.path() / "new.key"), "k");

    EXPECT_THROW(WriteFileAtomically(dir.path() / "missing/folder/file", "x"), std::system_error);
    // Comparing the whole tree exposes a leftover temporary from the replacing, refused and failed
    // writes alike.
    EXPECT_EQ(FilesBelow(dir.path()), (std::map<std::string, std::string>{{"res_version.bytes", "7"}, {"new.key", "k"}}));
}

TEST(WriteFileAtomically, ReplacesALinkInsteadOfWritingThroughIt) {
    TempDir dir;
    WriteFile(dir.path() / "elsewhere.txt", "kept");
    fs::create_symlink(dir.path() / "elsewhere.txt", dir.path() / "port");
    // The link itself gives way to a regular file. Opening the path for writing would follow the
    // link and overwrite elsewhere.txt.
    WriteFileAtomically(dir.path() / "port", "8080\n");
    EXPECT_FALSE(fs::is_symlink(dir.path() / "port"));
    EXPECT_EQ(ReadWholeFile(dir.path() / "port"), "8080\n");
    EXPECT_EQ(ReadWholeFile(dir.path() / "elsewhere.txt"), "kept");
}

}  // namespace
