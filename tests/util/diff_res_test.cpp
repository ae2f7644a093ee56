/*
 * Runs the diff manifest code on temporary folders and literal texts: digests and lengths of
 * files, writing a folder's manifest, reading it back, and comparing two manifests. The reading
 * tests take the whole-text reading as the reference and hold the reading in pieces to the same
 * map, errors and log lines. Log lines are part of what is checked, so the fixture captures them
 * afresh for each test, and a test that counts them after an earlier step clears them first. The
 * last tests cover the insertion-ordered map, whose order the comparisons rely on.
 */
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "hotstart/config/AOTConst.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "util/DiffRes.h"
#include "util/diff_res_internal.h"

using namespace hotstart;

namespace fs = std::filesystem;
using engine::LogType;

namespace {

// The reference for DiffRes::GetFileMD5: it hashes the whole buffer in one call, so it shares no
// chunking with the streamed digest.
std::string OneShotMd5(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: the byte 0xd4 gives "d", then "4".
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 15];
    }
    return text;
}

// The file equals the key and the param is null, as WriteJson makes its entries.
JsonDiffItem Item(const std::string& key, std::optional<std::string> md5, std::int32_t length = 1) {
    return JsonDiffItem{key, std::move(md5), length, std::nullopt};
}

// Lengths count up from 10 in the order given, so no two entries of one manifest share a length
// and a mixed-up entry shows. Keys must differ, as Add throws for a repeated one.
DiffMap Manifest(std::initializer_list<std::pair<const char*, std::optional<std::string>>> entries) {
    DiffMap manifest;
    std::int32_t length = 10;
    for (const auto& [key, md5] : entries) manifest.Add(key, Item(key, md5, length++));
    return manifest;
}

// Keys in iteration order, so comparing the result with a list checks the order as well as the
// set.
template <class Map>
std::vector<std::string> Keys(const Map& map) {
    std::vector<std::string> keys;
    for (const auto& entry : map) keys.push_back(entry.key);
    return keys;
}

}  // namespace

void PrintTo(const JsonDiffItem& item, std::ostream* out) {
    // Quotes only around a present text keep null and the empty string apart in a failure message:
    // null against "".
    auto shown = [](const std::optional<std::string>& text) { return text ? "\"" + *text + "\"" : "null"; };
    *out << "{file " << shown(item.file) << ", md5 " << shown(item.md5) << ", lenth " << item.lenth << ", param "
         << shown(item.param) << "}";
}

template <class Value>
void PrintTo(const OrderedMap<Value>& map, std::ostream* out) {
    *out << "{";
    for (const auto& entry : map) {
        *out << " \"" << entry.key << "\": " << ::testing::PrintToString(entry.value);
    }
    *out << " }";
}

namespace {

class DiffResTest : public ::testing::Test {
protected:
    // The flag is static and outlives a test, so it is set again before each one.
    void SetUp() override { AOTConst::debugMode = false; }
    TempDir dir;
    LogCapture log;
};

}  // namespace

// [SECTION] digest and length

