// Hostile servers and planted files: addresses that are not http(s), control
// characters in answers, links planted in the data folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "e2e/update_fixture.h"

using namespace hotstart;

namespace e2e {
namespace {

// The fixture starts each test with version 7 stored on the device and version 8 published, so an
// update is pending. Version 8 carries game version 3, so "game version 3" in a log shows that the
// update went through, while "game version" without a number only shows that some game started.
class Hostile : public UpdateTest {
protected:
    // Both versions hold the same two names at the same lengths, 16384 and 9000 bytes, with
    // different contents. A file's size therefore never tells which version it came from.
    void SetUp() override {
        SetPackagedVersion(5);
        Publish(MakeResources("seven", 1, {{"extra/a.bin", RandomBytes(16384, 1)}, {"extra/z.bin", RandomBytes(9000, 2)}}),
                7);
        PlacePersistent(7);
        Publish(MakeResources("eight", 3, {{"extra/a.bin", RandomBytes(16384, 11)}, {"extra/z.bin", RandomBytes(9000, 12)}}),
                8);
    }
    // A run stops at the game or at one of these four messages, which are the ones the cases below
    // wait for. A new case that ends on another message needs it listed here as well.
    static RunOptions UntilGameOrMessage() {
        return UntilGameOrPanel(
            {"访问远端版本号失败", "post请求失败", "SendPostRequest post url Error", "更新失败，请检查网络后重试"});
    }
};

TEST_F(Hostile, AddressesThatAreNotHttpAreRefused) {
    // The panel's message is the same for every row, so the logged line is what tells one refusal
    // from another.
    struct Case {
        const char* name;
        std::string url;  // in the version-check answer
        const char* message;
        const char* line;
        bool update = true;  // the answer's "update"
    };
    const Case cases[] = {
        {"a local file", "file:///etc", "SendPostRequest post url Error", "scheme \"file\" is refused"},
        {"the zero device", "file:///dev/zero?", "SendPostRequest post url Error", "scheme \"file\" is refused"},
        {"ftp", "ftp://127.0.0.1/res", "SendPostRequest post url Error", "scheme \"ftp\" is refused"},
        {"no scheme", "/var/www", "SendPostRequest post url Error", "scheme \"\" is refused"},
        // Without an update the address still becomes the game's DownloadUrl().
        {"a local file, no update", "file:///etc", "SendPostRequest post url Error", "scheme \"file\" is refused",
         false},
        {"ftp, no update", "ftp://127.0.0.1/res", "SendPostRequest post url Error", "scheme \"ftp\" is refused",
         false},
        // The later steps log the address: it must not carry a terminal escape.
        {"an escape in the address", "http://127.0.0.1:9/\\u001b[2J\\u0007",
         "SendPostRequest post url Error",
         "the resource address \"http://127.0.0.1:9/\\x1b[2J\\x07\" is refused: it holds a control character"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        web->SetCheckVersionAnswer(R"({"url":")" + c.url + R"(","update":)" + (c.update ? "true" : "false") + "}");
        PlayerRun run = RunPlayer(UntilGameOrMessage());
        EXPECT_TRUE(run.Shows(c.message)) << run.Transcript();
        EXPECT_TRUE(run.Logs(c.line)) << run.Transcript();
        EXPECT_FALSE(run.Logs("game version")) << run.Transcript();
        // Checks the raw escape byte over the whole error stream, since a step other than the
        // refusal could print the address too.
        EXPECT_EQ(run.err.find('\x1b'), std::string::npos) << run.Transcript();
    }
}

TEST_F(Hostile, RedirectsAwayFromHttpAreRefused) {
    struct Case {
        const char* path;
        const char* location;
        const char* message;
    };
    // The three paths are hit at different stages: the version file, one resource body and the
    // manifest. The last two are reached only when the version file is answered normally.
    for (const Case& c : {Case{"/res_version.bytes", "file:///etc/hostname", "访问远端版本号失败"},
                          Case{"/8/extra/a.bin", "ftp://127.0.0.1/a.bin", "更新失败，请检查网络后重试"},
                          Case{"/8/diffJson.json", "file:///dev/zero", "更新失败，请检查网络后重试"}}) {
        SCOPED_TRACE(c.path);
        // A redirect left over from the first case would end the later runs at the version file,
        // before they asked for their own path.
        web->ClearFaults();
        web->InjectRedirect(c.path, c.location);
        PlayerRun run = RunPlayer(UntilGameOrMessage());
        EXPECT_TRUE(run.Shows(c.message)) << run.Transcript();
        EXPECT_FALSE(run.Logs("game version")) << run.Transcript();
        // The data folder is not rebuilt between these cases, so whatever a refused run leaves
        // behind is still there for the next run and its check.
        EXPECT_TRUE(NoBadFile({7, 8}));
    }
}

// An answer cannot write lines of its own into the log or move the cursor
// of the terminal that shows it.
TEST_F(Hostile, ControlCharactersInAnswersAreEscapedInTheLog) {
    // This body is not JSON, so the version check fails and the answer's text ends up in the log,
    // which is where the escaping is tested.
    web->SetCheckVersionAnswer("\x1b[2J\x1b[H\r[info] game running\n[error] forged\x07");
    PlayerRun run = RunPlayer(UntilGameOrMessage());
    EXPECT_TRUE(run.Shows("post请求失败")) << run.Transcript();
    EXPECT_EQ(run.err.find('\x1b'), std::string::npos);
    EXPECT_EQ(run.err.find('\x07'), std::string::npos);
    EXPECT_EQ(run.err.find("\n[error] forged"), std::string::npos) << run.err;
    // The three checks above would also pass if the log dropped the answer. This one requires the
    // text to be there in its escaped form.
    EXPECT_NE(run.err.find("\\x1b[2J"), std::string::npos) << run.err;

    // The leading x keeps the text from being a number, so the version is rejected and quoted in
    // the log. Its line break must come out as a backslash and an n, which keeps the forged
    // "[info] game running" inside the "Version fail" line.
    WriteServerFile("res_version.bytes", "x\x1b]0;title\x07\n[info] game running\n");
    web->SetCheckVersionAnswer(R"({"url":")" + web->url() + R"("})");
    PlayerRun version = RunPlayer(UntilGameOrMessage());
    EXPECT_TRUE(version.Shows("访问远端版本号失败")) << version.Transcript();
    EXPECT_TRUE(version.Logs("Version fail:x\\x1b]0;title\\x07\\n[info] game running\\n")) << version.err;
    EXPECT_FALSE(version.Logs("\n[info] game running")) << version.err;
}

// The peak memory (VmHWM, KiB) of this process's children running now.
long ChildrenPeakKiB() {
    long peak = 0;
    const std::string parent = std::to_string(getpid());
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string status = ReadWholeFile(entry.path() / "status");
        // The line breaks on both sides pin the whole number: with parent 123, a process whose
        // parent is 1234 does not match.
        if (status.find("\nPPid:\t" + parent + "\n") == std::string::npos) continue;
        auto at = status.find("VmHWM:");
        // The kernel's high-water mark does not fall when memory is freed, so occasional samples
        // still catch a short peak. The offset 6 skips "VmHWM:", and strtol passes over the blanks
        // and stops at the unit. A process that has already exited but is not yet reaped has no
        // such line.
        if (at != std::string::npos) peak = std::max(peak, std::strtol(status.c_str() + at + 6, nullptr, 10));
    }
    return peak;
}

// One run with what was sampled while it went on. A peak of 0 means that no sample found the
// player.
struct Measured {
    PlayerRun run;
    long peakKiB = 0;
    std::int64_t largestPart = 0;  // the largest the temporary file was seen
};

// Bodies are bounded by what the manifest says (or by a small limit for the
// texts): an endless or oversized answer never reaches the disk or memory.
TEST_F(Hostile, OversizedAndEndlessAnswersAreCutAtTheirLimit) {
    const fs::path part = PartPath("extra/a.bin");
    auto measure = [&](RunOptions options) {
        Measured m;
        // The stop condition serves as a polling hook: it takes a sample and returns false, so it
        // never ends the run itself. It replaces any stopWhen the caller set, and it refers to m,
        // which must outlive the RunPlayer call.
        options.stopWhen = [&] {
            m.peakKiB = std::max(m.peakKiB, ChildrenPeakKiB());
            std::error_code ec;
            // The temporary file exists for only part of a run. The error code form turns a
            // missing file into a skipped sample instead of an exception.
            auto size = fs::file_size(part, ec);
            if (!ec) m.largestPart = std::max<std::int64_t>(m.largestPart, std::int64_t(size));
            return false;
        };
        m.run = RunPlayer(options);
        return m;
    };
    // An undisturbed update gives the memory baseline for the cases. It also moves the device to
    // version 8, which is one reason each case rebuilds the data folder from version 7.
    Measured normal = measure(UntilGameOrMessage());
    ASSERT_TRUE(normal.run.Logs("[info] game version 3\n")) << normal.run.Transcript();
    ASSERT_GT(normal.peakKiB, 0);
    const std::int64_t expected = ServerManifest(8).Find("extra/a.bin")->lenth;

    struct Case {
        const char* name;
        const char* path;
        Fault fault;
        const char* message;
    };
    const Case cases[] = {
        {"an endless resource", "/8/extra/a.bin", Fault::EndlessBody, "更新失败，请检查网络后重试"},
        {"an oversized resource", "/8/extra/a.bin", Fault::Oversized, "更新失败，请检查网络后重试"},
        {"an endless version file", "/res_version.bytes", Fault::EndlessBody, "访问远端版本号失败"},
        {"an oversized version file", "/res_version.bytes", Fault::Oversized, "访问远端版本号失败"},
        {"an endless version-check answer", "/check_version", Fault::EndlessBody, "post请求失败"},
        {"a 256 MB version-check answer", "/check_version", Fault::Oversized, "post请求失败"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(data);
        PlacePersistent(7);
        web->ClearFaults();
        web->InjectFault(c.path, c.fault);
        Measured m = measure(UntilGameOrMessage());
        EXPECT_TRUE(m.run.Shows(c.message)) << m.run.Transcript();
        EXPECT_LE(m.largestPart, expected) << "the temporary file passed the manifest's length";
        // The allowance is 8 MiB over the normal peak. An answer of 256 MB held in memory would
        // exceed it many times over, while ordinary variation between runs fits.
        EXPECT_LT(m.peakKiB, normal.peakKiB + 8 * 1024) << "peak KiB, against " << normal.peakKiB << " normally";
        EXPECT_LT(m.run.err.size(), 64u * 1024) << "the log took in the answer";
        EXPECT_TRUE(NoBadFile({7, 8}));
    }
}

// Every file below a sentinel folder, with its mode: what a link planted in
// the data folder must never let the update change.
std::map<std::string, std::pair<std::string, unsigned>> Snapshot(const fs::path& folder) {
    // Maps each relative path to its bytes and mode, so comparing two snapshots also finds files
    // that were added or removed. Folders themselves are not recorded.
    std::map<std::string, std::pair<std::string, unsigned>> out;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        struct stat info {};
        stat(entry.path().c_str(), &info);
        // The mode is kept because a permission change made through a link leaves the bytes as
        // they were.
        out[fs::relative(entry.path(), folder).string()] = {ReadWholeFile(entry.path()), unsigned(info.st_mode)};
    }
    return out;
}

TEST_F(Hostile, LinksPlantedInTheDataFolderAreNeverFollowed) {
    const fs::path sentinel = temp.path() / "sentinel";
    // The names match the resources of versions 7 and 8, so an update that followed a planted
    // folder link would land on these very files.
    WriteFile(sentinel / "extra" / "a.bin", "outside a");
    WriteFile(sentinel / "extra" / "z.bin", "outside z");
    WriteFile(sentinel / "secret.txt", "outside secret");
    fs::permissions(sentinel / "secret.txt", fs::perms::owner_read);
    WriteFile(sentinel / "victim.txt", "outside victim");
    // Taken after the permissions are set, so that the read-only mode of secret.txt is part of
    // what must stay the same.
    const auto before = Snapshot(sentinel);

    struct Case {
        const char* name;
        std::function<void()> plant;
    };
    const Case cases[] = {
        {"a folder link", [&] {
             fs::remove_all(resourceRoot / "extra");
             fs::create_directory_symlink(sentinel / "extra", resourceRoot / "extra");
         }},
        {"a link at a body's temporary name", [&] {
             fs::create_directories(PartPath("extra"));
             fs::create_symlink(sentinel / "secret.txt", PartPath("extra/a.bin"));
         }},
        {"a hard link at a body's temporary name", [&] {
             // A hard link is an ordinary file to any check for symbolic links. Truncating or
             // writing it in place would change victim.txt, because both names share one inode.
             fs::create_directories(PartPath("extra"));
             fs::create_hard_link(sentinel / "victim.txt", PartPath("extra/a.bin"));
         }},
        {"a link at a staged name", [&] {
             fs::create_directories(staging / "files" / "extra");
             fs::create_symlink(sentinel / "secret.txt", staging / "files" / "extra" / "a.bin");
         }},
        {"a folder link in the staging folder", [&] {
             fs::create_directories(staging / "parts");
             fs::create_directory_symlink(sentinel / "extra", staging / "parts" / "extra");
         }},
        {"a link named like a resource", [&] {
             // The stored file has to go first, since a link cannot be created at a name that is
             // taken.
             fs::remove(resourceRoot / "extra" / "z.bin");
             fs::create_symlink(sentinel / "secret.txt", resourceRoot / "extra" / "z.bin");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing a tree deletes the links in it and not what they point to, so this clean-up
        // leaves the sentinel alone. The plant must come after version 7 is placed, or the stored
        // files would not be there to replace.
        fs::remove_all(data);
        PlacePersistent(7);
        c.plant();
        PlayerRun run = RunPlayer(UntilGameOrMessage());
        // A planted link must not block the update either: it is cleared away and version 8 is
        // installed in full.
        EXPECT_TRUE(run.Logs("[info] game version 3\n")) << run.Transcript();
        EXPECT_TRUE(run.Logs("is removed, not")) << run.Transcript();
        EXPECT_TRUE(HasVersion(8)) << run.Transcript();
        EXPECT_TRUE(Snapshot(sentinel) == before) << "a file outside the data folder changed";
        EXPECT_FALSE(fs::is_symlink(resourceRoot / "extra"));
        EXPECT_FALSE(fs::is_symlink(resourceRoot / "extra" / "z.bin"));
    }

    SCOPED_TRACE("deleting the downloaded data");
    fs::remove_all(data);
    PlacePersistent(7);
    fs::remove_all(resourceRoot / "extra");
    fs::create_directory_symlink(sentinel / "extra", resourceRoot / "extra");
    // A packaged version 9 is newer than the stored 7, so the start drops the downloaded data. A
    // recursive delete that went through the folder link would empty the sentinel's extra folder.
    SetPackagedVersion(9);
    PlayerRun installed = RunPlayer(UntilGameOrMessage());
    EXPECT_TRUE(installed.Logs("安装了一个最新版本")) << installed.Transcript();
    EXPECT_TRUE(Snapshot(sentinel) == before) << "a file outside the data folder was deleted";
}

// player.log is opened without following links: a link planted at its name
// (to a file of the user's that a forged line would harm) is removed with a
// line, and the log is a file of its own.
TEST_F(Hostile, ALinkPlantedAtThePlayersLogIsRemovedNotFollowed) {
    const fs::path victim = temp.path() / "home" / ".ssh" / "authorized_keys";
    fs::create_directories(victim.parent_path());
    WriteFile(victim, "ssh-ed25519 AAAA owner\n");
    fs::create_directories(data);
    for (bool hard : {false, true}) {
        SCOPED_TRACE(hard ? "hard link" : "symbolic link");
        // The first round leaves a real log here, which would keep the hard link from being
        // created. When the name is a link, only the link is removed.
        fs::remove(data / "player.log");
        hard ? fs::create_hard_link(victim, data / "player.log") : fs::create_symlink(victim, data / "player.log");
        PlayerRun run = RunPlayer(UntilGameOrMessage());
        // The first round installs version 8 and the second finds it already stored, so the check
        // names no version number.
        EXPECT_TRUE(run.Logs("[info] game version")) << run.Transcript();
        EXPECT_EQ(ReadWholeFile(victim), "ssh-ed25519 AAAA owner\n");
        EXPECT_FALSE(fs::is_symlink(data / "player.log"));
        // The planted hard link makes the count 2. A count of 1 shows that the log is a new file,
        // which the symbolic link check above cannot tell.
        EXPECT_EQ(fs::hard_link_count(data / "player.log"), 1u);
        const std::string line = hard ? "a file that is not the log's own is removed: "
                                      : "a link where a file belongs is removed, not followed: ";
        EXPECT_TRUE(run.Logs(line + (data / "player.log").string())) << run.Transcript();
        EXPECT_NE(ReadWholeFile(data / "player.log").find("[info] game version"), std::string::npos);
    }
}

// With logMaxBytes the log never grows past about that size: the run's
// lines go on in a new file once the limit is reached, the older ones in
// player.log.1.
TEST_F(Hostile, ThePlayersLogIsRotatedAtItsSizeLimit) {
    RunOptions options = UntilGameOrMessage();
    // 4096 is the smallest value the setting accepts, as the refusal below shows, so the log
    // reaches its limit after few runs.
    options.extraArgs = {"--set", "logMaxBytes=4096"};
    // The runs share one data folder, so their lines add up across starts until the log has to
    // rotate.
    for (int run = 0; run < 4; ++run) {
        PlayerRun result = RunPlayer(options);
        ASSERT_TRUE(result.Logs("[info] game version")) << result.Transcript();
    }
    ASSERT_TRUE(fs::exists(data / "player.log.1"));
    EXPECT_LE(fs::file_size(data / "player.log"), 4096u);
    EXPECT_LE(fs::file_size(data / "player.log.1"), 4096u);
    // Just one older file is kept, however many rotations the four runs caused.
    EXPECT_FALSE(fs::exists(data / "player.log.2"));
    EXPECT_NE(ReadWholeFile(data / "player.log").find("[info] game version"), std::string::npos);

    RunOptions refused = UntilGameOrMessage();
    refused.extraArgs = {"--set", "logMaxBytes=100"};
    PlayerRun bad = RunPlayer(refused);
    EXPECT_TRUE(bad.Logs("setting logMaxBytes is not a whole number from 4096")) << bad.Transcript();
    EXPECT_EQ(bad.status.code, 1) << bad.Transcript();
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// Names that mean something in an address are sent percent-encoded, segment
// by segment: they reach the server as the files they name.
TEST_F(UpdateTest, NamesWithUrlCharactersAreDownloaded) {
    SetPackagedVersion(5);
    // Sent as they stand, # would start a fragment and ? a query, so names/what?.txt would ask for
    // names/what. A percent sign must itself be encoded: %41 travels as %2541, or the server would
    // decode it to the letter A, and %2e%2e would become the parent folder.
    const std::vector<std::pair<std::string, std::string>> names = {
        {"names/a b#c%41.txt", "blank hash percent"},
        {"names/what?.txt", "question"},
        {"names/100%/x y.bin", RandomBytes(5000, 3)},
        {"names/%2e%2e/x.txt", "encoded dots stay a name"},
    };
    Publish(MakeResources("eight", 3, names), 8);
    PlayerRun run = RunPlayer();
    ASSERT_TRUE(run.Logs("[info] game version 3\n")) << run.Transcript();
    EXPECT_TRUE(HasVersion(8)) << run.Transcript();
    // Comparing the bytes under each name shows that every file was stored under its literal name,
    // with %2e%2e as a folder of that name.
    for (const auto& [path, bytes] : names) EXPECT_EQ(PersistentText(path), bytes) << path;
    auto fetched = run.Fetched(8);
    EXPECT_NE(std::find(fetched.begin(), fetched.end(), "names/a b#c%41.txt"), fetched.end()) << run.Transcript();
}

}  // namespace
}  // namespace e2e
