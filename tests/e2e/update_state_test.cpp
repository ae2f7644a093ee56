// The update's state on disk: the held-back files are stored in order, an
// unfinished update leaves the stored version whole (and its staged files
// go when a newer package makes them moot), a damaged download is fetched
// again, and a manifest that cannot be fetched stops the update.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>


#include "e2e/update_fixture.h"

using namespace hotstart;

namespace e2e {
namespace {

// Ends with the opening bracket, like the matching message in UntilGameOrPanel, so other tips that
// merely start alike do not match.
constexpr const char* kRetryPanel = "ui: UIUpdate.updateTip = 更新失败，请检查网络后重试 [";
constexpr const char* kCodeBundle = "hotdate/hotdll.assetbundle";

// The names that took their place in one folder (renames into it), in order.
class RenameWatch {
public:
    // Only renames directly into this folder are seen, not those in subfolders and not files
    // written in place. The folder must exist already. If the watch cannot be set up, no names
    // arrive and an expectation on them fails.
    explicit RenameWatch(const fs::path& folder) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (fd_ >= 0) inotify_add_watch(fd_, folder.c_str(), IN_MOVED_TO);
    }
    ~RenameWatch() {
        if (fd_ >= 0) close(fd_);
    }
    // Reads what arrived; call it often, so that the queue never overflows.
    void Poll() {
        // The kernel fills the buffer with inotify_event records, so it needs their alignment for
        // the cast below.
        alignas(inotify_event) char buffer[64 * 1024];
        for (;;) {
            ssize_t n = read(fd_, buffer, sizeof buffer);
            // The descriptor does not block: an empty queue makes read return -1, which ends the
            // poll rather than holding up the caller.
            if (n <= 0) return;
            for (char* at = buffer; at < buffer + n;) {
                auto* event = reinterpret_cast<inotify_event*>(at);
                // A length of 0 means the event carries no name, as with a queue overflow.
                if (event->len > 0) names_.emplace_back(event->name);
                // Records vary in size: `len` covers the name with its padding, so header plus
                // `len` leads to the next one.
                at += sizeof(inotify_event) + event->len;
            }
        }
    }
    // Keeps the order of arrival and repeats, so a file that took its place twice shows up twice.
    std::vector<std::string> Named(std::initializer_list<const char*> wanted) const {
        std::vector<std::string> out;
        for (const auto& name : names_) {
            for (const char* w : wanted) {
                if (name == w) out.push_back(name);
            }
        }
        return out;
    }

private:
    int fd_;
    std::vector<std::string> names_;
};

class UpdateState : public UpdateTest {
protected:
    // Version 7 (the package's code, "game version 1") with extra files;
    // version 8 ("game version 3") changes the code and the extra files.
    void PublishSevenAndEight() {
        // Between the versions the extra files keep their sizes and change only their bytes, so
        // length alone cannot tell them apart. Publishing 8 last makes it the version the server
        // offers.
        Publish(MakeResources("seven", 1, {{"extra/a.bin", RandomBytes(16384, 1)}, {"extra/z.bin", RandomBytes(9000, 2)}}),
                7);
        Publish(MakeResources("eight", 3, {{"extra/a.bin", RandomBytes(16384, 11)}, {"extra/z.bin", RandomBytes(9000, 12)}}),
                8);
    }
    // Changes only which version is offered; the folders of both versions stay on the server.
    void PointServerAt(int version) { WriteServerFile("res_version.bytes", ServerText(version, "res_version.bytes")); }
    static RunOptions UntilGameOrPanel() {
        // The qualifier is needed: inside the class the plain name finds this static member, which
        // takes no arguments.
        return e2e::UntilGameOrPanel({"更新失败，请检查网络后重试 [", "游戏资源缺失", "游戏代码校验失败"});
    }
};

TEST_F(UpdateState, HeldBackFilesAreStoredManifestFirstVersionLast) {
    SetPackagedVersion(5);
    PublishSevenAndEight();
    PlacePersistent(7);
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        // Puts the manifest and version file of 7 back, so that each round has an update to 8 to
        // perform.
        if (run > 0) PlacePersistent(7);
        // Created after the files are placed and before the player starts, so it records only what
        // the run does.
        RenameWatch watch(resourceRoot);
        RunOptions options;
        // Never stops the run; it is there to empty the event queue every few milliseconds. The
        // default stop text still ends the run.
        options.stopWhen = [&] {
            watch.Poll();
            return false;
        };
        PlayerRun updated = RunPlayer(options);
        // Picks up renames that came after the last call from the run loop.
        watch.Poll();
        ASSERT_TRUE(updated.Logs("[info] game version 3\n")) << updated.Transcript();
        EXPECT_EQ(watch.Named({"diffJson.json", "res_version.bytes"}),
                  (std::vector<std::string>{"diffJson.json", "res_version.bytes"}))
            << updated.Transcript();
        EXPECT_TRUE(HasVersion(8));
        EXPECT_FALSE(fs::exists(data / "update-journal.json")) << "the journal outlives a stored version";
    }
}