TEST_F(DiffResTest, DigestsAreLowerCaseHexOfTheWholeStreamedContent) {
    dir.Write("empty", "");
    dir.Write("abc", "abc");
    // The odd 17 bytes keep the size from being a multiple of any power-of-two chunk, so the last
    // read comes up short.
    std::string big(3 * 1024 * 1024 + 17, '\0');  // several read chunks and a partial one
    std::mt19937 random(1);
    for (auto& c : big) c = static_cast<char>(random());
    dir.Write("big", big);

    // These two are the well-known MD5 digests of the empty input and of "abc", so the check does
    // not rest on the helper alone.
    EXPECT_EQ(DiffRes::GetFileMD5((dir.path() / "empty").string()), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(DiffRes::GetFileMD5((dir.path() / "abc").string()), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(DiffRes::GetFileMD5((dir.path() / "big").string()), OneShotMd5(big));
    // A missing file gives an empty digest and no exception, while GetFileLenth below throws for
    // the same path.
    EXPECT_EQ(DiffRes::GetFileMD5((dir.path() / "missing").string()), "");
    EXPECT_EQ(DiffRes::GetFileMD5(dir.str()), "");  // a folder is no file

    EXPECT_EQ(DiffRes::GetFileLenth((dir.path() / "big").string()), static_cast<std::int64_t>(big.size()));
    EXPECT_EQ(DiffRes::GetFileLenth((dir.path() / "empty").string()), 0);
    EXPECT_THROW(DiffRes::GetFileLenth((dir.path() / "missing").string()), fs::filesystem_error);
}

// [SECTION] writing

TEST_F(DiffResTest, WriteJsonListsEveryFileButManifestsAndMetaInCompactForm) {
    dir.Write("a.bundle", "AAA");
    dir.Write("a.bundle.manifest", "m");
    dir.Write("a.bundle.meta", "meta");
    dir.Write("sub/b.bytes", "bb");
    DiffRes::WriteJson(dir.str());

    const std::string written = ReadWholeFile(dir.path() / "diffJson.json");
    // Pins the exact text: no spaces, members in the order file, md5, lenth, param, keys relative
    // to the folder, and a null param written out.
    EXPECT_EQ(written, "{\"a.bundle\":{\"file\":\"a.bundle\",\"md5\":\"" + OneShotMd5("AAA") +
                           "\",\"lenth\":3,\"param\":null},\"sub/b.bytes\":{\"file\":\"sub/b.bytes\",\"md5\":\"" +
                           OneShotMd5("bb") + "\",\"lenth\":2,\"param\":null}}");

    DiffMap manifest = DiffRes::ReadFileJson((dir.path() / "diffJson.json").string());
    EXPECT_EQ(Keys(manifest), (std::vector<std::string>{"a.bundle", "sub/b.bytes"}));
    for (const auto& entry : manifest) {
        EXPECT_EQ(entry.value.file, entry.key);
        EXPECT_EQ(entry.value.param, std::nullopt);
        // Fatal, because the next two checks dereference the digest.
        ASSERT_TRUE(entry.value.md5);
        EXPECT_EQ(entry.value.md5->find_first_not_of("0123456789abcdef"), std::string::npos);
        EXPECT_EQ(entry.value.md5->size(), 32u);
    }
    // Neither writing nor reading a sound manifest may log anything.
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(DiffResTest, WriteJsonLeavesOutTemporariesThatACrashedWriteLeft) {
    // One temporary lies at the top and one in a subfolder: the name is what excludes it, at
    // either depth.
    dir.Write("a.bundle", "a");
    dir.Write(".tmp-Qw3rTy", "half a file");
    dir.Write("ui/.tmp-0a1b2c", "half another");
    DiffRes::WriteJson(dir.str());
    EXPECT_EQ(Keys(DiffRes::ReadFileJson(dir.str() + "/diffJson.json")), std::vector<std::string>{"a.bundle"});
}

TEST_F(DiffResTest, AnEarlierManifestIsListedUnderItsOwnName) {
    dir.Write("a.bundle", "A");
    DiffRes::WriteJson(dir.str());
    // Must be read before the second WriteJson, which replaces this file. The second manifest
    // lists the digest and length of the first one's bytes, not of its own.
    const std::string first = ReadWholeFile(dir.path() / "diffJson.json");
    DiffRes::WriteJson(dir.str());

    DiffMap manifest = DiffRes::ReadFileJson((dir.path() / "diffJson.json").string());
    EXPECT_EQ(Keys(manifest), (std::vector<std::string>{"a.bundle", "diffJson.json"}));
    EXPECT_EQ(manifest.at("diffJson.json").md5, OneShotMd5(first));
    EXPECT_EQ(manifest.at("diffJson.json").lenth, static_cast<std::int32_t>(first.size()));
}

TEST_F(DiffResTest, KeysLoseOnlyTheLeadingRoot) {
    // The folder's own name again deeper down stays in the key.
    const fs::path root = dir.path() / "res";
    dir.Write("res/sub/res/x.bytes", "x");
    // The root is passed with a trailing slash: the key must still start at "sub", with no slash
    // before it and no letter lost.
    DiffRes::WriteJson(root.string() + "/");
    DiffMap manifest = DiffRes::ReadFileJson((root / "diffJson.json").string());
    EXPECT_EQ(Keys(manifest), (std::vector<std::string>{"sub/res/x.bytes"}));
}

TEST_F(DiffResTest, WriteJsonOfAMissingFolderThrowsAndWritesNothing) {
    EXPECT_THROW(DiffRes::WriteJson((dir.path() / "missing").string()), fs::filesystem_error);
    // The folder must not come into being just to hold a manifest.
    EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}

// [SECTION] reading

TEST_F(DiffResTest, ReadingFillsNamedMembersSkipsOthersAndAcceptsEscapes) {
    DiffMap manifest = DiffRes::ReadJson(
        R"( {"a":{"file":"a","md5":"x","lenth":7,"param":"p","extra":{"deep":[1,2.5e3,true,null,"s"]}},)"
        R"("\u0062\/c":{"lenth":3,"file":"b\/c\t\"q\""},)"
        R"("d":{},)"
        R"("\u540d\u5b57":{"md5":null}} )");
    ASSERT_EQ(Keys(manifest), (std::vector<std::string>{"a", "b/c", "d", "名字"}));
    EXPECT_EQ(manifest.at("a"), (JsonDiffItem{"a", "x", 7, "p"}));
    EXPECT_EQ(manifest.at("b/c"), (JsonDiffItem{"b/c\t\"q\"", std::nullopt, 3, std::nullopt}));
    // An empty entry equals a default item: null texts and length 0.
    EXPECT_EQ(manifest.at("d"), (JsonDiffItem{}));
    EXPECT_EQ(manifest.at("名字").md5, std::nullopt);

    EXPECT_TRUE(DiffRes::ReadJson("{}").empty());
    // The three bytes EF BB BF are the UTF-8 byte-order mark, skipped before the opening brace.
    EXPECT_EQ(DiffRes::ReadJson("\xEF\xBB\xBF{\"k\":{\"lenth\":4}}").at("k").lenth, 4);
}

TEST_F(DiffResTest, ARepeatedKeyReplacesTheEarlierEntryInItsPlace) {
    DiffMap manifest = DiffRes::ReadJson(R"({"a":{"md5":"1"},"b":{"md5":"2"},"a":{"md5":"3"}})");
    // The third member overwrites the value in the first one's slot; removing and appending it
    // would give b, a.
    EXPECT_EQ(Keys(manifest), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(manifest.at("a").md5, "3");
}

TEST_F(DiffResTest, TextThatIsNoManifestThrowsAnErrorNamingTheFault) {
    // `named` is a fragment the error message must contain, so a case fails if the text is refused
    // for another reason.
    struct Case {
        const char* text;
        const char* named;
    };
    // Among the cases, 2147483648 is one above the largest 32-bit length, and the byte C3 opens a
    // two-byte UTF-8 sequence that the closing quote cuts short.
    const Case cases[] = {
        {"", "not JSON"},
        {"not json", "top level is not a JSON object"},
        {"[]", "top level is not a JSON object"},
        {"\"text\"", "top level is not a JSON object"},
        {R"({"a":1})", "\"a\": the entry is not a JSON object"},
        {R"({"a":null})", "\"a\": the entry is not a JSON object"},
        {R"({"a":{"lenth":"12"}})", "\"a\": \"lenth\" is not an integer"},
        {R"({"a":{"lenth":1.5}})", "\"lenth\" is not an integer"},
        {R"({"a":{"lenth":2147483648}})", "\"lenth\" does not fit 32 bits"},
        {R"({"a":{"md5":5}})", "\"md5\" is not a string or null"},
        {R"({"a":{"file":["x"]}})", "\"file\" is not a string or null"},
        {R"({"a":{"extra":tru}})", "\"a\": a member is not valid JSON"},
        {R"({"a":{"extra":[1,}}})", "\"a\""},
        {R"({"a":{"md5":"x"})", "diff manifest"},
        {R"({"a":{"param":"x":{}}})", "\"a\": malformed entry"},
        {R"({"a":{"file":"x" "md5":"y"}})", "\"a\": malformed entry"},
        {R"({"a":{}} trailing)", "the text is not JSON"},
        {R"({"a":{}}{})", "text follows the top-level object"},
        {"{\"a\":{\"md5\":\"\xC3\"}}", "not JSON"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            DiffRes::ReadJson(c.text);
            // Reached only when ReadJson returns. The failure is not fatal, so the remaining cases
            // still run.
            ADD_FAILURE() << "no error";
        } catch (const DiffManifestError& error) {
            EXPECT_NE(std::string(error.what()).find(c.named), std::string::npos) << error.what();
        }
    }
}

TEST_F(DiffResTest, UnsafeKeysAreDroppedWithOneLineEach) {
    DiffMap manifest = DiffRes::ReadJson(
        R"({"ok/a":{},"../up":{},"/abs":{},"a\\b":{},"c:/x":{},"a//b":{},"ok/b":{}})");
    // Safe keys stand before and after the five refused ones, so a refusal must drop its own entry
    // and let the reading go on.
    EXPECT_EQ(Keys(manifest), (std::vector<std::string>{"ok/a", "ok/b"}));
    EXPECT_EQ(log.Count(LogType::Error, "ReadJson: refused unsafe path"), 5);
    EXPECT_TRUE(log.Contains("\"../up\""));
}

TEST_F(DiffResTest, NegativeSizesAreRefusedLikeUnsafePaths) {
    struct Case {
        const char* lenth;
        bool kept;
    };
    // The lengths are text, to be spliced into the JSON as they stand. -2147483648 still fits 32
    // bits, so it tests the refusal by sign and not the range error.
    const std::vector<Case> cases = {
        {"0", true}, {"7", true}, {"2147483647", true}, {"-1", false}, {"-2147483648", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lenth);
        log.Clear();
        DiffMap manifest = DiffRes::ReadJson(std::string(R"({"before":{},"e":{"md5":"x","lenth":)") + c.lenth +
                                             R"(},"after":{}})");
        EXPECT_EQ(Keys(manifest), c.kept ? (std::vector<std::string>{"before", "e", "after"})
                                         : (std::vector<std::string>{"before", "after"}));
        EXPECT_EQ(log.Count(LogType::Error, std::string("ReadJson: refused entry \"e\" with negative lenth ") + c.lenth),
                  c.kept ? 0 : 1);
        // The total shows that a refusal logs nothing besides its own line, and a kept entry
        // nothing at all.
        EXPECT_EQ(log.lines().size(), c.kept ? 0u : 1u);
    }

    // A manifest built in memory: the comparison leaves the entry out.
    DiffMap high;
    // Add takes the negative length without complaint, so the comparison has to check it again.
    high.Add("neg", Item("neg", "x", -5));
    high.Add("ok", Item("ok", "y", 3));
    log.Clear();
    DiffLengthMap plan = DiffRes::GetDiffResLenthDic(high, DiffMap{}, true);
    EXPECT_EQ(Keys(plan), std::vector<std::string>{"ok"});
    EXPECT_EQ(Keys(DiffRes::GetDiffRes(high, DiffMap{}, true)), std::vector<std::string>{"ok"});
    // One line from each of the two comparisons above; both log under the name GetDiffRes.
    EXPECT_EQ(log.Count(LogType::Error, "GetDiffRes: refused entry \"neg\" with negative lenth -5"), 2);
}

TEST_F(DiffResTest, ReadFileJsonOfAMissingOrUnreadableFileIsEmptyWithOneLine) {
    const std::string missing = (dir.path() / "none.json").string();
    EXPECT_TRUE(DiffRes::ReadFileJson(missing).empty());
    // Fatal, since the next checks index the first line.
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].type, LogType::Error);
    EXPECT_EQ(log.lines()[0].message, "ReadFileJson: no manifest file at " + missing);

    // On Linux this link leads to a file that counts as regular, yet reading it from offset 0
    // fails because address 0 is not mapped. The check below follows the link and skips the case
    // where there is no such file.
    fs::create_symlink("/proc/self/mem", dir.path() / "unreadable.json");
    if (fs::is_regular_file(dir.path() / "unreadable.json")) {
        log.Clear();
        EXPECT_TRUE(DiffRes::ReadFileJson((dir.path() / "unreadable.json").string()).empty());
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_TRUE(log.Contains("SafeReadAllText failed!"));
    }
}

TEST_F(DiffResTest, ReadFileJsonAcceptsAByteOrderMarkAndThrowsForBadText) {
    dir.Write("bom.json", "\xEF\xBB\xBF{\"k\":{\"md5\":\"m\",\"lenth\":3}}");
    DiffMap manifest = DiffRes::ReadFileJson((dir.path() / "bom.json").string());
    EXPECT_EQ(manifest.at("k").lenth, 3);

    // Text cut after the colon throws, whereas a file that is missing gives an empty map and a log
    // line.
    dir.Write("bad.json", "{\"k\":");
    EXPECT_THROW(DiffRes::ReadFileJson((dir.path() / "bad.json").string()), DiffManifestError);
}

TEST_F(DiffResTest, SerialisedManifestsReadBackEqual) {
    DiffMap manifest;
    // Quote, backslash, control characters and non-ASCII text each have to survive the escaping;
    // null and empty digests must stay distinct.
    manifest.Add("quote\"key", JsonDiffItem{"back\\slash", "m", 1, std::nullopt});
    manifest.Add("ctrl tab", JsonDiffItem{std::nullopt, std::nullopt, 0, "param\x01\n\t"});
    manifest.Add("名字/ü.png", JsonDiffItem{"名字/ü.png", "", 2147483647, std::nullopt});
    const std::string text = DiffRes::SerializeJson(manifest);
    // The param holds a line feed, so finding none shows that it was escaped.
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(DiffRes::ReadJson(text), manifest);
    // A key with a control character is written, but refused when read.
    DiffMap withControl = manifest;
    withControl.Add("ctrl\x01\n\ttab", JsonDiffItem{std::nullopt, std::nullopt, 0, std::nullopt});
    // Compared with the manifest that lacks the control-character key: that entry alone is lost on
    // the way back.
    EXPECT_EQ(DiffRes::ReadJson(DiffRes::SerializeJson(withControl)), manifest);
    EXPECT_EQ(DiffRes::SerializeJson(DiffMap{}), "{}");
}

// [SECTION] reading in pieces

namespace {

// Members whose texts hold what the split must step over: commas, braces
// and brackets in strings, escaped quotes and backslashes, nesting.
const char* const kTrickyMembers[] = {
    R"("a,b}":{"file":"a,b}","md5":"0123456789abcdef0123456789abcdef","lenth":1,"param":null})",
    R"( "q\"{[,": {"file":"x\\\"", "lenth":2, "extra":{"deep":[{"k":"]},"},[1,[2]]]}} )",
    R"("../up":{"lenth":3})",
    R"("neg":{"lenth":-3})",
    R"("\u540d,":{"md5":"}]\\","lenth":4})",
    R"("a,b}":{"lenth":5})",
    "\n\"last\"\t:\r{}\n",
};

