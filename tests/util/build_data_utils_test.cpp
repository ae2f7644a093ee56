/*
 * Checks version comparison, the conversion between bytes and text, range-checked copying and the
 * splitting of query text. Most tests walk a table of inputs and expected results, including
 * malformed and boundary input. The version tests also capture the log, because a version that
 * cannot be parsed and one that is merely not newer both return false and differ only in the error
 * line.
 */
#include <gtest/gtest.h>

#include <limits>

#include "support/log_capture.h"
#include "util/BuildUtils.h"
#include "util/DataUtils.h"

using namespace hotstart;

using engine::LogType;

// [SECTION] versions

TEST(BuildUtils, CheckIsNewVersionComparesThreeNumbersInOrder) {
    struct Case {
        const char* source;
        const char* target;
        bool newer;
        bool logs;
    };
    // The first number that differs decides. Fewer than three pieces give false without a log
    // line, whereas a piece that is empty, not a number or too large gives false with one. Spaces
    // around a number are accepted, but letters after it are not.
    const Case cases[] = {
        {"1.2.3", "1.2.4", true, false},      {"1.2.3", "1.3.0", true, false},
        {"1.2.3", "1.2.3", false, false},     {"2.0.0", "1.9.9", false, false},
        {"1.9.9", "2.0.0", true, false},      {"1.10.0", "1.9.0", false, false},  // numbers, not text
        {"1.2.3", "1.2.3.9", false, false},   {"1.2.3.9", "1.2.4.0", true, false},  // later pieces ignored
        {"1.2", "1.3.0", false, false},       {"1.2.0", "2", false, false},
        {"", "1.2.3", false, false},          {" 1.2.3", "1.2.4 ", true, false},
        {"1.2.x", "1.2.3", false, true},      {"1..2.3", "1.2.3", false, true},
        {"1.2.3", "1.2.-", false, true},      {"1.2.3", "99999999999.0.0", false, true},
        {"1.2.3", "1.2.4a", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.source) + " -> " + c.target);
        LogCapture log;
        EXPECT_EQ(BuildUtils::CheckIsNewVersion(c.source, c.target), c.newer);
        EXPECT_EQ(log.lines().size(), c.logs ? 1u : 0u);
    }
}

TEST(BuildUtils, AParseFailureLogsBothVersionsTheReasonAndTheStack) {
    LogCapture log;
    EXPECT_FALSE(BuildUtils::CheckIsNewVersion("1.2.x", "1.2.3"));
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].type, LogType::Error);
    const std::string& message = log.lines()[0].message;
    // The message is this fixed head, then the reason up to the end of its line, then the stack.
    // The test cuts it up in that order.
    const std::string head = "parse version error. clientversion: 1.2.x serverversion: 1.2.3\n ";
    ASSERT_EQ(message.rfind(head, 0), 0u) << message;
    std::string rest = message.substr(head.size());
    std::size_t lineEnd = rest.find('\n');
    ASSERT_NE(lineEnd, std::string::npos);
    EXPECT_NE(rest.substr(0, lineEnd).find("\"x\""), std::string::npos) << "the reason names the piece";
    // The version parser is hidden in the library: its frames are resolved
    // from the object and offset the log gives.
    const std::string stack = ResolveStackTrace(rest.substr(lineEnd + 1));
    std::size_t thrower = stack.find("ParseVersionPiece");
    EXPECT_NE(thrower, std::string::npos) << "the stack shows the thrower\n" << stack;
    // The search starts at the thrower's position, so the caller has to appear after it in the
    // stack, not just somewhere.
    EXPECT_NE(stack.find("BuildUtils::CheckIsNewVersion", thrower), std::string::npos) << "and its callers\n" << stack;
}

TEST(BuildUtils, FileNames) {
    EXPECT_STREQ(BuildUtils::PackageNameFileName, "package_name.bytes");
    EXPECT_STREQ(BuildUtils::ResVersionFileName, "res_version.bytes");
    EXPECT_STREQ(BuildUtils::AssetBundlesSizeFileName, "assetbundls_size.bytes");
}

// [SECTION] bytes and text