// An update that stopped half-way leaves its verified files in staging and
// the stored version whole in place: the server going back to the stored
// version, or a package newer than both, runs one version.
TEST_F(UpdateState, UnfinishedUpdateIsNeverRunAsAVersion) {
    SetPackagedVersion(5);
    PublishSevenAndEight();
    PlacePersistent(7);
    // One file that cannot be fetched keeps the update from completing while the others, the code
    // bundle among them, can still be downloaded and verified.
    web->InjectFault("/8/extra/z.bin", Fault::NotFound);
    PlayerRun failed = RunPlayer(UntilGameOrPanel());
    ASSERT_TRUE(failed.Shows(kRetryPanel)) << failed.Transcript();
    // An absent staged file fails here as well, since an empty optional never equals a text.
    ASSERT_EQ(StagedText(kCodeBundle), ServerText(8, kCodeBundle)) << "the code of 8 should wait in staging";
    ASSERT_TRUE(HasVersion(7));
    ASSERT_FALSE(fs::exists(data / "update-journal.json")) << "nothing was committed";
    web->ClearFaults();

    {
        SCOPED_TRACE("the server goes back to the stored version");
        // The code of 8 is still in staging at this point, so this run shows that waiting files
        // are not moved into place for another version.
        PointServerAt(7);
        PlayerRun back = RunPlayer();
        ASSERT_TRUE(back.Logs("[info] game version 1\n")) << back.Transcript();
        EXPECT_TRUE(HasVersion(7)) << back.Transcript();
        EXPECT_FALSE(PersistentText(kCodeBundle)) << "the package's code runs at 7";
    }

    {
        SCOPED_TRACE("a newer package is installed while the server still offers 8");
        PointServerAt(8);
        // The faults were cleared above, so the update has to be made to fail again to leave
        // staged files for the newer package to meet.
        web->InjectFault("/8/extra/z.bin", Fault::NotFound);
        PlayerRun failedAgain = RunPlayer(UntilGameOrPanel());
        ASSERT_TRUE(failedAgain.Shows(kRetryPanel)) << failedAgain.Transcript();
        ASSERT_EQ(StagedText(kCodeBundle), ServerText(8, kCodeBundle));
        web->ClearFaults();
        // 9 is above both the stored 7 and the offered 8, but the package still holds demo version
        // 1, so "game version 1" below proves that its code runs and not the staged code of 8.
        SetPackagedVersion(9);
        PlayerRun installed = RunPlayer();
        EXPECT_TRUE(installed.Logs("安装了一个最新版本")) << installed.Transcript();
        EXPECT_TRUE(installed.Logs("[info] game version 1\n")) << "the package's code must run" << installed.Transcript();
        EXPECT_FALSE(PersistentText(kCodeBundle));
        EXPECT_FALSE(fs::exists(staging)) << "the staged files of 8 outlive a newer package";
    }
}