// Adds whitespace outside the braces too, which the split has to allow for at both ends.
std::string Object(const std::vector<std::string>& members) {
    std::string text = " {";
    for (std::size_t i = 0; i < members.size(); ++i) text += (i ? "," : "") + members[i];
    return text + "} \n";
}

}  // namespace

TEST_F(DiffResTest, PiecesOfAnySizeReadAsTheWholeText) {
    const std::string text = Object({std::begin(kTrickyMembers), std::end(kTrickyMembers)});
    // The whole reading sets the expected map; each piece size below must give an equal one.
    const DiffMap whole = DiffRes::ReadJson(text);
    ASSERT_EQ(Keys(whole), (std::vector<std::string>{"a,b}", "q\"{[,", "名,", "last"}));
    EXPECT_EQ(whole.at("a,b}").lenth, 5);  // the repeated key, in its first place
    const std::vector<std::string> refusals = {"ReadJson: refused unsafe path \"../up\"",
                                               "ReadJson: refused entry \"neg\" with negative lenth -3"};
    // In the order of the text. Pieces must report their refusals in this same order.
    EXPECT_EQ(log.Messages(), refusals);
    // From the smallest sizes, which ask for a split wherever one is possible, up to the length of
    // the text.
    for (std::size_t bytes : {std::size_t{0}, std::size_t{1}, std::size_t{40}, std::size_t{100}, text.size()}) {
        SCOPED_TRACE(bytes);
        log.Clear();
        std::optional<DiffMap> pieces = diff_res_internal::ReadInPieces(text, bytes);
        // Fatal, because no value means the split gave up, and the next line dereferences the map.
        ASSERT_TRUE(pieces);
        EXPECT_EQ(*pieces, whole);
        EXPECT_EQ(log.Messages(), refusals);
    }
    // An empty object gives an empty map, not the missing value that stands for giving up.
    EXPECT_EQ(diff_res_internal::ReadInPieces("{}", 1)->size(), 0u);
    EXPECT_EQ(diff_res_internal::ReadInPieces(" { \n} ", 1)->size(), 0u);
}

