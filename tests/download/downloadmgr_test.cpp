// The text downloader against a real HTTP server: text and error to the
// callback, exactly once, and never after the component is gone.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "hotstart/assets/AssetBundleManager.h"
#include "hotstart/assets/ResourceWebRequester.h"
#include "assets/frame_runner.h"
#include "hotstart/download/DownLoadMgr.h"
#include "hotstart/engine/engine.h"
#include "hotstart/services/CoroutineMgr.h"
#include "support/fault_server.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

using namespace hotstart;

namespace {

// No error means success. Text and error can both be set, as with a 500 answer that has a body.
struct Answer {
    std::string text;
    std::optional<std::string> error;
};

// Members are built in the order they are declared: the engine must stand before the objects
// created in it and before the frame runner that refers to it. The folder and the server belong to
// the suite, so files written by one test are still there for the next.
struct DownLoadMgrTest : ::testing::Test {
    // One server for the suite: stopping one waits out the keep-alive time
    // of the connections the client keeps open.
    static void SetUpTestSuite() {
        // The server is given the folder's path, so the folder is made first and deleted last.
        folderStorage = new TempDir();
        serverStorage = new FaultServer(folderStorage->str());
    }
    static void TearDownTestSuite() {
        delete serverStorage;
        delete folderStorage;
    }
    static inline TempDir* folderStorage = nullptr;
    static inline FaultServer* serverStorage = nullptr;

    LogCapture log;
    TempDir& folder = *folderStorage;
    FaultServer& server = *serverStorage;
    engine::Engine engine;
    // A running fetch can be found here by its address, which lets tests watch it apart from the
    // downloader.
    AssetBundles::AssetBundleManager* manager =
        engine::SceneObject::Create("Services")->AddComponent<AssetBundles::AssetBundleManager>();
    DownLoadMgr* downloader = engine::SceneObject::Create("Downloader")->AddComponent<DownLoadMgr>();
    std::vector<Answer> answers;

    // The server outlives each test, so a fault left unused would otherwise hit the next one.
    DownLoadMgrTest() {
        folder.Write("res_version.bytes", "12|3|http://example.invalid/app.apk");
        server.ClearFaults();
    }

    FrameRunner frames{engine};

    void Frame() { frames.Frame(); }
    bool RunUntil(const std::function<bool()>& done) { return frames.RunUntil(done); }
    void Download(const std::string& url) {
        // Each call adds an entry, so a callback that runs twice shows up as two answers.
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
        bool injected;
        std::optional<std::string> error;
        std::string text;
    };
    // The error is the HTTP status line. The 404 comes with empty text, while the 500 hands over
    // the server's body as well. The fault of the first row is not used, since nothing is injected
    // there.
    const Case cases[] = {
        {"/res_version.bytes", Fault::NotFound, false, std::nullopt, "12|3|http://example.invalid/app.apk"},
        {"/res_version.bytes", Fault::NotFound, true, "HTTP/1.1 404 Not Found", ""},
        {"/res_version.bytes", Fault::ServerError, true, "HTTP/1.1 500 Internal Server Error", "server error"},
    };
    int round = 0;
    // The server counts for the whole suite, so only the difference belongs to this test.
    const int before = server.RequestCount("/res_version.bytes");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error.value_or("success"));
        // The fault is set for the bare path although the address has a query; requests are
        // counted by the bare path too.
        if (c.injected) server.InjectFault(c.path, c.fault, 1);
        answers.clear();
        // A time-stamp query keeps each address unique, as the launcher does.
        Download(server.url() + c.path + "?" + std::to_string(++round));
        EXPECT_TRUE(answers.empty()) << "the fetch starts on a later frame";
        ASSERT_TRUE(RunUntil([&] { return !answers.empty(); }));
        // A second callback would need time to turn up, so a few more frames run before the count
        // is checked.
        for (int i = 0; i < 3; ++i) Frame();
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].error, c.error);
        EXPECT_EQ(answers[0].text, c.text);
    }
    // One request for each row: a failed answer is not fetched again.
    EXPECT_EQ(server.RequestCount("/res_version.bytes") - before, 3);
}

TEST_F(DownLoadMgrTest, AnUnreachableServerGivesAnError) {
    std::string url;
    {
        // Taking the address from a server that ends with this block gives a well-formed address
        // where nothing should be listening any more.
        FaultServer gone(folder.str());
        url = gone.url() + "/res_version.bytes";
    }
    Download(url);
    ASSERT_TRUE(RunUntil([&] { return !answers.empty(); }));
    ASSERT_TRUE(answers[0].error);
    // The wording depends on the client library and the system, so only its presence is checked.
    EXPECT_FALSE(answers[0].error->empty());
}

