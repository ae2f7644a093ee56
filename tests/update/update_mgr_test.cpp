/*
 * Checks the parsing of version texts, the local time stamp, the lookup of a loaded image and the
 * file check by length and digests. The tests call UpdateMgr and the internal helpers directly,
 * without a server or a download.
 */
#include <gtest/gtest.h>

#include "hotstart/engine/engine.h"
#include "support/log_capture.h"
#include <fcntl.h>

#include "support/temp_dir.h"
#include "update/UpdateMgr.h"
#include "update/update_internal.h"
#include "util/Digest.h"
#include "util/UniqueFd.h"

using namespace hotstart;

TEST(UpdateMgrVersions, ParseVersionReadsTheThreeFields) {
    struct Case {
        std::string text;
        int version, force;
        std::string url;
        int failLines;
    };
    // "-1" and "" both give version -1, but only the empty text logs a failure, so the line count
    // tells them apart. 2147483648 is one more than an int can hold. Blanks around a field are
    // ignored and a fourth field is dropped.
    const std::vector<Case> cases = {
        {"12", 12, -999, "", 0},           {"12|10", 12, 10, "", 0},
        {"12|10|u", 12, 10, "u", 0},       {"12|x|u", 12, -999, "", 1},
        {"x|10|u", -1, -999, "", 1},       {"12 |10", 12, 10, "", 0},
        {"12|10|u|v", 12, 10, "u", 0},     {" +7 | -3 |http://h/a.apk\n", 7, -3, "http://h/a.apk\n", 0},
        {"", -1, -999, "", 1},             {"2147483648", -1, -999, "", 1},
        {"-1", -1, -999, "", 0},           {"12||u", 12, -999, "", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("\"" + c.text + "\"");
        LogCapture log;
        int force = 0;
        // A leftover value shows that the url is cleared even when parsing fails.
        std::string url = "stale";
        EXPECT_EQ(UpdateMgr::ParseVersion(c.text, force, url), c.version);
        EXPECT_EQ(force, c.force);
        EXPECT_EQ(url, c.url);
        EXPECT_EQ(log.Count(engine::LogType::Error, "Version fail:" + c.text), c.failLines);
    }
}

TEST(UpdateMgrVersions, TimeStampCountsSecondsSinceYearOneOnTheLocalClock) {
    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_EQ(UpdateMgr::GetTimeStamp(std::time_t(0)), 62135596800LL);
    // POSIX zone texts count westward, so "UTC-8" is ahead of UTC and adds 28800 seconds.
    setenv("TZ", "UTC-8", 1);  // eight hours east
    tzset();
    EXPECT_EQ(UpdateMgr::GetTimeStamp(std::time_t(0)), 62135596800LL + 8 * 3600);
    unsetenv("TZ");
    tzset();
    EXPECT_GT(UpdateMgr::GetTimeStamp(), 63900000000LL);
}

TEST(UpdateMgrEntry, AnImageNeverLoadedRaises) {
    engine::Engine engine;
    EXPECT_THROW(UpdateMgr::Instance()->GetAssetData("never.dll.bytes"), std::out_of_range);
}

TEST(UpdateMgrChecks, AFileWithTheRightMd5ButAnotherSha256IsRefused) {
    TempDir dir;
    const std::string bytes = "resource bytes";
    UniqueFd file(::open(dir.Write("a.bin", bytes).c_str(), O_RDONLY | O_CLOEXEC));
    update_internal::Expected expected;
    expected.length = std::int64_t(bytes.size());
    expected.md5 = Digest::Md5Hex(bytes);
    std::vector<char> buffer;
    // No sha256 is set yet, so length and MD5 decide. All three calls share one descriptor, so
    // each must read the file from its start.
    EXPECT_EQ(update_internal::CheckFile(file.get(), expected, buffer), std::nullopt);
    expected.sha256 = Digest::Sha256Hex(bytes);
    EXPECT_EQ(update_internal::CheckFile(file.get(), expected, buffer), std::nullopt);
    expected.sha256 = Digest::Sha256Hex("other bytes");
    auto failure = update_internal::CheckFile(file.get(), expected, buffer);
    ASSERT_TRUE(failure);
    // rfind with position 0 only matches at the beginning, which makes this a prefix test.
    EXPECT_EQ(failure->rfind("sha256 " + Digest::Sha256Hex(bytes) + " instead of ", 0), 0u) << *failure;
}