// No value from ReadInPieces hands the text on to the whole reading, which then finds and names
// the fault. Some of these texts are broken JSON; others, such as "[]" or an entry with a wrong
// member type, are well formed but no manifest.
TEST_F(DiffResTest, TextsThatAreNotPlainlyOneObjectAreLeftToTheWholeReading) {
    const char* const texts[] = {
        "", "[]", "x{}", R"({"a":{})", R"({"a":{},})", R"({,"a":{}})", R"({"a":{},,"b":{}})",
        R"({"a":{}} x)", R"({"a":{}}{})", R"({"a":{]})", R"({"a":{"b":"}})", R"({"a":{}]})",
        R"({"a":{"lenth":"1"},"b":{}})", "{\"a\":{\"md5\":\"\xC3\"},\"b\":{}}", R"({"../x":{},"a":1})",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        // Each text is shorter than 1000 bytes, so the sizes cover both the finest split and a
        // single piece.
        for (std::size_t bytes : {std::size_t{1}, std::size_t{1000}}) {
            EXPECT_FALSE(diff_res_internal::ReadInPieces(text, bytes)) << bytes;
        }
        // The last text has an unsafe key before its fault. Logging that refusal here would repeat
        // it when the whole reading meets the key again.
        EXPECT_TRUE(log.lines().empty()) << "nothing is logged before the whole reading";
    }
}