TEST(DataUtils, BothEncodingsAgreeAndDecodingTrimsUnicodeWhiteSpace) {
    const std::string text = "名字 and ü";
    EXPECT_EQ(DataUtils::StringToBytes(text), DataUtils::StringToUTFBytes(text));
    // The text is already UTF-8, so encoding adds and removes no bytes, even for characters of
    // several bytes.
    EXPECT_EQ(DataUtils::StringToUTFBytes(text).size(), text.size());
    EXPECT_EQ(DataUtils::BytesToString(DataUtils::StringToBytes(text)), text);

    struct Case {
        std::string bytes;
        std::string decoded;
    };
    // White space goes from both ends but stays inside. A sequence cut short becomes one U+FFFD,
    // while an encoded surrogate becomes three, one per byte. The literal after \xFF is split
    // because the b of "byte" would otherwise be read as another hex digit.
    const Case cases[] = {
        {"version 3\n", "version 3"},
        {"\r\n\t  padded \t\r\n", "padded"},
        {"\xE3\x80\x80全角\xE3\x80\x80", "全角"},     // U+3000 ideographic space
        {"\xC2\xA0nbsp\xC2\xA0", "nbsp"},           // U+00A0
        {"inner  space", "inner  space"},
        {"bad\xFF" "byte", "bad\xEF\xBF\xBD" "byte"},  // U+FFFD for the malformed byte
        {"cut\xE5\x90", "cut\xEF\xBF\xBD"},
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // no surrogates
        {"   ", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> bytes(c.bytes.begin(), c.bytes.end());
        EXPECT_EQ(DataUtils::BytesToString(bytes), c.decoded) << c.bytes;
    }
}

TEST(DataUtils, CopyBytesCopiesInRangeAndRefusesEverythingElse) {
    std::vector<std::uint8_t> to(6, 0);
    const std::vector<std::uint8_t> from = {1, 2, 3, 4};
    DataUtils::CopyBytes(to, 2, from, 1, 3);
    EXPECT_EQ(to, (std::vector<std::uint8_t>{0, 0, 2, 3, 4, 0}));
    // Source indexes 2 to 4 and target indexes 0 to 2 share index 2, and the result must be as if
    // the source had been copied aside first.
    DataUtils::CopyBytes(to, 0, to, 2, 3);  // overlapping ranges
    EXPECT_EQ(to, (std::vector<std::uint8_t>{2, 3, 4, 3, 4, 0}));
    // An offset equal to the size is in range as long as nothing is copied.
    DataUtils::CopyBytes(to, 6, from, 4, 0);

    const std::vector<std::uint8_t> unchanged = to;
    struct Bad {
        std::int32_t offsetTo, offsetFrom, count;
    };
    // Covers negative values, ranges one past either end (4 + 3 > 6 and 2 + 3 > 4), offsets beyond
    // the end even with a count of zero, and a count far larger than both buffers.
    for (const Bad& b : {Bad{-1, 0, 1}, Bad{0, -1, 1}, Bad{0, 0, -1}, Bad{4, 0, 3}, Bad{0, 2, 3}, Bad{7, 0, 0},
                         Bad{0, 5, 0}, Bad{0, 0, std::numeric_limits<std::int32_t>::max()}}) {
        EXPECT_THROW(DataUtils::CopyBytes(to, b.offsetTo, from, b.offsetFrom, b.count), std::out_of_range);
    }
    // The range is checked before the first byte is written, so a refused copy leaves the target
    // as it was.
    EXPECT_EQ(to, unchanged);
    EXPECT_THROW(DataUtils::CopyBytes({}, 0, from, 0, 1), std::out_of_range);
}

TEST(DataUtils, HttpGetInfoKeepsTheFirstOfEachKey) {
    using Table = std::unordered_map<std::string, std::string>;
    struct Case {
        const char* info;
        Table expected;
    };
    // A piece without "=" is dropped, and a value stops at a second "=". Nothing is decoded or
    // trimmed: %20, + and spaces come through as they are.
    const Case cases[] = {
        {"a=1&b=2&a=3", {{"a", "1"}, {"b", "2"}}},
        {"x&y=5", {{"y", "5"}}},
        {"a=b=c", {{"a", "b"}}},
        {"=v&k=", {{"", "v"}, {"k", ""}}},
        {"&&", {}},
        {"a%20b=c+d& s = t ", {{"a%20b", "c+d"}, {" s ", " t "}}},
    };
    for (const auto& c : cases) {
        auto table = DataUtils::HttpGetInfo(c.info);
        ASSERT_TRUE(table) << c.info;
        EXPECT_EQ(*table, c.expected) << c.info;
    }
    // Empty text gives no table at all, unlike "&&" above, which gives an empty one.
    EXPECT_EQ(DataUtils::HttpGetInfo(""), std::nullopt);
}
