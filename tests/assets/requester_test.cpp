// Web requesters: the pools, the queue of at most five running transfers, the
// choice between a downloaded and a packaged copy, errors, and duplicates.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "hotstart/assets/AssetAsyncLoader.h"
#include "hotstart/assets/AssetBundleAsyncLoader.h"
#include "hotstart/assets/ResourceWebRequester.h"
#include "pipeline_fixture.h"

using namespace hotstart;

using AssetBundles::AssetAsyncLoader;
using AssetBundles::AssetBundleAsyncLoader;
using AssetBundles::ResourceWebRequester;

// [SECTION] pools

template <class T>
struct PoolTest : ::testing::Test {};
using PooledTypes = ::testing::Types<ResourceWebRequester, AssetBundleAsyncLoader, AssetAsyncLoader>;
// Runs the pool test once for each of the three types, so each must offer the same static pool
// calls: Get, Recycle, IdleCount and CreatedCount.
TYPED_TEST_SUITE(PoolTest, PooledTypes);

TYPED_TEST(PoolTest, ReusesIdleHandlesFirstInFirstOutAndNumbersNewOnes) {
    // Earlier tests may have left idle handles: take them out first so the
    // next Get has to create.
    std::vector<TypeParam*> drained;
    while (TypeParam::IdleCount() > 0) drained.push_back(TypeParam::Get());

    // Counts and numbers run on across tests in one process, so the checks are relative. With
    // before at 4, the new handles are numbered 5, 6 and 7.
    const int before = TypeParam::CreatedCount();
    TypeParam* first = TypeParam::Get();
    TypeParam* second = TypeParam::Get();
    EXPECT_EQ(first->Sequence(), before + 1);
    EXPECT_EQ(second->Sequence(), before + 2);

    // Returned in the reverse of their creation order: second enters the pool first and so must
    // leave it first. A last-in, first-out pool would hand out first here and fail.
    TypeParam::Recycle(second);
    TypeParam::Recycle(first);
    EXPECT_EQ(TypeParam::Get(), second);
    EXPECT_EQ(TypeParam::Get(), first);
    EXPECT_EQ(first->Sequence(), before + 1) << "a reused handle keeps its number";
    // Both idle handles are out again, so this Get has to create. Reaching before + 3 also shows
    // that the two reuses created nothing.
    TypeParam* third = TypeParam::Get();
    EXPECT_EQ(third->Sequence(), before + 3);
    EXPECT_EQ(TypeParam::CreatedCount(), before + 3);

    // Puts back the handles this test took, including the ones drained at the start, so later
    // tests find them idle in the pool again.
    for (TypeParam* handle : {first, second, third}) TypeParam::Recycle(handle);
    for (TypeParam* handle : drained) TypeParam::Recycle(handle);
}

// [SECTION] fetching

struct RequesterTest : PipelineTest {
    // The two copies of both.txt have different bodies, so the text of a finished request tells
    // which root it was read from. The version file exists only in the packaged root.
    void SetUp() override {
        served.Write("AssetBundles/res_version.bytes", "7|0|packaged");
        served.Write("AssetBundles/both.txt", "packaged copy");
        data.Write("AssetBundles/both.txt", "downloaded copy");
    }
    // Uses EXPECT because a gtest ASSERT cannot be used in a function that returns a value; after
    // a timeout the unfinished requester is still returned. The requester must not be null, since
    // the wait dereferences it.
    ResourceWebRequester* Finish(ResourceWebRequester* requester) {
        EXPECT_TRUE(RunUntil([&] { return requester->isDone(); }));
        return requester;
    }
};

TEST_F(RequesterTest, ProgressIsZeroWhileQueuedAndOneOnceDoneAlsoAfterAFailure) {
    auto* found = manager->RequestAssetFileAsync("res_version.bytes", true);
    auto* missing = manager->RequestAssetFileAsync("missing.bytes", true);
    // No frame has run yet, so both requests still sit in the queue and these checks see the state
    // before any start.
    EXPECT_EQ(found->state(), ResourceWebRequester::State::Queued);
    EXPECT_EQ(found->progress(), 0.0f);
    EXPECT_FALSE(found->isDone());
    EXPECT_TRUE(found->MoveNext()) << "a routine keeps waiting on it";
    EXPECT_EQ(found->Current(), nullptr);

    Finish(found);
    Finish(missing);
    // Progress reaches 1 for the missing file too, so it says only that the request has ended;
    // error() tells whether it succeeded.
    EXPECT_EQ(found->progress(), 1.0f);
    EXPECT_EQ(missing->progress(), 1.0f);
    EXPECT_FALSE(found->MoveNext());
    found->Dispose();
    missing->Dispose();
}