TEST_F(DiffResTest, ALargeManifestReadsAsItWasWrittenAndItsFaultsAsASmallOnesWould) {
    DiffMap written;
    std::vector<std::string> members;
    for (int i = 0; i < 12000; ++i) {
        std::string key = "assets/group" + std::to_string(i % 50) + "/item" + std::to_string(i) + ".bundle";
        written.Add(key, JsonDiffItem{key, OneShotMd5(key), i, std::nullopt});
    }
    const std::string text = DiffRes::SerializeJson(written);
    // Guards the premise of the test. An entry takes up to about 145 bytes, so 12000 of them come
    // to roughly 1.7 million, well above 1048576.
    ASSERT_GT(text.size(), 1024u * 1024u);  // several pieces
    EXPECT_EQ(DiffRes::ReadJson(text), written);

    // A fault far into the text, after an unsafe key: the same error as in a
    // small text, and the refusal logged once.
    std::string faulty = text;
    // Position 1 is just behind the opening brace, so the unsafe key comes first. The next
    // insertion goes before the closing brace, making "late" the last member.
    faulty.insert(1, R"("/abs":{},)");
    faulty.insert(faulty.size() - 1, R"(,"late":{"lenth":"12"})");
    try {
        DiffRes::ReadJson(faulty);
        ADD_FAILURE() << "no error";
    } catch (const DiffManifestError& error) {
        EXPECT_NE(std::string(error.what()).find("\"late\": \"lenth\" is not an integer"), std::string::npos)
            << error.what();
    }
    // A count of 2 would mean that an abandoned reading in pieces had logged the refusal before
    // the whole reading did.
    EXPECT_EQ(log.Count(LogType::Error, "refused unsafe path \"/abs\""), 1);
    EXPECT_THROW(DiffRes::ReadJson(text + "x"), DiffManifestError);

    // The stored manifest is read from its file in pieces: the same map, a
    // byte-order mark skipped, the same error and one refusal line.
    dir.Write("large.json", "\xEF\xBB\xBF" + text);
    EXPECT_EQ(DiffRes::ReadFileJson((dir.path() / "large.json").string()), written);
    dir.Write("faulty.json", faulty);
    // The reading from memory above logged the same refusal, so it must go before the exact
    // comparison at the end.
    log.Clear();
    try {
        DiffRes::ReadFileJson((dir.path() / "faulty.json").string());
        ADD_FAILURE() << "no error";
    } catch (const DiffManifestError& error) {
        EXPECT_NE(std::string(error.what()).find("\"late\": \"lenth\" is not an integer"), std::string::npos)
            << error.what();
    }
    EXPECT_EQ(log.Messages(), (std::vector<std::string>{"ReadJson: refused unsafe path \"/abs\""}));
}