TEST_F(DownLoadMgrTest, TwoDownloadsOfOneAddressAtOnceAreRefused) {
    const std::string url = server.url() + "/res_version.bytes";
    Download(url);
    Download(url);  // its routine's first step throws; the loop logs it
    // The refused call reports through the log alone. Its callback never runs, and the first
    // download goes on undisturbed.
    EXPECT_TRUE(log.Contains(engine::LogType::Exception, url));
    ASSERT_TRUE(RunUntil([&] { return !answers.empty(); }));
    for (int i = 0; i < 3; ++i) Frame();
    EXPECT_EQ(answers.size(), 1u);
    EXPECT_FALSE(answers[0].error);
}

TEST_F(DownLoadMgrTest, ADestroyedDownloaderNeverCallsBack) {
    folder.Write("big.bytes", std::string(64 * 1024, 'x'));
    // The slow answer keeps the fetch under way while the downloader is destroyed; the check on
    // the manager below proves that it really was.
    server.InjectFault("/big.bytes", Fault::Slow, 1);
    const std::string url = server.url() + "/big.bytes";
    Download(url);
    Frame();
    ASSERT_NE(manager->GetAssetBundleAsyncCreater(url), nullptr);
    engine::Object::Destroy(downloader);
    // The manager finishes and drops the request without the downloader. Only after that does an
    // empty answer list prove that the callback was held back.
    ASSERT_TRUE(RunUntil([&] { return manager->GetAssetBundleAsyncCreater(url) == nullptr; }));
    for (int i = 0; i < 5; ++i) Frame();
    EXPECT_TRUE(answers.empty());
}

namespace {

// A managed routine that waits on a nested download, then would go on.
engine::Routine FetchThenGoOn(DownLoadMgr* downloader, std::string url, std::vector<Answer>* answers, bool* wentOn) {
    // Yielding the inner routine makes this one wait for its end. The callback holds a copy of the
    // answers pointer and nothing of this routine, so it can still run after the routine is
    // stopped; what it points to must live until then.
    co_yield downloader->IE_DownLoadTxt(std::move(url), [answers](const std::string& text,
                                                                   const std::optional<std::string>& error) {
        answers->push_back({text, error});
    });
    *wentOn = true;
}

}  // namespace

TEST_F(DownLoadMgrTest, StoppingTheRoutineThatWaitsLetsTheNestedDownloadEndAndReturnItsRequester) {
    using AssetBundles::ResourceWebRequester;
    struct Case {
        const char* name;
        std::function<void()> stop;
    };
    int restarted = 0;
    const std::vector<Case> cases = {
        {"StopCoroutine", [] { CoroutineMgr::StopCoroutine("fetch"); }},
        {"StopAllCoroutines", [] { CoroutineMgr::StopAllCoroutines(); }},
        {"a start under the same name", [&restarted] {
             // The counter is passed as a parameter, not captured: a coroutine copies its
             // parameters into its own frame, while captures stay in the lambda object, which is a
             // temporary and may be gone when the routine runs.
             CoroutineMgr::StartCoroutine([](int* count) -> engine::Routine {
                 ++*count;
                 co_return;
             }(&restarted), "fetch");
         }},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The requester comes back to the pool: as many idle after as before
        // plus the ones created meanwhile.
        const std::size_t idleBefore = ResourceWebRequester::IdleCount();
        const int createdBefore = ResourceWebRequester::CreatedCount();
        answers.clear();
        bool wentOn = false;
        CoroutineMgr::StartCoroutine(
            FetchThenGoOn(downloader, server.url() + "/res_version.bytes?" + std::to_string(++round), &answers, &wentOn),
            "fetch");
        // StartCoroutine runs the routine up to its wait at once, so the request is queued before
        // any frame, and the stop below meets it there.
        ASSERT_EQ(manager->queuedRequesterCount(), 1u);
        c.stop();
        ASSERT_TRUE(RunUntil([&] { return !answers.empty(); })) << "the nested download never called back";
        for (int i = 0; i < 3; ++i) Frame();
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].text, "12|3|http://example.invalid/app.apk");
        EXPECT_EQ(answers[0].error, std::nullopt);
        EXPECT_FALSE(wentOn) << "the stopped routine made a step after its wait";
        // If the pool was empty and one requester was created, 0 + 1 = 1 must be idle; if one idle
        // requester was reused, 1 + 0 = 1.
        EXPECT_EQ(ResourceWebRequester::IdleCount(),
                  idleBefore + static_cast<std::size_t>(ResourceWebRequester::CreatedCount() - createdBefore))
            << "a requester was lost from the pool";
        EXPECT_EQ(manager->runningRequesterCount() + manager->queuedRequesterCount(), 0u);
    }
    // Only the third case starts this routine, so one run shows that the newcomer took over the
    // name; having ended, it must leave the name free.
    EXPECT_EQ(restarted, 1);
    EXPECT_FALSE(CoroutineMgr::HasCoroutine("fetch"));
}