TEST_F(RequesterTest, ErrorIsNullAfterSuccessAndTheStatusLineAfterAnErrorStatus) {
    struct Case {
        std::string path;
        std::optional<std::string> error;
        std::string body;
    };
    const Case cases[] = {
        {"/AssetBundles/res_version.bytes", std::nullopt, "7|0|packaged"},
        {"/AssetBundles/nothing-here.bytes", "HTTP/1.1 404 Not Found", ""},
    };
    for (const Case& c : cases) {
        // The failure count further down covers one case only because the log is emptied here.
        log.Clear();
        const std::string url = server.url() + c.path;
        auto* requester = Finish(manager->DownloadAssetFileAsync(url));
        EXPECT_EQ(requester->error(), c.error) << c.path;
        EXPECT_EQ(requester->text(), c.body) << c.path;
        EXPECT_EQ(requester->url(), url);
        EXPECT_EQ(requester->assetbundleName(), url) << "a download is keyed by its address";
        // The failure is logged exactly once, however many frames follow.
        Frame();
        Frame();
        EXPECT_EQ(log.Count(engine::LogType::Error, "url:" + url), c.error ? 1 : 0) << c.path;
        if (c.error) {
            // The error and the address are joined without a separator, so the logged text reads
            // "HTTP/1.1 404 Not Foundurl:" followed by the address.
            EXPECT_TRUE(log.Contains(engine::LogType::Error, *c.error + "url:" + url));
        }
        requester->Dispose();
    }
}

TEST_F(RequesterTest, AnUnreachableServerEndsWithTheTransportError) {
    // Held in an optional so that the server can be destroyed in the middle of the test. Its
    // address has to be copied before the reset.
    std::optional<GateServer> gone(std::in_place, served.str());
    const std::string url = gone->url() + "/AssetBundles/res_version.bytes";
    gone.reset();  // nothing listens on that port any more
    auto* requester = Finish(manager->DownloadWebResourceAsync(url));
    // An ASSERT, because the following checks dereference the optional error.
    ASSERT_TRUE(requester->error());
    EXPECT_FALSE(requester->error()->empty());
    // The wording of a transport error is left open; it only has to be non-empty and not an HTTP
    // status line, since no response arrived.
    EXPECT_EQ(requester->error()->find("HTTP/1.1"), std::string::npos) << *requester->error();
    EXPECT_TRUE(requester->text().empty());
    requester->Dispose();
}

TEST_F(RequesterTest, TheDownloadedCopyWinsThroughFileUnlessOnlyThePackagedOneIsAsked) {
    struct Case {
        const char* what;
        // Kept as a function so that each request is made in its own turn of the loop. All three
        // use the key both.txt and would collide if they were made together.
        std::function<ResourceWebRequester*()> request;
        std::string urlStart;
        std::string body;
    };
    const std::string persistentUrl = "file://" + (persistentRoot() / "both.txt").string();
    const std::string packagedUrl = (packagedRoot() / "both.txt").string();
    const Case cases[] = {
        {"bundle request", [&] { return manager->RequestAssetBundleAsync("both.txt"); }, persistentUrl,
         "downloaded copy"},
        {"file request", [&] { return manager->RequestAssetFileAsync("both.txt", false); }, persistentUrl,
         "downloaded copy"},
        {"packaged only", [&] { return manager->RequestAssetFileAsync("both.txt", true); }, packagedUrl,
         "packaged copy"},
    };
    for (const Case& c : cases) {
        auto* requester = Finish(c.request());
        EXPECT_EQ(requester->url(), c.urlStart) << c.what;
        EXPECT_EQ(requester->text(), c.body) << c.what;
        EXPECT_FALSE(requester->error()) << c.what;
        // Frees the key both.txt for the next case, so this has to come after the last read of the
        // requester.
        requester->Dispose();
    }
}