// [SECTION] comparing

TEST_F(DiffResTest, ComparisonSelectsChangedAndWithAddExtraNewEntries) {
    // Against `low`, "a" is unchanged, "b" has another digest and "c" is new; "d" exists only in
    // `low` and is not selected in either case.
    const DiffMap high = Manifest({{"a", "x"}, {"b", "y"}, {"c", "z"}});
    const DiffMap low = Manifest({{"a", "x"}, {"b", "w"}, {"d", "v"}});
    struct Case {
        bool addExtra;
        std::vector<std::string> selected;
    };
    for (const Case& c : {Case{true, {"b", "c"}}, Case{false, {"b"}}}) {
        SCOPED_TRACE(c.addExtra);
        DiffLengthMap lengths = DiffRes::GetDiffResLenthDic(high, low, c.addExtra);
        DiffMap items = DiffRes::GetDiffRes(high, low, c.addExtra);
        EXPECT_EQ(Keys(lengths), c.selected);
        EXPECT_EQ(Keys(items), c.selected);
        for (const auto& key : c.selected) {
            // The length is the one from `high`: 11 for "b" and 12 for "c", by the counting in
            // Manifest.
            EXPECT_EQ(lengths.at(key), high.at(key).lenth);
            EXPECT_EQ(items.at(key), high.at(key));  // the whole high item
        }
    }
}

