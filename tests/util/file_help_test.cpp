/*
 * Exercises the file helpers on real files in a temporary folder, and the pattern and path
 * functions on plain strings. The fixture gives a test its own folder and log capture, so most
 * tests check the returned value, the disk and the logged lines together. Refusals such as an
 * empty path or a missing source stay silent, while a failed operation logs one error line that
 * starts with its own name. Loops over failures clear the log before each case, so the line count
 * belongs to that case alone. The folder checks, DeleteDirectory and Recursive throw instead of
 * logging.
 */
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>

#include "hotstart/config/AOTConst.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "util/DurableFile.h"
#include "hotstart/util/FileHelp.h"

using namespace hotstart;

namespace fs = std::filesystem;
using engine::LogType;

namespace {

// fs::permissions replaces the whole mode by default, so this leaves 0440 and takes away the
// owner's write bit.
void MakeReadOnly(const fs::path& path) { fs::permissions(path, fs::perms::owner_read | fs::perms::group_read); }

// Looks at the mode bit instead of trying a write, because a privileged process could write to the
// file whatever its mode says.
bool OwnerMayWrite(const fs::path& path) {
    return (fs::status(path).permissions() & fs::perms::owner_write) != fs::perms::none;
}

// Makes one file impossible to remove or replace for the test's duration
// with the immutable flag (needs the privilege to set it). Undone on exit.
class Undeletable {
public:
    // path_ is initialised before the body runs, and SetImmutable needs it to open the file. A
    // failure does not throw: it leaves active_ false, and the test can then skip.
    explicit Undeletable(fs::path path) : path_(std::move(path)) { active_ = SetImmutable(true); }
    ~Undeletable() {
        // The flag has to come off before the temporary folder is removed, since even a privileged
        // process cannot unlink an immutable file. A guard local to the test body is destroyed
        // before the fixture's members, which gives that order.
        if (active_) SetImmutable(false);
    }
    bool active() const { return active_; }

private:
    bool SetImmutable(bool on) {
        // Read access is enough for the flag calls, and it is all an immutable file grants, so the
        // same open serves for setting and clearing. O_NONBLOCK keeps the open from waiting if the
        // path is a FIFO.
        int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK);
        if (fd < 0) return false;
        int flags = 0;
        // The current flags are read first so that changing one bit keeps the others. A file
        // system without these flags fails here and the function returns false.
        bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (done) {
            flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
            // Changing the immutable bit needs a privilege, so an ordinary user usually fails at
            // this call, not at the one before.
            done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        ::close(fd);
        return done;
    }

    fs::path path_;
    bool active_ = false;
};

class FileHelpTest : public ::testing::Test {
protected:
    // debugMode is static, so a value left by another test in the same process would otherwise
    // carry over.
    void SetUp() override { AOTConst::debugMode = false; }
    // Builds the path as text and creates nothing, so it also serves for targets that must not
    // exist yet.
    std::string Path(const std::string& relative) const { return (dir.path() / relative).string(); }
    // Checks the direct entries of one folder and does not descend. Callers therefore pass the
    // folder that holds the target, since the temporary is made beside it.
    std::vector<std::string> LeftoverTemporaries(const fs::path& folder) const {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(folder)) {
            if (DurableFile::IsTemporaryName(entry.path().filename().string())) {
                found.push_back(entry.path().filename().string());
            }
        }
        return found;
    }

    // GoogleTest builds a new fixture object for each test, so neither files nor captured lines
    // pass from one test to the next.
    TempDir dir;
    LogCapture log;
};

}  // namespace

// [SECTION] writing

