/*
 * Tests the platform layer against a host activity that records its calls, then runs the channel
 * manager through start-up and download callbacks. The fixture installs a fresh recorder before
 * each PlatformTest, and the tests compare recorded names, arguments and log lines with what
 * SDKUtils, AndroidSDKHelper and AOTConst were asked for. The channel tests work on one shared
 * ChannelManager instance, whose channel and callbacks outlive a test, so a test that needs a bare
 * manager clears it first. The desktop host is tested apart from both, on files in a temporary
 * folder.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "hotstart/config/AOTConst.h"
#include "hotstart/engine/log.h"
#include "hotstart/host/Activity.h"
#include "hotstart/platform/ChannelManager.h"
#include "platform/SDKUtils.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

using namespace hotstart;

using namespace GameChannel;

namespace {

// Records every call, so the tests see exactly what reaches the host.
class RecordingActivity : public host::Activity {
public:
    std::vector<std::pair<std::string, std::vector<std::string>>> calls;
    std::string Call(const std::string& method, const std::vector<std::string>& args) override {
        // Recorded before the answer is chosen, so a call that ends in MissingMethod is listed
        // too.
        calls.push_back({method, args});
        if (method == "GetPfid") return "kya";
        if (method == "GetChid") return "ch7";
        if (method == "GetMyConfig") return "http://127.0.0.1:9/check";
        throw host::MissingMethod(method);
    }
};

// SDKUtils holds on to the first activity it fetches and AOTConst holds static flags, so both are
// reset before and after each test; otherwise an earlier test's activity would go on answering.
struct PlatformTest : ::testing::Test {
    void SetUp() override {
        AOTConst::Reset();
        SDKUtils::Reset();
        host::Activity::SetCurrent(activity);
    }
    void TearDown() override {
        host::Activity::SetCurrent(nullptr);
        SDKUtils::Reset();
        AOTConst::Reset();
    }
    std::shared_ptr<RecordingActivity> activity = std::make_shared<RecordingActivity>();
};

}  // namespace

TEST_F(PlatformTest, QueriesReachTheActivityByNameWithTheirArguments) {
    EXPECT_EQ(SDKUtils::GetPfid(), "kya");
    EXPECT_EQ(SDKUtils::GetChid(), "ch7");
    EXPECT_EQ(SDKUtils::GetPostWeb(), "http://127.0.0.1:9/check");
    ASSERT_EQ(activity->calls.size(), 3u);
    EXPECT_EQ(activity->calls[2].first, "GetMyConfig");
    // The file name comes first and the key second, the same order DesktopActivity expects for
    // GetMyConfig.
    EXPECT_EQ(activity->calls[2].second, (std::vector<std::string>{"channel_myConfig.xml", "postWeb"}));
}

TEST_F(PlatformTest, DebugModePfidNeverAsksTheHost) {
    AOTConst::debugMode = true;
    // With no activity installed, the pfid can come from nowhere but the debug setting. The chid
    // has no such shortcut, so it falls through to the missing host.
    host::Activity::SetCurrent(nullptr);
    EXPECT_EQ(SDKUtils::GetPfid(), "hhdev");
    LogCapture log;
    EXPECT_EQ(SDKUtils::GetChid(), "") << "no activity: an empty answer";
    EXPECT_TRUE(log.Contains(engine::LogType::Log, "GetJo:null"));
}

TEST_F(PlatformTest, TheActivityIsFetchedOnce) {
    SDKUtils::GetChid();
    // The replacement records into its own list, so two calls in the first recorder show that
    // neither went to the second.
    host::Activity::SetCurrent(std::make_shared<RecordingActivity>());
    SDKUtils::GetChid();
    EXPECT_EQ(activity->calls.size(), 2u) << "the first activity keeps answering";
}

TEST_F(PlatformTest, FuncCallLogsAMissingMethodAndReturns) {
    LogCapture log;
    // The recorder throws MissingMethod for this name. If FuncCall let it escape, the test would
    // fail here before reaching the log check.
    AndroidSDKHelper::FuncCall("NoSuchMethod", {});
    EXPECT_TRUE(log.Contains("call sdk get exception methodName:NoSuchMethod message: "));
}

TEST_F(PlatformTest, PostWebIsReadAnewAndLoggedUnlessTesting) {
    LogCapture log;
    // SetUp has reset AOTConst, so no source is set yet. The read still logs its line, with
    // nothing after the colon.
    AOTConst::postWeb();
    EXPECT_EQ(log.Messages(engine::LogType::Error), std::vector<std::string>{"SendPostRequest postWeb:"})
        << "no source connected: an empty address";
    EXPECT_TRUE(activity->calls.empty());
    log.Clear();
    AOTConst::SetPostWebSource(&SDKUtils::GetPostWeb);
    AOTConst::postWeb();
    AOTConst::postWeb();
    EXPECT_EQ(log.Count(engine::LogType::Error, "SendPostRequest postWeb:http://127.0.0.1:9/check"), 2);
    AOTConst::testApk = true;
    AOTConst::Set("testHost", "10.1.2.3");
    activity->calls.clear();
    log.Clear();
    EXPECT_EQ(AOTConst::postWeb(), "http://10.1.2.3:8000/check_version");
    EXPECT_TRUE(activity->calls.empty());
    EXPECT_EQ(log.lines().size(), 0u);
}

TEST(DesktopHost, AnswersFromHostJsonAndTheNamedXmlFile) {
    TempDir app;
    // configFiles maps the name a caller passes to a file in the app folder; the key attribute
    // then selects the entry whose text is returned.
    app.Write("host.json", R"({"pfid":"kya","chid":"c1","configFiles":{"channel_myConfig.xml":"channel_myConfig.xml"}})");
    app.Write("channel_myConfig.xml", R"(<config><entry key="postWeb">http://127.0.0.1:8000/check_version</entry></config>)");
    host::DesktopActivity activity(app.str());
    EXPECT_EQ(activity.Call("GetPfid", {}), "kya");
    EXPECT_EQ(activity.Call("GetChid", {}), "c1");
    EXPECT_EQ(activity.Call("GetMyConfig", {"channel_myConfig.xml", "postWeb"}), "http://127.0.0.1:8000/check_version");
    EXPECT_EQ(activity.Call("GetMyConfig", {"channel_myConfig.xml", "missing"}), "");
    LogCapture log;
    // This name is not listed in configFiles. The answer is an empty string plus an Error line,
    // not an exception.
    EXPECT_EQ(activity.Call("GetMyConfig", {"../etc/passwd", "x"}), "");
    EXPECT_TRUE(log.Contains(engine::LogType::Error, "refused"));
    // A known method with nothing to report answers with an empty string, while an unknown one
    // throws, so callers can tell the two apart.
    EXPECT_EQ(activity.Call("InstallApk", {}), "");
    EXPECT_THROW(activity.Call("Explode", {}), host::MissingMethod);
}

TEST(Channels, CreateChannelParsesMemberNamesAndIntegersOnly) {
    auto* m = ChannelManager::Instance();
    struct Case {
        std::string name;
        bool ok;
    };
    // The whole string has to match: a different case, a trailing newline or a letter after the
    // digit is rejected just as an empty name is.
    for (const Case& c : std::vector<Case>{{"Test", true}, {"0", true}, {"17", true}, {"test", false},
                                           {"Test\n", false}, {"", false}, {"1x", false}}) {
        SCOPED_TRACE(c.name);
        if (c.ok) {
            // dynamic_cast of a null pointer gives null, so this catches a missing channel as well
            // as one of another type.
            EXPECT_NE(dynamic_cast<TestChannel*>(m->CreateChannel(c.name).get()), nullptr);
        } else {
            EXPECT_THROW(m->CreateChannel(c.name), std::invalid_argument);
        }
    }
}

TEST(Channels, InitSdkCompletesOnceAndDownloadEndClearsAllCallbacks) {
    auto* m = ChannelManager::Instance();
    m->channel.reset();
    EXPECT_TRUE(m->IsInternalVersion());
    m->Init("Test");
    // The manager keeps the name passed to Init, while the channel reports a package name of its
    // own; the two need not agree.
    EXPECT_EQ(m->packageName, "Test");
    EXPECT_EQ(m->channel->GetPackageName(), "Vostrel");
    int initCalls = 0;
    // TestChannel completes within this call, so the count is 1 at once. The callback is then
    // dropped, and the late completion below finds nothing to run.
    m->InitSDK([&] { ++initCalls; });
    EXPECT_EQ(initCalls, 1);
    EXPECT_FALSE(m->initPending());
    m->InitSDKComplete("late");
    EXPECT_EQ(initCalls, 1);

    int ok = 0, fail = 0, progress = 0;
    m->StartDownLoadGame("http://127.0.0.1/app.apk", [&] { ++ok; }, [&] { ++fail; }, [&](int p) { progress = p; },
                         "app.apk");
    m->DownLoadGameProgress(40);
    // The first end runs the fail callback and clears all three. The second end and the 90
    // therefore reach nobody: ok stays 0, fail 1 and progress 40.
    m->DownLoadGameEnd(false);
    m->DownLoadGameEnd(true);
    m->DownLoadGameProgress(90);
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(fail, 1);
    EXPECT_EQ(progress, 40);
    EXPECT_FALSE(m->downLoadGameSucceed || m->downLoadGameFail || m->downLoadGameProgress);
}

TEST(Channels, OperationsThatNeedAChannelRaiseBeforeOneIsCreated) {
    auto* m = ChannelManager::Instance();
    m->channel.reset();
    // Cleared by hand so that the check after the failed download speaks about that call and not
    // about callbacks left by an earlier test.
    m->downLoadGameSucceed = nullptr;
    m->downLoadGameFail = nullptr;
    m->downLoadGameProgress = nullptr;
    int calls = 0;
    try {
        m->InitSDK([&] { ++calls; });
        ADD_FAILURE() << "InitSDK without a channel returned";
    } catch (const NoChannel& e) {
        EXPECT_STREQ(e.what(), "InitSDK: no channel has been created (ChannelManager::Init first)");
    }
    EXPECT_FALSE(m->initPending()) << "nothing left waiting for an initialisation that cannot come";
    try {
        m->StartDownLoadGame("http://127.0.0.1/app.apk", [&] { ++calls; }, [&] { ++calls; }, [&](int) { ++calls; },
                             "app.apk");
        ADD_FAILURE() << "StartDownLoadGame without a channel returned";
    } catch (const NoChannel& e) {
        EXPECT_STREQ(e.what(), "StartDownLoadGame: no channel has been created (ChannelManager::Init first)");
    }
    // The callbacks refer to this test's locals, so keeping them after the throw would leave the
    // shared manager with dangling references.
    EXPECT_FALSE(m->downLoadGameSucceed || m->downLoadGameFail || m->downLoadGameProgress);
    EXPECT_EQ(calls, 0);
}

namespace {
// A channel whose SDK reports back later, as a real store SDK does.
class LaterChannel : public TestChannel {
public:
    // Does not report completion, so the initialisation stays pending until the test calls
    // InitSDKComplete itself.
    void Init() override {}
};
}  // namespace

TEST(Channels, ACallbackThatRegistersAgainIsKept) {
    auto* m = ChannelManager::Instance();
    m->channel = std::make_shared<LaterChannel>();
    std::vector<std::string> ran;
    m->InitSDK([&] {
        ran.push_back("first init");
        m->InitSDK([&] { ran.push_back("second init"); });
    });
    // The callback registers a second one while it runs. Clearing the slot after the call instead
    // of before it would wipe out that new registration.
    m->InitSDKComplete("ready");
    EXPECT_TRUE(m->initPending()) << "the initialisation the callback started is still pending";
    m->InitSDKComplete("ready again");
    EXPECT_FALSE(m->initPending());

    m->StartDownLoadGame(
        "http://127.0.0.1/app.apk", [&] { ran.push_back("first ok"); },
        [&] {
            ran.push_back("first fail, retried");
            m->StartDownLoadGame(
                "http://127.0.0.1/app.apk", [&] { ran.push_back("retry ok"); }, [&] { ran.push_back("retry fail"); },
                [](int) {}, "app.apk");
        },
        [](int) {}, "app.apk");
    // The same rule for downloads: the fail callback starts a retry, whose three callbacks must
    // survive the clearing that belongs to the first attempt.
    m->DownLoadGameEnd(false);
    EXPECT_TRUE(m->downLoadGameSucceed && m->downLoadGameFail && m->downLoadGameProgress);
    m->DownLoadGameEnd(true);
    EXPECT_EQ(ran, (std::vector<std::string>{"first init", "second init", "first fail, retried", "retry ok"}));
    m->channel.reset();
}
