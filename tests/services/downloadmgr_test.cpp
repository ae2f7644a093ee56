// The text downloader against a real HTTP server: text and error to the
// callback, exactly once, and never after the component is gone.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "assets/AssetBundleManager.h"
#include "assets/frame_runner.h"
#include "engine/engine.h"
#include "services/DownLoadMgr.h"
#include "support/fault_server.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

// No error means success. The text can be filled beside an error, as with the body of a 500
// answer.
struct Answer {
    std::string text;
    std::optional<std::string> error;
};

struct DownLoadMgrTest : ::testing::Test {
    // One server for the suite: stopping one waits out the keep-alive time
    // of the connections the client keeps open.
    static void SetUpTestSuite() {
        // The server serves this folder, so the folder is made first and deleted last.
        folderStorage = new TempDir();
        serverStorage = new FaultServer(folderStorage->str());
    }
    static void TearDownTestSuite() {
        delete serverStorage;
        delete folderStorage;
    }
    static inline TempDir* folderStorage = nullptr;
    static inline FaultServer* serverStorage = nullptr;

    // Members are built in this order and destroyed in reverse: the capture is there before the
    // engine and its components exist and goes after them, and the pointers below need the engine
    // already built.
    LogCapture log;
    TempDir& folder = *folderStorage;
    FaultServer& server = *serverStorage;
    engine::Engine engine;
    AssetBundles::AssetBundleManager* manager =
        engine::SceneObject::Create("Services")->AddComponent<AssetBundles::AssetBundleManager>();
    DownLoadMgr* downloader = engine::SceneObject::Create("Downloader")->AddComponent<DownLoadMgr>();
    std::vector<Answer> answers;

    DownLoadMgrTest() {
        // Folder and server are shared by the suite, so the file is written anew and unused faults
        // are dropped before each test.
        folder.Write("res_version.bytes", "12|3|http://example.invalid/app.apk");
        server.ClearFaults();
    }

    FrameRunner frames{engine};

    void Frame() { frames.Frame(); }
    bool RunUntil(const std::function<bool()>& done) { return frames.RunUntil(done); }
    void Download(const std::string& url) {
        downloader->DownLoadTxt(url, [this](const std::string& text, const std::optional<std::string>& error) {
            answers.push_back({text, error});
        });
    }
};

}  // namespace

TEST_F(DownLoadMgrTest, HandsTheTextOrTheErrorToTheCallbackExactlyOnce) {
    struct Case {
        std::string path;
        Fault fault;
        // When false, the fault in the row is ignored and the request is answered normally.
        bool injected;
        std::optional<std::string> error;
        std::string text;
    };
    const Case cases[] = {
        {"/res_version.bytes", Fault::NotFound, false, std::nullopt, "12|3|http://example.invalid/app.apk"},
        {"/res_version.bytes", Fault::NotFound, true, "HTTP/1.1 404 Not Found", ""},
        {"/res_version.bytes", Fault::ServerError, true, "HTTP/1.1 500 Internal Server Error", "server error"},
    };
    int round = 0;
    // The server counts over the whole suite, so only the difference belongs to this test.
    const int before = server.RequestCount("/res_version.bytes");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error.value_or("success"));
        if (c.injected) server.InjectFault(c.path, c.fault, 1);
        answers.clear();
        // A time-stamp query keeps each address unique, as the launcher does.
        Download(server.url() + c.path + "?" + std::to_string(++round));
        EXPECT_TRUE(answers.empty()) << "the fetch starts on a later frame";
        ASSERT_TRUE(RunUntil([&] { return !answers.empty(); }));
        // These extra frames give a second callback the chance to show itself before the count is
        // checked.
        for (int i = 0; i < 3; ++i) Frame();
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].error, c.error);
        EXPECT_EQ(answers[0].text, c.text);
    }
    // One request a round: neither the 404 nor the 500 is retried. The count goes by path, so the
    // differing queries add up under one entry.
    EXPECT_EQ(server.RequestCount("/res_version.bytes") - before, 3);
}

TEST_F(DownLoadMgrTest, AnUnreachableServerGivesAnError) {
    std::string url;
    {
        // The server is gone at the end of this block, which leaves an address on which it no
        // longer listens.
        FaultServer gone(folder.str());
        url = gone.url() + "/res_version.bytes";
    }
    Download(url);
    ASSERT_TRUE(RunUntil([&] { return !answers.empty(); }));
    ASSERT_TRUE(answers[0].error);
    EXPECT_FALSE(answers[0].error->empty());
}

TEST_F(DownLoadMgrTest, TwoDownloadsOfOneAddressAtOnceAreRefused) {
    const std::string url = server.url() + "/res_version.bytes";
    Download(url);
    Download(url);  // its routine's first step throws; the loop logs it
    EXPECT_TRUE(log.Contains(engine::LogType::Exception, url));
    ASSERT_TRUE(RunUntil([&] { return !answers.empty(); }));
    for (int i = 0; i < 3; ++i) Frame();
    EXPECT_EQ(answers.size(), 1u);
    // The refusal leaves the first download undisturbed: it still delivers its one answer, without
    // an error.
    EXPECT_FALSE(answers[0].error);
}

TEST_F(DownLoadMgrTest, ADestroyedDownloaderNeverCallsBack) {
    // A larger body sent slowly keeps the fetch going while its downloader is destroyed.
    folder.Write("big.bytes", std::string(64 * 1024, 'x'));
    server.InjectFault("/big.bytes", Fault::Slow, 1);
    const std::string url = server.url() + "/big.bytes";
    Download(url);
    Frame();
    // Makes sure the fetch is really under way; destroying the downloader before that would test
    // nothing.
    ASSERT_NE(manager->GetAssetBundleAsyncCreater(url), nullptr);
    engine::Object::Destroy(downloader);
    // The manager drops the fetch when it is over. Waiting for that first means the silence
    // checked below is not just a fetch still running.
    ASSERT_TRUE(RunUntil([&] { return manager->GetAssetBundleAsyncCreater(url) == nullptr; }));
    for (int i = 0; i < 5; ++i) Frame();
    EXPECT_TRUE(answers.empty());
}