TEST_F(FileHelpTest, WritesCreateMissingFoldersAndHoldExactlyTheData) {
    // Zero, 0xFF, line feed and carriage return would expose a write that stops at a null byte,
    // checks for valid text or translates line ends.
    const std::vector<std::uint8_t> bytes = {0x00, 0xFF, 0x0A, 0x0D, 0x41};
    ASSERT_TRUE(FileHelp::SafeWriteAllBytes(Path("a/b/bytes.bin"), bytes));
    ASSERT_TRUE(FileHelp::SafeWriteAllText(Path("c/d/text.txt"), "名字\r\nline"));
    ASSERT_TRUE(FileHelp::SafeWriteAllLines(Path("e/lines.txt"), {"one", "", "three"}));

    // The length 5 is needed because the literal starts with a zero byte; without it the string
    // would be empty.
    EXPECT_EQ(ReadWholeFile(Path("a/b/bytes.bin")), std::string("\x00\xFF\x0A\x0D\x41", 5));
    EXPECT_EQ(ReadWholeFile(Path("c/d/text.txt")), "名字\r\nline");  // no byte-order mark
    // Every line gets a line feed, the last one too. The empty second line becomes a bare line
    // feed, so three lines give three line ends.
    EXPECT_EQ(ReadWholeFile(Path("e/lines.txt")), "one\n\nthree\n");
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(FileHelpTest, EveryWriteReplacesAReadOnlyTargetAndLeavesItWritable) {
    dir.Write("source.txt", "copied");
    struct Case {
        const char* name;
        std::function<bool(const std::string&)> write;
        std::string expected;
    };
    // The copy case captures this to reach Path. That holds because the cases run inside the test
    // body, while the fixture is alive.
    const std::vector<Case> cases = {
        {"SafeWriteAllBytes", [](const std::string& p) { return FileHelp::SafeWriteAllBytes(p, std::vector<std::uint8_t>{'n', 'e', 'w'}); }, "new"},
        {"SafeWriteAllLines", [](const std::string& p) { return FileHelp::SafeWriteAllLines(p, {"x", "y"}); }, "x\ny\n"},
        {"SafeWriteAllText", [](const std::string& p) { return FileHelp::SafeWriteAllText(p, "text"); }, "text"},
        {"SafeCopyFile", [this](const std::string& p) { return FileHelp::SafeCopyFile(Path("source.txt"), p); }, "copied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The old content is longer than any of the new ones, so a write over it without
        // truncation would leave a tail and fail the comparison.
        fs::path target = dir.Write(std::string("ro/") + c.name, "old content that is longer");
        MakeReadOnly(target);
        ASSERT_TRUE(c.write(target.string()));
        EXPECT_EQ(ReadWholeFile(target), c.expected);
        // The target was 0440 before the call. The write bit must be back afterwards, so that
        // later writers find an ordinary file.
        EXPECT_TRUE(OwnerMayWrite(target));
        EXPECT_TRUE(LeftoverTemporaries(target.parent_path()).empty());
    }
    EXPECT_TRUE(log.lines().empty());
}

namespace {

// The four writes share one shape: each a call that writes `path`.
struct WriteCase {
    const char* name;
    std::function<bool(const std::string&)> write;
    std::string expected;
};

// Source must hold "copied", because the copy case expects that text. The lambda captures the path
// by value: callers pass a temporary string inside the range of a for loop, which may be gone by
// the time the loop body runs the lambda.
std::vector<WriteCase> EveryWrite(const std::string& source) {
    return {
        {"SafeWriteAllBytes", [](const std::string& p) { return FileHelp::SafeWriteAllBytes(p, std::vector<std::uint8_t>{'b'}); }, "b"},
        {"SafeWriteAllLines", [](const std::string& p) { return FileHelp::SafeWriteAllLines(p, {"l"}); }, "l\n"},
        {"SafeWriteAllText", [](const std::string& p) { return FileHelp::SafeWriteAllText(p, "t"); }, "t"},
        {"SafeCopyFile", [source](const std::string& p) { return FileHelp::SafeCopyFile(source, p); }, "copied"},
    };
}

}  // namespace

// 250 bytes is a valid name but leaves just five up to the usual limit of 255. A temporary built
// from the target's name plus a longer suffix would fail here.
TEST_F(FileHelpTest, EveryWriteTakesANameOfTwoHundredAndFiftyCharacters) {
    fs::path source = dir.Write("source.txt", "copied");
    for (const auto& c : EveryWrite(source.string())) {
        SCOPED_TRACE(c.name);
        // Pads the case's own name to 250 characters, so the four targets stay distinct.
        // SafeCopyFile has 12 characters and gets 238 more.
        std::string name = std::string(c.name) + std::string(250 - std::strlen(c.name), 'n');
        ASSERT_EQ(name.size(), 250u);
        ASSERT_TRUE(c.write(Path(name)));
        EXPECT_EQ(ReadWholeFile(Path(name)), c.expected);
    }
    EXPECT_TRUE(log.lines().empty());
    EXPECT_TRUE(LeftoverTemporaries(dir.path()).empty());
}

TEST_F(FileHelpTest, EveryWriteRefusesAFifoWithItsFailureLine) {
    fs::path source = dir.Write("source.txt", "copied");
    for (const auto& c : EveryWrite(source.string())) {
        SCOPED_TRACE(c.name);
        const std::string fifo = Path(std::string(c.name) + ".fifo");
        // Opening a FIFO for writing normally blocks until a reader appears. The refusal therefore
        // has to come from checking the file type, or the test would hang.
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        log.Clear();
        EXPECT_FALSE(c.write(fifo));
        // The copy's message names both paths and puts a comma before "with err", while the other
        // three share one form with a single path.
        const std::string expected = std::string(c.name) == "SafeCopyFile"
            ? "SafeCopyFile failed! formFile = " + source.string() + ", toFile = " + fifo + ", with err = not a regular file"
            : std::string(c.name) + " failed! path = " + fifo + " with err = not a regular file";
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(log.lines()[0].type, LogType::Error);
        // rfind with position 0 can match just at the start, so a result of 0 means the message
        // begins with the expected text. Whatever follows the prefix is left open. The same idiom
        // checks messages in the tests below.
        EXPECT_EQ(log.lines()[0].message.rfind(expected, 0), 0u) << log.lines()[0].message;
        EXPECT_TRUE(fs::is_fifo(fs::symlink_status(fifo))) << "the FIFO was replaced";
    }
    EXPECT_TRUE(LeftoverTemporaries(dir.path()).empty());
}

TEST_F(FileHelpTest, AHardLinkedTargetIsReplacedNotWrittenThrough) {
    fs::path original = dir.Write("original.txt", "old");
    // Both names now refer to one inode. Writing in place through the second would change the
    // first as well, whereas a rename gives the second name an inode of its own.
    fs::create_hard_link(original, Path("second-name.txt"));
    ASSERT_TRUE(FileHelp::SafeWriteAllText(Path("second-name.txt"), "new"));
    EXPECT_EQ(ReadWholeFile(Path("second-name.txt")), "new");
    EXPECT_EQ(ReadWholeFile(original), "old");
}

TEST_F(FileHelpTest, CopyCreatesTheDestinationFolderAndCopiesLargeFilesWhole) {
    // 716800 bytes is meant to take more than one read, and pseudo-random content makes a lost,
    // repeated or swapped chunk visible. The fixed seed keeps the bytes the same on each run.
    std::string content(700 * 1024, '\0');
    std::mt19937 random(7);
    for (auto& c : content) c = static_cast<char>(random());
    fs::path source = dir.Write("big.bin", content);
    ASSERT_TRUE(FileHelp::SafeCopyFile(source.string(), Path("deep/er/copy.bin")));
    EXPECT_EQ(ReadWholeFile(Path("deep/er/copy.bin")), content);
    EXPECT_EQ(ReadWholeFile(source), content);
}

TEST_F(FileHelpTest, RenameMovesAReadOnlySourceButNeverReplacesADestination) {
    fs::path source = dir.Write("from.txt", "moving");
    // A rename needs write permission on the folder, not on the file, so a read-only source must
    // still move.
    MakeReadOnly(source);
    ASSERT_TRUE(FileHelp::SafeRenameFile(source.string(), Path("to.txt")));
    EXPECT_FALSE(fs::exists(source));
    EXPECT_EQ(ReadWholeFile(Path("to.txt")), "moving");

    dir.Write("second.txt", "second");
    // A plain POSIX rename would silently replace to.txt. The helper has to refuse instead, and
    // both files must keep their content.
    EXPECT_FALSE(FileHelp::SafeRenameFile(Path("second.txt"), Path("to.txt")));
    EXPECT_EQ(ReadWholeFile(Path("to.txt")), "moving");
    EXPECT_EQ(ReadWholeFile(Path("second.txt")), "second");
    ASSERT_EQ(log.lines().size(), 1u);
    // Renames and deletions write "with err: " where writes, copies, reads and clears write "with
    // err = ". The prefixes are compared character by character, so the two forms must stay apart.
    EXPECT_EQ(log.lines()[0].message.rfind("SafeRenameFile failed! path = " + Path("second.txt") + " with err: ", 0), 0u);

    // The destination's folder is not created.
    EXPECT_FALSE(FileHelp::SafeRenameFile(Path("second.txt"), Path("missing/to.txt")));
    // The writes and the copy do create a missing folder; the rename fails instead and leaves the
    // source in place.
    EXPECT_TRUE(fs::exists(Path("second.txt")));
    EXPECT_FALSE(fs::exists(Path("missing")));
}

// [SECTION] refusals and failures

TEST_F(FileHelpTest, RefusalsReturnTheNeutralResultAndLogNothing) {
    // The parent folders are missing too, so a helper that creates folders before checking its
    // source would leave a trace.
    const std::string missing = Path("no/such/file.txt");
    struct Case {
        const char* name;
        // Returns true when the call gave the result expected for a refusal, whatever its type, so
        // one loop can serve booleans and optionals alike.
        std::function<bool()> givesNeutralResult;
    };
    // What counts as neutral differs. Writes and copies return false and reads return an empty
    // optional, but deleting something absent returns true because nothing is left to do. Renaming
    // is split: an empty source gives false, a missing one true.
    const std::vector<Case> cases = {
        {"write bytes, empty path", [] { return !FileHelp::SafeWriteAllBytes("", std::vector<std::uint8_t>{1}); }},
        {"write lines, empty path", [] { return !FileHelp::SafeWriteAllLines("", {"a"}); }},
        {"write text, empty path", [] { return !FileHelp::SafeWriteAllText("", "a"); }},
        {"copy, empty source", [&] { return !FileHelp::SafeCopyFile("", Path("copy.txt")); }},
        {"copy, missing source", [&] { return !FileHelp::SafeCopyFile(missing, Path("copy.txt")); }},
        {"rename, empty source", [&] { return !FileHelp::SafeRenameFile("", Path("renamed.txt")); }},
        {"rename, missing source", [&] { return FileHelp::SafeRenameFile(missing, Path("renamed.txt")); }},
        {"read bytes, empty path", [] { return !FileHelp::SafeReadAllBytes(""); }},
        {"read bytes, missing", [&] { return !FileHelp::SafeReadAllBytes(missing); }},
        {"read lines, missing", [&] { return !FileHelp::SafeReadAllLines(missing); }},
        {"read text, empty path", [] { return !FileHelp::SafeReadAllText(""); }},
        {"read text, missing", [&] { return !FileHelp::SafeReadAllText(missing); }},
        {"read text, a folder", [&] { return !FileHelp::SafeReadAllText(dir.str()); }},
        {"delete file, empty path", [] { return FileHelp::SafeDeleteFile(""); }},
        {"delete file, missing", [&] { return FileHelp::SafeDeleteFile(missing); }},
        {"delete folder, empty path", [] { return FileHelp::SafeDeleteDir(""); }},
        {"delete folder, missing", [&] { return FileHelp::SafeDeleteDir(Path("no/such")); }},
        {"clear folder, empty path", [] { return FileHelp::SafeClearDir(""); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(c.givesNeutralResult());
    }
    // Checked once after the loop, since a line from any case is already a failure.
    EXPECT_TRUE(log.lines().empty());
    // Nothing was created by the refused copies and renames.
    EXPECT_FALSE(fs::exists(Path("copy.txt")));
    EXPECT_FALSE(fs::exists(Path("renamed.txt")));
}

TEST_F(FileHelpTest, FailuresLogOneLineWithTheOperationsOwnMessage) {
    fs::create_directories(Path("folder"));
    // The copy needs a real source here: a missing one would be refused silently, and no line
    // would be logged.
    fs::path source = dir.Write("source.txt", "s");
    dir.Write("plain.txt", "p");
    struct Case {
        const char* name;
        std::function<bool()> failsWithNeutralResult;
        std::string expectedStart;
    };
    const std::string folder = Path("folder");
    // The lambdas capture folder and source by reference, which holds because they run before this
    // test body ends.
    const std::vector<Case> cases = {
        {"write bytes onto a folder", [&] { return !FileHelp::SafeWriteAllBytes(folder, std::vector<std::uint8_t>{1}); },
         "SafeWriteAllBytes failed! path = " + folder + " with err = "},
        {"write lines onto a folder", [&] { return !FileHelp::SafeWriteAllLines(folder, {"a"}); },
         "SafeWriteAllLines failed! path = " + folder + " with err = "},
        {"write text onto a folder", [&] { return !FileHelp::SafeWriteAllText(folder, "a"); },
         "SafeWriteAllText failed! path = " + folder + " with err = "},
        {"copy onto a folder", [&] { return !FileHelp::SafeCopyFile(source.string(), folder); },
         "SafeCopyFile failed! formFile = " + source.string() + ", toFile = " + folder + ", with err = "},
        {"clear a path that is a file", [&] { return !FileHelp::SafeClearDir(Path("plain.txt")); },
         "SafeClearDir failed! path = " + Path("plain.txt") + " with err = "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the lines of earlier cases would add up and the count of one below would
        // fail from the second case on.
        log.Clear();
        EXPECT_TRUE(c.failsWithNeutralResult());
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(log.lines()[0].type, LogType::Error);
        const std::string& message = log.lines()[0].message;
        EXPECT_EQ(message.rfind(c.expectedStart, 0), 0u) << message;
        // Strictly longer than the prefix means that some error text follows "with err = "; a
        // message that stops there would pass the prefix check alone.
        EXPECT_GT(message.size(), c.expectedStart.size()) << "the failure's own text is missing";
    }
    // The targets lie directly in the temporary folder, so a temporary made beside them would be
    // found by this one listing.
    EXPECT_TRUE(LeftoverTemporaries(dir.path()).empty());
    EXPECT_TRUE(fs::is_directory(folder));
}

TEST_F(FileHelpTest, DeletionFailuresLogTheirMessages) {
    fs::path locked = dir.Write("locked/file.txt", "keep");
    // The guard comes after the file is written, because an immutable file takes no more writes.
    Undeletable guard(locked);
    // Setting the flag fails for ordinary users and on file systems without it. Skipping avoids
    // reporting that as a failure of the helpers.
    if (!guard.active()) GTEST_SKIP() << "no privilege to set the immutable flag";
    struct Case {
        const char* name;
        std::function<bool()> call;
        std::string expectedStart;
    };
    // All four cases act on the same locked file, so each one relies on the earlier ones having
    // left it in place. The two folder cases fail because of the file they contain, and the last
    // because a rename cannot replace an immutable target.
    const std::vector<Case> cases = {
        {"delete file", [&] { return FileHelp::SafeDeleteFile(locked.string()); },
         "SafeDeleteFile failed! path = " + locked.string() + " with err: "},
        {"delete folder", [&] { return FileHelp::SafeDeleteDir(Path("locked")); },
         "SafeDeleteDir failed! path = " + Path("locked") + " with err: "},
        {"clear folder", [&] { return FileHelp::SafeClearDir(Path("locked")); },
         "SafeClearDir failed! path = " + Path("locked") + " with err = "},
        {"write over it", [&] { return FileHelp::SafeWriteAllText(locked.string(), "new"); },
         "SafeWriteAllText failed! path = " + locked.string() + " with err = "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.Clear();
        EXPECT_FALSE(c.call());
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(log.lines()[0].message.rfind(c.expectedStart, 0), 0u) << log.lines()[0].message;
    }
    EXPECT_EQ(ReadWholeFile(locked), "keep");
    // The failed write could create its temporary, since the folder itself is not immutable, so it
    // also has to remove it again.
    EXPECT_TRUE(LeftoverTemporaries(locked.parent_path()).empty());
}

TEST_F(FileHelpTest, ReadFailuresLogTheirMessages) {
    // A regular file whose read fails: the process's own memory at address 0.
    fs::create_symlink("/proc/self/mem", Path("unreadable"));
    // The link can be created even if its target does not exist. is_regular_file follows the link,
    // so a system without that entry gives false and the test skips.
    if (!fs::is_regular_file(Path("unreadable"))) GTEST_SKIP() << "no /proc/self/mem";
    const std::string path = Path("unreadable");
    struct Case {
        const char* name;
        std::function<bool()> failsWithNull;
    };
    const std::vector<Case> cases = {
        {"SafeReadAllBytes", [&] { return !FileHelp::SafeReadAllBytes(path); }},
        {"SafeReadAllLines", [&] { return !FileHelp::SafeReadAllLines(path); }},
        {"SafeReadAllText", [&] { return !FileHelp::SafeReadAllText(path); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.Clear();
        // A failed read gives an empty optional, not an empty string or list, so callers can tell
        // it from a file with no content.
        EXPECT_TRUE(c.failsWithNull());
        ASSERT_EQ(log.lines().size(), 1u);
        std::string expected = std::string(c.name) + " failed! path = " + path + " with err = ";
        EXPECT_EQ(log.lines()[0].message.rfind(expected, 0), 0u) << log.lines()[0].message;
    }
}

// [SECTION] reading

TEST_F(FileHelpTest, ReadsDropTheByteOrderMarkAndSplitEveryLineEnd) {
    // One file holds a byte-order mark and all three line ends: CR LF after "one", a lone CR after
    // "two" and LF elsewhere.
    dir.Write("mixed.txt", "\xEF\xBB\xBFone\r\ntwo\rthree\n\nfive\n");
    auto lines = FileHelp::SafeReadAllLines(Path("mixed.txt"));
    ASSERT_TRUE(lines);
    // CR LF counts as one break, the doubled LF gives the empty fourth line, and the final LF adds
    // no further line.
    EXPECT_EQ(*lines, (std::vector<std::string>{"one", "two", "three", "", "five"}));

    auto text = FileHelp::SafeReadAllText(Path("mixed.txt"));
    ASSERT_TRUE(text);
    // Reading as text drops the mark but keeps the line ends as they are; just the line reader
    // interprets them.
    EXPECT_EQ(*text, "one\r\ntwo\rthree\n\nfive\n");

    auto bytes = FileHelp::SafeReadAllBytes(Path("mixed.txt"));
    ASSERT_TRUE(bytes);
    // The size adds up as 3 for the mark, 5 for "one" with CR LF, 4 for "two" with CR, 6 for
    // "three", 1 for the empty line and 5 for "five".
    EXPECT_EQ(bytes->size(), 24u);  // bytes are not decoded: the mark stays
    EXPECT_EQ((*bytes)[0], 0xEF);

    dir.Write("empty.txt", "");
    // Comparing the optional with a value also proves that it holds one, since an empty optional
    // equals no string. An empty file is thus a successful read.
    EXPECT_EQ(FileHelp::SafeReadAllText(Path("empty.txt")), std::string());
    // An empty file has no lines at all, not one empty line.
    EXPECT_EQ(FileHelp::SafeReadAllLines(Path("empty.txt")), std::vector<std::string>());
}

TEST_F(FileHelpTest, ReadingAnUnreadableFileResetsItsAttributesFirst) {
    fs::path file = dir.Write("locked.txt", "secret");
    // With mode 000 an ordinary owner cannot open the file, so the helper has to change the mode
    // before it reads.
    fs::permissions(file, fs::perms::none);
    auto text = FileHelp::SafeReadAllText(file.string());
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "secret");
    // A privileged process could read the file without any change of mode, so the mode itself is
    // checked as well.
    EXPECT_NE(fs::status(file).permissions() & fs::perms::owner_read, fs::perms::none);
}

// [SECTION] deleting and folders

TEST_F(FileHelpTest, DeleteAndClearRemoveReadOnlyFilesAndFolders) {
    fs::path file = dir.Write("tree/a.txt", "a");
    fs::path nested = dir.Write("tree/sub/b.txt", "b");
    MakeReadOnly(file);
    MakeReadOnly(nested);
    // Removing an entry needs write permission on its folder. With sub at 0500, b.txt can be
    // deleted by an ordinary user only after the folder is made writable again.
    fs::permissions(Path("tree/sub"), fs::perms::owner_read | fs::perms::owner_exec);

    ASSERT_TRUE(FileHelp::SafeClearDir(Path("tree")));
    // Clearing empties the folder but keeps it, while SafeDeleteDir further down removes the
    // folder too.
    EXPECT_TRUE(fs::is_directory(Path("tree")));
    EXPECT_TRUE(fs::is_empty(Path("tree")));

    fs::path lone = dir.Write("lone.txt", "x");
    MakeReadOnly(lone);
    EXPECT_TRUE(FileHelp::SafeDeleteFile(lone.string()));
    EXPECT_FALSE(fs::exists(lone));

    dir.Write("tree/again/c.txt", "c");
    EXPECT_TRUE(FileHelp::SafeDeleteDir(Path("tree")));
    EXPECT_FALSE(fs::exists(Path("tree")));

    // Clearing a folder that does not exist creates it along with its parents, so after success
    // the caller has an empty folder either way.
    EXPECT_TRUE(FileHelp::SafeClearDir(Path("fresh/with/parents")));
    EXPECT_TRUE(fs::is_directory(Path("fresh/with/parents")));
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(FileHelpTest, DeletionsRemoveLinksButNeverWhatTheyPointAt) {
    fs::path outside = dir.Write("outside/keep.txt", "keep");
    dir.Write("victim/own.txt", "own");
    // Two positions are covered: a link met while walking the victim, and a link given as the path
    // to delete. In both, following it would destroy keep.txt.
    fs::create_directory_symlink(outside.parent_path(), Path("victim/link"));
    fs::create_directory_symlink(outside.parent_path(), Path("folder-link"));

    EXPECT_TRUE(FileHelp::SafeDeleteDir(Path("victim")));
    EXPECT_TRUE(FileHelp::SafeDeleteDir(Path("folder-link")));
    EXPECT_FALSE(fs::exists(Path("victim")));
    // symlink_status examines the link itself. A plain exists would follow it and answer for the
    // target instead.
    EXPECT_FALSE(fs::exists(fs::symlink_status(Path("folder-link"))));
    EXPECT_EQ(ReadWholeFile(outside), "keep");

    fs::create_symlink(outside, Path("file-link"));
    EXPECT_TRUE(FileHelp::SafeDeleteFile(Path("file-link")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(Path("file-link"))));
    EXPECT_EQ(ReadWholeFile(outside), "keep");
}

TEST_F(FileHelpTest, ClearingThroughALinkLeavesARealEmptyFolderOrFails) {
    fs::path outside = dir.Write("outside/keep.txt", "keep");
    fs::path file = dir.Write("file.txt", "f");
    fs::create_directory_symlink(outside.parent_path(), Path("folder-link"));
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;
        // The result SafeClearDir must return. When true the path must end as a real empty folder;
        // when false one failure line must be logged.
        bool cleared;
    };
    // Links that lead to a folder, directly or through another link, are replaced by a real
    // folder. A link to a file or to nothing is an error, although a path with nothing at it would
    // simply be created.
    const std::vector<Case> cases = {
        {"link to a folder", [&](const std::string& p) { fs::create_directory_symlink(outside.parent_path(), p); }, true},
        {"link to a link to a folder", [&](const std::string& p) { fs::create_symlink(Path("folder-link"), p); }, true},
        {"folder link inside", [&](const std::string& p) {
             fs::create_directories(p);
             fs::create_directory_symlink(outside.parent_path(), p + "/inner");
         }, true},
        {"link to a file", [&](const std::string& p) { fs::create_symlink(file, p); }, false},
        {"dangling link", [&](const std::string& p) { fs::create_symlink(Path("nowhere"), p); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Path(std::string("case-") + c.name);
        c.make(path);
        log.Clear();
        EXPECT_EQ(FileHelp::SafeClearDir(path), c.cleared);
        if (c.cleared) {
            // Asking about the path's own type matters here: a link left in place to an emptied
            // folder would pass an ordinary is_directory check.
            EXPECT_TRUE(fs::is_directory(fs::symlink_status(path))) << "not a real folder";
            EXPECT_TRUE(fs::is_empty(path));
            EXPECT_TRUE(log.lines().empty());
        } else {
            ASSERT_EQ(log.lines().size(), 1u);
            EXPECT_EQ(log.lines()[0].message.rfind("SafeClearDir failed! path = " + path + " with err = ", 0), 0u)
                << log.lines()[0].message;
        }
        // Checked after each case, so that the scoped trace names the kind of link that was
        // followed.
        EXPECT_EQ(ReadWholeFile(outside), "keep") << "a link was followed";
        EXPECT_EQ(ReadWholeFile(file), "f");
    }
}

TEST_F(FileHelpTest, FolderChecksCreateWhatIsMissingAndThrowWhenTheyCannot) {
    FileHelp::CheckFileAndCreateDirWhenNeeded(Path("x/y/file.txt"));
    EXPECT_TRUE(fs::is_directory(Path("x/y")));
    // The path is treated as a file name: its parent folders are created, the file itself is not.
    EXPECT_FALSE(fs::exists(Path("x/y/file.txt")));
    FileHelp::CheckDirAndCreateWhenNeeded(Path("p/q"));
    EXPECT_TRUE(fs::is_directory(Path("p/q")));
    // An empty path does nothing in both checks. An exception here would fail the test.
    FileHelp::CheckFileAndCreateDirWhenNeeded("");
    FileHelp::CheckDirAndCreateWhenNeeded("");

    // A regular file in the middle of the path makes creating folders below it impossible.
    dir.Write("blocker", "a file where a folder should go");
    EXPECT_THROW(FileHelp::CheckFileAndCreateDirWhenNeeded(Path("blocker/sub/file.txt")), fs::filesystem_error);
    EXPECT_THROW(FileHelp::CheckDirAndCreateWhenNeeded(Path("blocker/sub")), fs::filesystem_error);
    // DeleteDirectory throws for a missing folder, whereas SafeDeleteDir returns true for the same
    // path.
    EXPECT_THROW(FileHelp::DeleteDirectory(Path("no/such")), std::system_error);
}

// [SECTION] listing

TEST_F(FileHelpTest, RecursiveIsPreOrderAndSkipsExactlyDotMeta) {
    const std::string root = dir.str();
    for (auto name : {"a.png", "a.png.meta", "x.META", "sub/b.txt", "sub/b.txt.meta", "sub/deeper/c.txt", "sub2/d.txt"}) {
        dir.Write(name, name);
    }
    // The entry put in beforehand shows that Recursive appends to the lists it is given. A caller
    // who reuses them has to clear them first, as done below.
    std::vector<std::string> files = {"kept"};
    std::vector<std::string> paths;
    FileHelp::Recursive(root, files, paths, "");
    // A folder's own files come before those of its subfolders: x.META precedes sub/b.txt although
    // "x" sorts after "s". It is listed at all because the .meta suffix is compared with its case.
    EXPECT_EQ(files, (std::vector<std::string>{"kept", root + "/a.png", root + "/x.META", root + "/sub/b.txt",
                                               root + "/sub/deeper/c.txt", root + "/sub2/d.txt"}));
    // The starting folder is not part of the list. A folder stands before the folders inside it.
    EXPECT_EQ(paths, (std::vector<std::string>{root + "/sub", root + "/sub/deeper", root + "/sub2"}));

    // The pattern selects files only; every folder is still walked.
    files.clear();
    paths.clear();
    FileHelp::Recursive(root, files, paths, "*.txt");
    EXPECT_EQ(files, (std::vector<std::string>{root + "/sub/b.txt", root + "/sub/deeper/c.txt", root + "/sub2/d.txt"}));
    EXPECT_EQ(paths.size(), 3u);

    EXPECT_THROW(FileHelp::Recursive(Path("missing"), files, paths, ""), fs::filesystem_error);
}

TEST_F(FileHelpTest, ListingsSkipTemporariesThatACrashedWriteLeft) {
    const std::string root = dir.str();
    // Two names match the temporary form of six characters after ".tmp-". The name
    // .tmp-long-name.txt does not, so it counts as an ordinary file and must be listed.
    for (auto name : {"a.txt", ".tmp-Ab12Cd", "sub/.tmp-x9Y8z7", "sub/b.txt", "sub/.tmp-long-name.txt"}) dir.Write(name, name);
    std::vector<std::string> files, paths;
    FileHelp::Recursive(root, files, paths, "");
    // Within sub the dot file comes first, because "." sorts before "b" by byte value.
    const std::vector<std::string> expected = {root + "/a.txt", root + "/sub/.tmp-long-name.txt", root + "/sub/b.txt"};
    EXPECT_EQ(files, expected);
    EXPECT_EQ(FileHelp::GetAllFilesInFolder(root), expected);
    EXPECT_EQ(FileHelp::GetSpecifyFilesInFolder(root, "*"), expected);
}

TEST_F(FileHelpTest, ListingsNeitherFollowFolderLinksNorLoop) {
    dir.Write("top/a.txt", "a");
    // The link points back to its own parent, so a walk that followed it would find top again
    // inside loop without end.
    fs::create_directory_symlink(dir.path() / "top", dir.path() / "top" / "loop");
    fs::create_symlink(dir.path() / "top" / "a.txt", dir.path() / "top" / "alias.txt");
    std::vector<std::string> files, paths;
    FileHelp::Recursive(Path("top"), files, paths, "");
    // A link to a file is listed like a file under its own name, but a link to a folder appears
    // neither among the files nor among the folders.
    EXPECT_EQ(files, (std::vector<std::string>{Path("top/a.txt"), Path("top/alias.txt")}));
    EXPECT_TRUE(paths.empty());
    EXPECT_TRUE(FileHelp::GetAllDirsInFolder(Path("top")).empty());
}

TEST_F(FileHelpTest, SpecifyFilesSelectsByLowerCaseExtensionOrPattern) {
    for (auto name : {"a.PNG", "b.png", "c.txt", "d", "sub/e.png.meta", "sub/f.Png"}) dir.Write(name, "x");
    const std::string root = dir.str();
    const std::vector<std::string> png = {".png"};

    auto only = FileHelp::GetSpecifyFilesInFolder(root, png, false);
    ASSERT_TRUE(only);
    // Extensions are compared in lower case, so .PNG and .Png both match, while the listed names
    // keep their own case.
    EXPECT_EQ(*only, (std::vector<std::string>{root + "/a.PNG", root + "/b.png", root + "/sub/f.Png"}));

    auto others = FileHelp::GetSpecifyFilesInFolder(root, png, true);
    ASSERT_TRUE(others);
    // With true the selection is inverted. A file without an extension falls on this side, and so
    // does e.png.meta, because just its last extension counts.
    EXPECT_EQ(*others, (std::vector<std::string>{root + "/c.txt", root + "/d", root + "/sub/e.png.meta"}));

    auto all = FileHelp::GetAllFilesInFolder(root);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 6u);  // .meta files are listed here

    // The string_view picks the overload that takes a pattern. Unlike the extension filter it
    // respects case, so a.PNG and f.Png are left out; e.png.meta matches because the star takes
    // "ng.meta".
    auto pattern = FileHelp::GetSpecifyFilesInFolder(root, std::string_view("?.p*"));
    ASSERT_TRUE(pattern);
    EXPECT_EQ(*pattern, (std::vector<std::string>{root + "/b.png", root + "/sub/e.png.meta"}));

    EXPECT_EQ(FileHelp::GetAllDirsInFolder(root), (std::vector<std::string>{root + "/sub"}));
    // An empty folder name gives an empty optional in the three file listings, but
    // GetAllDirsInFolder throws for it.
    EXPECT_FALSE(FileHelp::GetSpecifyFilesInFolder("", png, false));
    EXPECT_FALSE(FileHelp::GetSpecifyFilesInFolder("", std::string_view("*")));
    EXPECT_FALSE(FileHelp::GetAllFilesInFolder(""));
    EXPECT_THROW(FileHelp::GetAllDirsInFolder(""), fs::filesystem_error);
}

TEST(FileHelpPattern, WildcardsMatchRunsAndSingleCharacters) {
    struct Case {
        const char* name;
        const char* pattern;
        bool matches;
    };
    // An empty pattern accepts every name, and "*.*" accepts one without a dot. For "abcabd" with
    // "*abd" the first try fails at "c", so the matcher has to go back and let the star take
    // "abc". A question mark stands for exactly one character: "ab.txt" and the empty name both
    // fail.
    const Case cases[] = {
        {"anything", "", true},          {"no-dot", "*.*", true},      {"a.txt", "*.txt", true},
        {"a.txt.bak", "*.txt", false},   {"a.TXT", "*.txt", false},    {"ab.txt", "?.txt", false},
        {"a.txt", "?.txt", true},        {"abcabd", "*abd", true},     {"abc", "a*b*c*", true},
        {"abc", "a*d", false},           {"", "*", true},              {"", "?", false},
        {"aXbXc", "a*b?c", true},        {"x", "x*", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FileHelp::MatchesPattern(c.name, c.pattern), c.matches) << c.name << " ~ " << c.pattern;
    }
}

// [SECTION] paths and names

TEST(FileHelpPaths, ConversionsAndExtensions) {
    EXPECT_EQ(FileHelp::FormatToEnginePath("a\\b\\c.txt"), "a/b/c.txt");
    EXPECT_EQ(FileHelp::FormatToSysFilePath("a/b/c.txt"), "a\\b\\c.txt");
    // The round trip restores the text because it holds no backslash to begin with.
    EXPECT_EQ(FileHelp::FormatToEnginePath(FileHelp::FormatToSysFilePath("x/y z/")), "x/y z/");

    // The extension starts at the last dot of the last segment, with either slash as separator,
    // and comes back in lower case with its dot. The dot in "dir.d/file" belongs to the folder and
    // does not count, a final dot gives nothing, and ".bashrc" is all extension.
    const std::pair<const char*, const char*> extensions[] = {
        {"ui/A.PNG", ".png"}, {"a.tar.GZ", ".gz"}, {"dir.d/file", ""},   {"x\\y.Txt", ".txt"},
        {"a.", ""},           {".bashrc", ".bashrc"}, {"plain", ""},     {"", ""},
    };
    for (const auto& [path, extension] : extensions) EXPECT_EQ(FileHelp::GetFileExtension(path), extension) << path;
}

TEST(FileHelpPaths, FullPathToAssetPathOnlyInsideTheDataFolder) {
    const std::string data = "/game/app";
    EXPECT_EQ(FileHelp::FullPathToAssetPath("/game/app/ui/a.png", data), "Assets/ui/a.png");
    // Backslashes in the path are converted before the comparison, so both spellings give the same
    // result.
    EXPECT_EQ(FileHelp::FullPathToAssetPath("\\game\\app\\ui\\a.png", data), "Assets/ui/a.png");
    // A slash at the end of the data folder must neither prevent the match nor double the
    // separator in the result.
    EXPECT_EQ(FileHelp::FullPathToAssetPath("/game/app/ui/a.png", "/game/app/"), "Assets/ui/a.png");
    // A repeat of the folder text deeper in the path is part of the name.
    EXPECT_EQ(FileHelp::FullPathToAssetPath("/game/app/x/game/app/y", data), "Assets/x/game/app/y");
    // The data folder itself maps to "Assets" without a slash at the end.
    EXPECT_EQ(FileHelp::FullPathToAssetPath("/game/app", data), "Assets");
    EXPECT_EQ(FileHelp::FullPathToAssetPath("/other/ui/a.png", data), std::nullopt);
    // Comparing the leading text alone would accept this path, since "/game/app2" starts with
    // "/game/app". The match has to end at a separator or at the end of the path.
    EXPECT_EQ(FileHelp::FullPathToAssetPath("/game/app2/a.png", data), std::nullopt);
    // Empty text is a prefix of every path, so an empty data folder needs its own refusal.
    EXPECT_EQ(FileHelp::FullPathToAssetPath("/game/app/a.png", ""), std::nullopt);
}