TEST_F(RequesterTest, ARefusedPathFailsWithoutReadingAnything) {
    // A refused path still yields a requester, which ends with an error like any other failed
    // request. The log gets both the reason with the path and the general failure text.
    auto* requester = Finish(manager->RequestAssetFileAsync("../outside.txt", true));
    EXPECT_EQ(requester->error(), "New www failed!!!");
    EXPECT_TRUE(log.Contains(engine::LogType::Error, "refused unsafe path \"../outside.txt\""));
    EXPECT_TRUE(log.Contains(engine::LogType::Error, "New www failed!!!"));
    requester->Dispose();
}

TEST_F(RequesterTest, ASecondRequestForAKeyInFlightIsNullForBundlesAndAnErrorForFiles) {
    auto* first = manager->RequestAssetBundleAsync("res_version.bytes");
    ASSERT_NE(first, nullptr);
    // The key is taken from the moment of the request: no frame has run, so the first request is
    // still queued when the second one is turned down.
    EXPECT_EQ(manager->RequestAssetBundleAsync("res_version.bytes"), nullptr);
    EXPECT_EQ(manager->GetAssetBundleAsyncCreater("res_version.bytes"), first);
    EXPECT_THROW(manager->RequestAssetFileAsync("res_version.bytes"), std::invalid_argument);

    // A download's key is its full address, so it does not clash with the request for the same
    // file under its relative name.
    const std::string url = ServedUrl("AssetBundles/res_version.bytes");
    auto* download = manager->DownloadAssetFileAsync(url);
    EXPECT_THROW(manager->DownloadAssetFileAsync(url), std::invalid_argument);
    EXPECT_THROW(manager->DownloadAssetBundleAsync(url), std::invalid_argument);
    EXPECT_THROW(manager->DownloadWebResourceAsync(url), std::invalid_argument);
    // Seven calls were made up to here, but only first and download were accepted.
    EXPECT_EQ(manager->queuedRequesterCount(), 2u) << "a refused request queues nothing";

    Finish(first);
    Finish(download);
    EXPECT_EQ(first->text(), "7|0|packaged") << "the first fetch is untouched";
    first->Dispose();
    download->Dispose();
    // Once it is done the key is free again.
    auto* again = manager->RequestAssetBundleAsync("res_version.bytes");
    ASSERT_NE(again, nullptr);
    Finish(again)->Dispose();
}

TEST_F(RequesterTest, AFinishedCallerRequestIsLeftToItsCaller) {
    auto* requester = Finish(manager->RequestAssetFileAsync("res_version.bytes", true));
    // Gives the manager several passes in which it could wrongly recycle the finished requester.
    for (int i = 0; i < 3; ++i) Frame();
    EXPECT_FALSE(requester->pooled());
    EXPECT_EQ(requester->text(), "7|0|packaged") << "the body stays readable until Dispose";
    requester->Dispose();
    // Reading the requester after Dispose relies on the pool keeping the object alive. Dispose
    // also clears the body, so a caller must copy the text before it.
    EXPECT_TRUE(requester->pooled());
    EXPECT_TRUE(requester->text().empty());
}

// [SECTION] the queue

struct QueueTest : PipelineTest {
    // The two lists run in parallel: requesters[i] fetches files[i]. Complete and Running rely on
    // that index.
    std::vector<std::string> files;
    std::vector<ResourceWebRequester*> requesters;

    void SetUp() override {
        for (int i = 0; i < 8; ++i) {
            files.push_back("d" + std::to_string(i) + ".txt");
            served.Write(files.back(), "file " + std::to_string(i));
            // Held before any request is made, so no transfer can end until the test releases it.
            server.Hold(ServedPath(files.back()));
        }
    }
    // Also runs after a failed ASSERT, when transfers may still be held. They are released first,
    // since a held one could not finish, and each requester is disposed only after its wait.
    void TearDown() override {
        server.ReleaseAll();
        for (auto* requester : requesters) {
            RunUntil([&] { return requester->isDone(); });
            requester->Dispose();
        }
    }
    void RequestAll() {
        for (auto& file : files) requesters.push_back(manager->DownloadAssetFileAsync(ServedUrl(file)));
    }
    // Translates the running requesters into their request indices. One that is not in the list
    // maps to requesters.size(), for example 8 after RequestAll, and so shows up in a comparison.
    std::vector<int> Running() const {
        std::vector<int> running;
        for (auto* requester : manager->runningRequesters()) {
            running.push_back(static_cast<int>(std::find(requesters.begin(), requesters.end(), requester) -
                                               requesters.begin()));
        }
        // Sorted because the tests compare which requests run, not their position in the manager's
        // list.
        std::sort(running.begin(), running.end());
        return running;
    }
    // Lets the held transfer end and waits until its body has arrived.
    void Complete(int index) {
        // The wait runs no frames, so the body arrives while the manager still counts the request
        // as running. The test thus chooses the frame that notices the end.
        server.Release(ServedPath(files[index]));
        ASSERT_TRUE(WaitFor([&] { return !requesters[index]->text().empty(); })) << files[index];
    }
};

