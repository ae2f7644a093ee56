// Launch settings read by other layers.
#include <gtest/gtest.h>

#include "hotstart/config/AOTConst.h"
#include "hotstart/engine/web_request.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

using namespace hotstart;

using engine::WebRequest;

// The settings are static and would carry over into the next test, so they are reset on both sides
// of each one; TearDown also runs when an ASSERT ends a test early.
class AOTConstWebLimits : public ::testing::Test {
protected:
    void SetUp() override { AOTConst::Reset(); }
    void TearDown() override { AOTConst::Reset(); }
};

TEST_F(AOTConstWebLimits, TheTimeLimitSettingsBecomeTheWebRequestDefaults) {
    TempDir app;
    app.Write("app.json", R"({"settings": {"connectTimeoutSeconds": 3}})");
    // The two settings arrive by different ways, one from app.json in the folder and one from the
    // list passed in, and both must reach the web request.
    AOTConst::Configure(app.path().string(), {{"stallSeconds", "0.5"}});
    EXPECT_EQ(WebRequest::DefaultLimits().connectTimeoutSeconds, 3.0);
    EXPECT_EQ(WebRequest::DefaultLimits().stallSeconds, 0.5);

    AOTConst::Reset();
    // Compared with a freshly built Limits, not with literals, so the built-in defaults can change
    // without touching this test.
    EXPECT_EQ(WebRequest::DefaultLimits().connectTimeoutSeconds, WebRequest::Limits{}.connectTimeoutSeconds);
    EXPECT_EQ(WebRequest::DefaultLimits().stallSeconds, WebRequest::Limits{}.stallSeconds);
}

TEST_F(AOTConstWebLimits, TheConnectionSettingsBecomeTheWebRequestTransport) {
    LogCapture log;
    EXPECT_TRUE(AOTConst::Set("caFile", "/etc/hotstart/ca.pem"));
    EXPECT_TRUE(AOTConst::Set("http2PriorKnowledge", "true"));
    // A refused value must leave the earlier true in place, which the last check before the reset
    // shows.
    EXPECT_FALSE(AOTConst::Set("http2PriorKnowledge", "yes"));
    EXPECT_TRUE(log.Contains(engine::LogType::Error, "setting http2PriorKnowledge is not true or false: yes"));
    EXPECT_EQ(WebRequest::DefaultTransport().caFile, "/etc/hotstart/ca.pem");
    EXPECT_TRUE(WebRequest::DefaultTransport().http2PriorKnowledge);

    AOTConst::Reset();
    EXPECT_EQ(WebRequest::DefaultTransport().caFile, "");
    EXPECT_FALSE(WebRequest::DefaultTransport().http2PriorKnowledge);
}

// A limit of nothing, or no limit at all, would let a stalled server hold
// the start forever: such a value is refused and the one before stays.
TEST_F(AOTConstWebLimits, AValueThatIsNoPositiveNumberOfSecondsIsRefused) {
    ASSERT_TRUE(AOTConst::Set("stallSeconds", "2.5"));
    LogCapture log;
    // "1s" would pass a parser that stops at the first character it can't use. Number parsers such
    // as strtod accept "inf" and "nan", and nan also slips through a plain "<= 0" test because it
    // compares false.
    for (const char* bad : {"0", "-1", "abc", "1s", "inf", "nan", ""}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(AOTConst::Set("stallSeconds", bad));
        EXPECT_TRUE(log.Contains(engine::LogType::Error,
                                 std::string("setting stallSeconds is not a number of seconds above zero: ") + bad));
        EXPECT_EQ(WebRequest::DefaultLimits().stallSeconds, 2.5);
    }
    EXPECT_FALSE(AOTConst::Set("connectTimeoutSeconds", "0"));
    EXPECT_EQ(WebRequest::DefaultLimits().connectTimeoutSeconds, WebRequest::Limits{}.connectTimeoutSeconds);
}
