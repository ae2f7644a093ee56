// Hostile servers and planted files: addresses that are not http(s), control
// characters in answers, links planted in the data folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "e2e/update_fixture.h"

namespace e2e {
namespace {

class Hostile : public UpdateTest {
protected:
    void SetUp() override {
        SetPackagedVersion(5);
        Publish(MakeResources("seven", 1, {{"extra/a.bin", RandomBytes(16384, 1)}, {"extra/z.bin", RandomBytes(9000, 2)}}),
                7);
        PlacePersistent(7);
        Publish(MakeResources("eight", 3, {{"extra/a.bin", RandomBytes(16384, 11)}, {"extra/z.bin", RandomBytes(9000, 12)}}),
                8);
    }
    static RunOptions UntilGameOrMessage() {
        RunOptions options;
        options.stopAt = {"[info] game version", "ui: UIUpdate.updateTip = "};
        return options;
    }
};

TEST_F(Hostile, AddressesThatAreNotHttpAreRefused) {
    struct Case {
        const char* name;
        std::string url;  // in the version-check answer
        const char* message;
        const char* line;
    };
    const Case cases[] = {
        {"a local file", "file:///etc", "SendPostRequest post url Error", "scheme \"file\" is refused"},
        {"the zero device", "file:///dev/zero?", "SendPostRequest post url Error", "scheme \"file\" is refused"},
        {"ftp", "ftp://127.0.0.1/res", "SendPostRequest post url Error", "scheme \"ftp\" is refused"},
        {"no scheme", "/var/www", "SendPostRequest post url Error", "scheme \"\" is refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        web->SetCheckVersionAnswer(R"({"url":")" + c.url + R"("})");
        PlayerRun run = RunPlayer(UntilGameOrMessage());
        EXPECT_TRUE(run.Shows(c.message)) << run.Transcript();
        EXPECT_TRUE(run.Logs(c.line)) << run.Transcript();
        EXPECT_FALSE(run.Logs("game version")) << run.Transcript();
    }
}

TEST_F(Hostile, RedirectsAwayFromHttpAreRefused) {
    struct Case {
        const char* path;
        const char* location;
        const char* message;
    };
    for (const Case& c : {Case{"/res_version.bytes", "file:///etc/hostname", "访问远端版本号失败"},
                          Case{"/8/extra/a.bin", "ftp://127.0.0.1/a.bin", "更新失败，请检查网络后重试"},
                          Case{"/8/diffJson.json", "file:///dev/zero", "更新失败，请检查网络后重试"}}) {
        SCOPED_TRACE(c.path);
        web->ClearFaults();
        web->InjectRedirect(c.path, c.location);
        PlayerRun run = RunPlayer(UntilGameOrMessage());
        EXPECT_TRUE(run.Shows(c.message)) << run.Transcript();
        EXPECT_FALSE(run.Logs("game version")) << run.Transcript();
        EXPECT_TRUE(NoBadFile({7, 8}));
    }
}

// An answer cannot write lines of its own into the log or move the cursor
// of the terminal that shows it.
TEST_F(Hostile, ControlCharactersInAnswersAreEscapedInTheLog) {
    web->SetCheckVersionAnswer("\x1b[2J\x1b[H\r[info] game running\n[error] forged\x07");
    PlayerRun run = RunPlayer(UntilGameOrMessage());
    EXPECT_TRUE(run.Shows("post请求失败")) << run.Transcript();
    EXPECT_EQ(run.err.find('\x1b'), std::string::npos);
    EXPECT_EQ(run.err.find('\x07'), std::string::npos);
    EXPECT_EQ(run.err.find("\n[error] forged"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("\\x1b[2J"), std::string::npos) << run.err;

    WriteServerFile("res_version.bytes", "x\x1b]0;title\x07\n[info] game running\n");
    web->SetCheckVersionAnswer(R"({"url":")" + web->url() + R"("})");
    PlayerRun version = RunPlayer(UntilGameOrMessage());
    EXPECT_TRUE(version.Shows("访问远端版本号失败")) << version.Transcript();
    EXPECT_TRUE(version.Logs("Version fail:x\\x1b]0;title\\x07\\n[info] game running\\n")) << version.err;
    EXPECT_FALSE(version.Logs("\n[info] game running")) << version.err;
}

// Every file below a sentinel folder, with its mode: what a link planted in
// the data folder must never let the update change.
std::map<std::string, std::pair<std::string, unsigned>> Snapshot(const fs::path& folder) {
    std::map<std::string, std::pair<std::string, unsigned>> out;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        struct stat info {};
        stat(entry.path().c_str(), &info);
        out[fs::relative(entry.path(), folder).string()] = {ReadWholeFile(entry.path()), unsigned(info.st_mode)};
    }
    return out;
}

TEST_F(Hostile, LinksPlantedInTheDataFolderAreNeverFollowed) {
    const fs::path sentinel = temp.path() / "sentinel";
    WriteFile(sentinel / "extra" / "a.bin", "outside a");
    WriteFile(sentinel / "extra" / "z.bin", "outside z");
    WriteFile(sentinel / "secret.txt", "outside secret");
    fs::permissions(sentinel / "secret.txt", fs::perms::owner_read);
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
        {"a link named like a temporary file", [&] {
             fs::create_symlink(sentinel / "secret.txt", resourceRoot / "extra" / "a.bin.hotstart-part");
         }},
        {"a link named like a resource", [&] {
             fs::remove(resourceRoot / "extra" / "z.bin");
             fs::create_symlink(sentinel / "secret.txt", resourceRoot / "extra" / "z.bin");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(data);
        PlacePersistent(7);
        c.plant();
        PlayerRun run = RunPlayer(UntilGameOrMessage());
        EXPECT_TRUE(run.Logs("[info] game version 3\n")) << run.Transcript();
        EXPECT_TRUE(run.Logs("is removed, not followed")) << run.Transcript();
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
    SetPackagedVersion(9);
    PlayerRun installed = RunPlayer(UntilGameOrMessage());
    EXPECT_TRUE(installed.Logs("安装了一个最新版本")) << installed.Transcript();
    EXPECT_TRUE(Snapshot(sentinel) == before) << "a file outside the data folder was deleted";
}

}  // namespace
}  // namespace e2e