TEST_F(QueueTest, EightRequestsRunFiveAtOnceAndTheRestStartInRequestOrder) {
    RequestAll();
    EXPECT_EQ(manager->queuedRequesterCount(), 8u);
    EXPECT_EQ(manager->runningRequesterCount(), 0u) << "nothing starts before the next pass";

    Frame();
    // The first pass fills all five places at once, leaving 8 - 5 = 3 in the queue.
    EXPECT_EQ(Running(), (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(manager->queuedRequesterCount(), 3u);
    for (int i = 5; i < 8; ++i) EXPECT_EQ(requesters[i]->state(), ResourceWebRequester::State::Queued);

    Complete(2);
    Frame();  // retires 2; a caller's request ends the step before any start
    EXPECT_TRUE(requesters[2]->isDone());
    EXPECT_EQ(Running(), (std::vector<int>{0, 1, 3, 4}));
    Frame();
    // Four were running, so one place was free and only request 5, the oldest in the queue,
    // starts.
    EXPECT_EQ(Running(), (std::vector<int>{0, 1, 3, 4, 5}));

    Complete(0);
    Complete(4);
    Frame();  // the backward walk meets 4 first and stops there
    EXPECT_EQ(Running(), (std::vector<int>{0, 1, 3, 5}));
    Frame();
    // The second finished request needs a frame of its own, and that frame starts nothing either.
    EXPECT_EQ(Running(), (std::vector<int>{1, 3, 5}));
    Frame();
    // With three running there are two free places, and one pass fills both.
    EXPECT_EQ(Running(), (std::vector<int>{1, 3, 5, 6, 7}));
    EXPECT_EQ(manager->queuedRequesterCount(), 0u);

    server.ReleaseAll();
    ASSERT_TRUE(RunUntil([&] { return manager->runningRequesterCount() == 0; }));
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(requesters[i]->text(), "file " + std::to_string(i));
        // Waiting in the queue or being held must not make the manager ask the server twice for
        // the same file.
        EXPECT_EQ(server.RequestCount(ServedPath(files[i])), 1);
    }
}

TEST_F(QueueTest, AFinishedCallerRequestEndsTheRequesterStepForItsFrame) {
    const std::string bundle = "x.assetbundle";
    content.Add(bundle, {{"x/one.txt", "X"}});
    Publish();
    auto* loader = manager->LoadAssetBundleAsync(bundle);
    // Stored in the list so that TearDown disposes it; the bundle loader is disposed by the test
    // itself.
    requesters.push_back(manager->DownloadAssetFileAsync(ServedUrl(files[0])));
    Frame();
    ASSERT_EQ(manager->runningRequesterCount(), 2u);
    // The bundle request sits below the download in the running list, so
    // the backward walk meets the download first.
    ASSERT_EQ(manager->runningRequesters().front()->assetbundleName(), bundle);

    // Both transfers end before the next pass looks at either.
    ASSERT_TRUE(WaitFor([&] { return TransferEnded(bundle); }));
    Complete(0);
    Frame();
    EXPECT_TRUE(requesters[0]->isDone());
    EXPECT_FALSE(manager->IsAssetBundleLoaded(bundle)) << "its bundle request waits for the next frame";
    EXPECT_FALSE(loader->isDone());

    // Nothing above the bundle request ends the walk now, so this one pass both loads the bundle
    // and finishes its loader.
    Frame();
    EXPECT_TRUE(loader->isDone());
    EXPECT_NE(loader->assetbundle(), nullptr);
    loader->Dispose();
}