// Here no version is stored beforehand, so whatever appears in the data folder's AssetBundles can
// only come from the interrupted update.
TEST_F(UpdateState, FirstUpdateInterruptedThenNewerPackage) {
    SetPackagedVersion(5);
    PublishSevenAndEight();
    web->InjectFault("/8/extra/z.bin", Fault::NotFound);
    PlayerRun failed = RunPlayer(UntilGameOrPanel());
    ASSERT_TRUE(failed.Shows(kRetryPanel)) << failed.Transcript();
    ASSERT_TRUE(StagedText(kCodeBundle));
    ASSERT_TRUE(PersistentFiles().empty()) << "nothing is in place before the commit";
    web->ClearFaults();
    SetPackagedVersion(9);
    PlayerRun installed = RunPlayer();
    EXPECT_TRUE(installed.Logs("[info] game version 1\n")) << installed.Transcript();
    EXPECT_TRUE(PersistentFiles().empty()) << installed.Transcript();
    EXPECT_FALSE(fs::exists(staging));
}

TEST_F(UpdateState, MissingRemoteManifestStopsWithTheRetryPanel) {
    SetPackagedVersion(5);
    PublishSevenAndEight();
    PlacePersistent(7);
    for (Fault fault : {Fault::NotFound, Fault::ServerError}) {
        web->InjectFault("/8/diffJson.json", fault);
        PlayerRun run = RunPlayer(UntilGameOrPanel());
        EXPECT_TRUE(run.Logs("the remote manifest could not be fetched")) << run.Transcript();
        EXPECT_TRUE(run.Shows(kRetryPanel)) << run.Transcript();
        // A manifest that failed to load must not pass for an empty one, which would lead to an
        // update of size zero.
        EXPECT_FALSE(run.Shows("0.00M")) << run.Transcript();
        EXPECT_FALSE(run.Logs("game version")) << run.Transcript();
        web->ClearFaults();
    }
    // Started on the same data folder after both failures, which shows that they left nothing
    // behind that blocks the update.
    PlayerRun mended = RunPlayer();
    EXPECT_TRUE(mended.Logs("[info] game version 3\n")) << mended.Transcript();
    EXPECT_TRUE(HasVersion(8));
}

TEST_F(UpdateState, DamagedDownloadIsFetchedAgainAtTheNextStart) {
    SetPackagedVersion(5);
    PublishSevenAndEight();
    // Every file is placed, also those equal to the package, so each case finds a stored copy to
    // damage.
    PlacePersistent(8, true);
    struct Case {
        const char* name;
        const char* file;
        std::vector<std::string> args;  // of the failing run
        const char* message;
    };
    const Case cases[] = {
        {"a flipped byte in the code bundle", kCodeBundle, {}, "游戏资源缺失，请重新安装"},
        {"a flipped byte in the root object's bundle", "hotdate/startgo.assetbundle", {}, "游戏资源缺失，请重新安装"},
        {"a code image the start does not trust", nullptr, {"--set", "codePublicKey=" + std::string(64, 'a')},
         "游戏代码校验失败，请重新安装"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.file) {
            std::string bytes = *PersistentText(c.file);
            // XOR with a non-zero value always changes the byte while the length stays the same,
            // so a check of sizes alone would miss it.
            bytes[bytes.size() / 2] ^= 0x5a;
            WritePersistentFile(c.file, bytes);
        }
        RunOptions options = UntilGameOrPanel();
        options.extraArgs = c.args;
        PlayerRun damaged = RunPlayer(options);
        EXPECT_TRUE(damaged.Shows(c.message)) << damaged.Transcript();
        EXPECT_FALSE(damaged.Logs("game running")) << damaged.Transcript();

        // Runs with default options, so the key setting of the failing run is gone as well.
        PlayerRun mended = RunPlayer();
        EXPECT_TRUE(mended.Logs("[info] game version 3\n")) << mended.Transcript();
        // A file whose digest is right is checked in place and kept.
        const std::string checked = c.file ? c.file : kCodeBundle;
        auto files = mended.Fetched(8);
        // A damaged file must be fetched exactly once; in the key case the code bundle is intact
        // and must not be fetched at all.
        EXPECT_EQ(std::count(files.begin(), files.end(), checked), c.file ? 1 : 0) << mended.Transcript();
        EXPECT_TRUE(HasVersion(8));
        // A further start must find nothing left to repair, which shows that the mended files were
        // stored and not merely used for one run.
        PlayerRun again = RunPlayer();
        EXPECT_TRUE(again.Logs("版本最新，直接进入游戏")) << again.Transcript();
        EXPECT_TRUE(again.Fetched(8).empty()) << again.Transcript();
    }
}

}  // namespace
}  // namespace e2e