TEST_F(DiffResTest, ComparisonFollowsHighsOrderAndTheNullDigestRules) {
    // `low` gets the same keys in reverse, so the expected order can come only from `high`.
    DiffMap high;
    high.Add("z-null-vs-empty", Item("z", std::nullopt));
    high.Add("both-null", Item("b", std::nullopt));
    high.Add("m-value-vs-null", Item("m", "abc"));
    high.Add("same-digest-other-length", Item("s", "abc", 99));
    high.Add("case", Item("c", "ABC"));
    DiffMap low;
    low.Add("case", Item("c", "abc"));
    low.Add("same-digest-other-length", Item("s", "abc", 1));
    low.Add("m-value-vs-null", Item("m", std::nullopt));
    low.Add("both-null", Item("b", std::nullopt));
    low.Add("z-null-vs-empty", Item("z", ""));
    // Null against empty, a value against null, and "ABC" against "abc" all count as changes. Two
    // nulls do not, nor does a length of 99 against 1 under the same digest.
    EXPECT_EQ(Keys(DiffRes::GetDiffResLenthDic(high, low, false)),
              (std::vector<std::string>{"z-null-vs-empty", "m-value-vs-null", "case"}));
}

TEST_F(DiffResTest, EqualOrEmptyManifestsGiveNothing) {
    const DiffMap manifest = Manifest({{"a", "x"}, {"b", "y"}});
    EXPECT_TRUE(DiffRes::GetDiffResLenthDic(manifest, manifest, true).empty());
    EXPECT_TRUE(DiffRes::GetDiffRes(DiffMap{}, DiffMap{}, true).empty());
    EXPECT_TRUE(DiffRes::GetDiffRes(DiffMap{}, manifest, true).empty());
    // With nothing to compare against, each entry is an extra one, and the result equals the input
    // in order and content. Without addExtra, below, the same entries are left out.
    EXPECT_EQ(DiffRes::GetDiffRes(manifest, DiffMap{}, true), manifest);
    EXPECT_TRUE(DiffRes::GetDiffRes(manifest, DiffMap{}, false).empty());
}

TEST(DiffResSingleton, OneInstance) {
    EXPECT_NE(DiffRes::Instance(), nullptr);
    EXPECT_EQ(DiffRes::Instance(), DiffRes::Instance());
}

// [SECTION] the ordered map under the manifest

TEST(OrderedMap, KeepsInsertionOrderThroughGrowthAndRefusesRepeatedKeys) {
    OrderedMap<int> map;
    std::vector<std::string> expected;
    for (int i = 5000; i > 0; --i) {
        // 10007 is prime, so the 5000 keys all differ, and they come scattered: 5000 gives
        // "key7308", 4999 "key9396", 4998 "key1477". Insertion order thus differs from sorted
        // order, and the product stays below 40 million, within int.
        std::string key = "key" + std::to_string(i * 7919 % 10007);
        if (map.TryAdd(key, i)) expected.push_back(key);
    }
    ASSERT_EQ(Keys(map), expected);
    for (const auto& key : expected) ASSERT_TRUE(map.contains(key)) << key;
    EXPECT_FALSE(map.contains("key-none"));
    EXPECT_EQ(map.Find("key-none"), nullptr);
    EXPECT_THROW(map.at("key-none"), std::out_of_range);
    EXPECT_THROW(map.Add(expected[10], 0), std::invalid_argument);
    EXPECT_FALSE(map.TryAdd(expected[10], 0));

    const int before = map.at(expected[3]);
    // Setting an existing key changes the value where it stands: position 3 and the size stay as
    // they were.
    map.Set(expected[3], before + 1);
    EXPECT_EQ(map.at(expected[3]), before + 1);
    EXPECT_EQ(map.EntryAt(3).key, expected[3]);
    EXPECT_EQ(map.size(), expected.size());

    // Lookups with another map's cached hash.
    OrderedMap<int> other;
    other.Add(expected[0], 1);
    // A cached hash must depend on the key alone and not on the map's size or layout, or it would
    // miss in a map of one entry.
    EXPECT_NE(other.FindHashed(map.EntryAt(0).key, map.EntryAt(0).hash), nullptr);
    EXPECT_EQ(other.FindHashed(map.EntryAt(1).key, map.EntryAt(1).hash), nullptr);
}

// Both maps hold the same pairs, so only the order makes them unequal.
TEST(OrderedMap, EqualityCountsOrder) {
    OrderedMap<int> ab, ba;
    ab.Add("a", 1);
    ab.Add("b", 2);
    ba.Add("b", 2);
    ba.Add("a", 1);
    EXPECT_FALSE(ab == ba);
    OrderedMap<int> copy = ab;
    EXPECT_TRUE(copy == ab);
    copy.Set("b", 3);
    EXPECT_FALSE(copy == ab);
}

TEST_F(DiffResTest, ASha256MemberIsReadKeptAndWrittenOnlyWhereAnEntryHasOne) {
    const std::string sha(64, 'a');
    const std::string text = R"({"a":{"file":"a","md5":"0cc175b9c0f1b6a831c399e269772661","lenth":1,"param":null,)"
                             R"("sha256":")" + sha + R"("},"b":{"file":"b","md5":null,"lenth":2,"param":null}})";
    DiffMap manifest = DiffRes::ReadJson(text);
    // Fatal, because the next line dereferences it.
    ASSERT_TRUE(manifest.at("a").sha256);
    EXPECT_EQ(*manifest.at("a").sha256, sha);
    EXPECT_FALSE(manifest.at("b").sha256);
    // Equal to the byte: "a" gets its member back after param, and "b" gets none, not even a null.
    EXPECT_EQ(DiffRes::SerializeJson(manifest), text);
    // A copy keeps it, and a different SHA-256 is a different entry.
    DiffMap copy = manifest;
    EXPECT_TRUE(copy == manifest);
    // A changed copy of the item goes back through Set, so the two maps differ in this one field.
    JsonDiffItem other = copy.at("a");
    other.sha256 = std::string(64, 'b');
    copy.Set("a", other);
    EXPECT_FALSE(copy == manifest);
    // A number is refused here as it is for the other text members.
    EXPECT_THROW(DiffRes::ReadJson(R"({"a":{"md5":null,"lenth":1,"sha256":7}})"), DiffManifestError);
}
