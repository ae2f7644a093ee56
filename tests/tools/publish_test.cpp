// `hotstart publish`: the server layout, the manifest as the client reads it
// (DiffRes), the version file, the order in which the folder changes, and
// the refusals that leave it as it was.
//
// [SECTION] helpers
// [SECTION] layout and manifest
// [SECTION] version file
// [SECTION] order and interruption
// [SECTION] sharing with earlier versions
// [SECTION] replace and refusals
// [SECTION] command line

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <zlib.h>

#include "support/temp_dir.h"
#include "tools/cli.h"
#include "tools/publish.h"
#include "tools/release.h"
#include "tools/tool_test_support.h"
#include "util/BinaryPatch.h"
#include "util/DiffRes.h"
#include "util/UniqueFd.h"

using namespace hotstart;

namespace fs = std::filesystem;
using hotstart::tool::Publish;
using hotstart::tool::PublishError;
using hotstart::tool::PublishFailure;
using hotstart::tool::PublishOptions;
using hotstart::tool::PublishProgress;
using hotstart::tool::PublishStep;

namespace {

// [SECTION] helpers

const std::map<std::string, std::string> kResources = {
    {"package_name.bytes", "Test"},
    {"Test", "manifest bundle"},
    {"assetsmap_bytes.assetbundle", "map bundle"},
    {"ui/uiupdate.assetbundle", "ui bundle"},
    {"hotdate/code.assetbundle", "code bundle"},
    {"empty.bytes", ""},
};

// Each test gets its own temporary folder, with the resources in res/ and the server folder in
// site/. SetUp writes only the resources. The first Publish creates site/, so a test can check
// that a refused first publish made no server folder at all.
class PublishTest : public ::testing::Test {
protected:
    // The two folders are siblings because publish refuses a server folder inside the resources
    // and resources inside the server folder (see ServerInsideResources and
    // ResourcesInsideServer).
    fs::path resources() const { return dir.path() / "res"; }
    fs::path server() const { return dir.path() / "site"; }

    void SetUp() override { WriteResources(kResources); }

    // Adds files or overwrites them and removes nothing, so a test can call it again to change one
    // resource between two versions. Dropping a file takes an explicit fs::remove.
    void WriteResources(const std::map<std::string, std::string>& files) const {
        for (const auto& [path, bytes] : files) WriteFile(resources() / path, bytes);
    }

    // Sets the three required options and leaves the rest at their defaults. With these defaults a
    // publish also promotes: it moves the top-level res_version.bytes and records the version in
    // .promoted.
    PublishOptions Options(std::int32_t version) const {
        PublishOptions options;
        options.resources = resources();
        options.server = server();
        options.version = version;
        return options;
    }

    // Parses with the client's own reader, so a manifest that DiffRes cannot read fails here and
    // not on a device.
    DiffMap Manifest(const fs::path& file) const { return DiffRes::ReadJson(ReadWholeFile(file)); }

    // The code of the PublishError the publish throws; 0 when it succeeds.
    static int FailureOf(const PublishOptions& options) {
        // Catches PublishError alone. Any other exception leaves the helper and fails the test, so
        // an unexpected error cannot pass for a refusal.
        try {
            Publish(options);
            return 0;
        } catch (const PublishError& error) {
            return error.exitCode();
        }
    }

    TempDir dir;
};

// The text of a gzip file, as a client that asked for gzip decodes it.
std::string Gunzip(const std::string& bytes) {
    // The zeroed stream matters: null zalloc, zfree and opaque make zlib use its own allocator,
    // and inflateInit2 also looks at next_in and avail_in.
    z_stream stream{};
    // 15 is the largest window size in bits. Adding 16 makes zlib accept a gzip header and trailer
    // and nothing else, so a bare zlib stream would end the loop below with an error.
    EXPECT_EQ(inflateInit2(&stream, 15 + 16), Z_OK);
    // zlib declares next_in without const by default, but inflate does not write through it.
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    std::string text;
    char buffer[4096];
    int status = Z_OK;
    // Ends on its own for damaged input too. When a cut-off file has no more bytes to give,
    // inflate can make no progress and returns Z_BUF_ERROR instead of Z_OK.
    while (status == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        status = inflate(&stream, Z_NO_FLUSH);
        // avail_out is what inflate left unused of the buffer, so the difference is what it wrote
        // in this round. The last round normally fills only a part.
        text.append(buffer, sizeof buffer - stream.avail_out);
    }
    inflateEnd(&stream);
    // zlib returns Z_STREAM_END only once the checksum and the length in the gzip trailer have
    // matched the decoded text.
    EXPECT_EQ(status, Z_STREAM_END) << "not a whole gzip file";
    return text;
}

// Keeps the manifest's own order, so comparing the result with a vector checks the order of the
// entries as well as their names.
std::vector<std::string> Keys(const DiffMap& manifest) {
    std::vector<std::string> keys;
    for (const auto& entry : manifest) keys.push_back(entry.key);
    return keys;
}

// Rebuilds the manifest without one entry and keeps the others in order. The order counts because
// the caller serializes the result and takes its digest.
DiffMap Without(const DiffMap& manifest, const std::string& key) {
    DiffMap rest;
    for (const auto& entry : manifest) {
        if (entry.key != key) rest.Add(entry.key, entry.value);
    }
    return rest;
}

// [SECTION] layout and manifest

TEST_F(PublishTest, CopiesEveryFileUnderItsPathAndAddsTheVersionFiles) {
    auto result = Publish(Options(7));
    EXPECT_EQ(result.versionFolder, server() / "7");
    // Counts the six resources alone. The version files that publish adds to the folder are not
    // part of it.
    EXPECT_EQ(result.fileCount, kResources.size());

    std::map<std::string, std::string> expected;
    for (const auto& [path, bytes] : kResources) expected["7/" + path] = bytes;
    expected["7/res_version.bytes"] = "7";
    // These two are read back from the output, so the comparison below shows only that they exist.
    // What the compressed copy holds is checked at the end of this test, the manifest's content in
    // the next one.
    expected["7/diffJson.json"] = ReadWholeFile(server() / "7/diffJson.json");
    expected["7/diffJson.json.gz"] = ReadWholeFile(server() / "7/diffJson.json.gz");
    // No earlier version: no patch, an empty index.
    expected["7/patches.hotstart-patch"] = "hotstart-patches 1\n";
    expected["res_version.bytes"] = "7";
    expected[".promoted"] = "7\n";  // the record of promoted versions, hidden from the web
    // Nothing else: no staging folder or temporary is left behind.
    EXPECT_EQ(FilesBelow(server()), expected);
    // The three direct entries are 7/, res_version.bytes and .promoted. Counting them also notices
    // a leftover folder that has no files in it.
    EXPECT_EQ(std::distance(fs::directory_iterator(server()), fs::directory_iterator()), 3);
    // The compressed copy a server sends to a client that asks for gzip is
    // the manifest itself, and the manifest does not list it.
    EXPECT_EQ(Gunzip(expected["7/diffJson.json.gz"]), expected["7/diffJson.json"]);
    EXPECT_FALSE(Manifest(server() / "7/diffJson.json").contains("diffJson.json.gz"));
}

TEST_F(PublishTest, ManifestDescribesEachServedFileAsTheClientReadsIt) {
    auto options = Options(7);
    options.forceVersion = 3;
    options.packageUrl = "https://example.invalid/app.apk";
    Publish(options);
    std::string text = ReadWholeFile(server() / "7/diffJson.json");
    DiffMap manifest = DiffRes::ReadJson(text);
    // Reading and writing again must give the same bytes. The check of the manifest's own digest
    // at the end of this test relies on that, since it serializes a manifest that was read back.
    EXPECT_EQ(DiffRes::SerializeJson(manifest), text) << "the writer's compact form";

    // Resources in byte order, then the manifest, then the version file: the
    // client fetches the last two in this order, the version file last.
    std::vector<std::string> keys;
    // std::map compares strings byte by byte, so walking kResources already gives the order the
    // manifest must have.
    for (const auto& [path, bytes] : kResources) keys.push_back(path);
    keys.push_back("diffJson.json");
    keys.push_back("res_version.bytes");
    EXPECT_EQ(Keys(manifest), keys);

    for (const auto& entry : manifest) {
        SCOPED_TRACE(entry.key);
        EXPECT_EQ(entry.value.file, entry.key);
        EXPECT_EQ(entry.value.param, std::nullopt);
        // The manifest's own entry does not describe the served file and is checked separately
        // below. The entry of res_version.bytes is not skipped: it must match its file like a
        // resource.
        if (entry.key == "diffJson.json") continue;
        std::string served = ReadWholeFile(server() / "7" / entry.key);
        EXPECT_EQ(entry.value.md5, Md5(served));
        EXPECT_EQ(entry.value.lenth, static_cast<std::int32_t>(served.size()));
    }
    // The fields are joined by '|' in the order version, force version, address.
    EXPECT_EQ(ReadWholeFile(server() / "7/res_version.bytes"), "7|3|https://example.invalid/app.apk");

    // The manifest's own entry carries the digest of the rest of it, since
    // it cannot carry its own.
    const JsonDiffItem& self = manifest.at("diffJson.json");
    EXPECT_EQ(self.lenth, 0);
    // Only the manifest's own entry is left out of the digest; the entry of res_version.bytes
    // stays in. A change to the form SerializeJson writes therefore changes this digest as well.
    EXPECT_EQ(self.md5, Md5(DiffRes::SerializeJson(Without(manifest, "diffJson.json"))));
}

// A device that updated to version 1 holds version 1's manifest; planning
// version 2 against it must fetch the changed and new files and both
// version files, or the device keeps a stale manifest.
TEST_F(PublishTest, NextVersionPlansChangedFilesAndBothVersionFiles) {
    Publish(Options(1));
    // One resource changes and one is added. The other five stay as they are and must not turn up
    // in the plan.
    WriteResources({{"ui/uiupdate.assetbundle", "ui bundle, changed"}, {"ui/new.assetbundle", "new"}});
    Publish(Options(2));

    DiffMap low = Manifest(server() / "1/diffJson.json");
    DiffMap high = Manifest(server() / "2/diffJson.json");
    // The newer manifest goes first and the one the device holds second.
    DiffLengthMap plan = DiffRes::GetDiffResLenthDic(high, low, true);
    std::vector<std::string> planned;
    for (const auto& entry : plan) planned.push_back(entry.key);
    EXPECT_EQ(planned, (std::vector<std::string>{"ui/new.assetbundle", "ui/uiupdate.assetbundle", "diffJson.json",
                                                 "res_version.bytes"}));
    // Republishing unchanged files under a new number still moves the device.
    Publish(Options(3));
    // The resources are equal in 2 and 3, but res_version.bytes goes from "2" to "3". Its length
    // stays 1, so only its digest shows the change. That entry is part of what the manifest's own
    // digest covers, so the own entry differs too and both files are planned.
    DiffLengthMap same = DiffRes::GetDiffResLenthDic(Manifest(server() / "3/diffJson.json"), high, true);
    std::vector<std::string> versionFiles;
    for (const auto& entry : same) versionFiles.push_back(entry.key);
    EXPECT_EQ(versionFiles, (std::vector<std::string>{"diffJson.json", "res_version.bytes"}));
}

TEST_F(PublishTest, VersionFilesOfTheResourceFolderAreReplacedByTheVersionsOwn) {
    // Three top-level files carry names that publish writes itself, with content that would be
    // wrong for version 4. The fourth has such a name one folder down.
    WriteResources({{"res_version.bytes", "1"},
                    {"diffJson.json", "{}"},
                    {"diffJson.json.gz", "stale"},
                    {"old/res_version.bytes", "kept"}});
    auto result = Publish(Options(4));
    // The names left out are reported in byte order, so the caller can tell that they were not
    // taken from the resources.
    EXPECT_EQ(result.skipped, (std::vector<std::string>{"diffJson.json", "diffJson.json.gz", "res_version.bytes"}));
    EXPECT_EQ(Gunzip(ReadWholeFile(server() / "4/diffJson.json.gz")), ReadWholeFile(server() / "4/diffJson.json"));
    EXPECT_EQ(ReadWholeFile(server() / "4/res_version.bytes"), "4");
    DiffMap manifest = Manifest(server() / "4/diffJson.json");
    // Only the top-level names are publish's own; a deeper one is a resource.
    EXPECT_EQ(ReadWholeFile(server() / "4/old/res_version.bytes"), "kept");
    EXPECT_TRUE(manifest.contains("old/res_version.bytes"));
    // The digest is that of the new text "4", not of the "1" that lay in the resource folder.
    EXPECT_EQ(manifest.at("res_version.bytes").md5, Md5("4"));
}

TEST_F(PublishTest, AppOutGetsThePackagedCopiesOfTheVersion) {
    auto options = Options(5);
    // The packaged copies may go straight into the resource folder; only an appOut inside the
    // server folder is refused.
    options.appOut = resources();
    Publish(options);
    EXPECT_EQ(ReadWholeFile(resources() / "res_version.bytes"), "5");
    EXPECT_EQ(ReadWholeFile(resources() / "diffJson.json"), ReadWholeFile(server() / "5/diffJson.json"));

    // The pack output now holds the copies; the next version publishes from it.
    options.version = 6;
    Publish(options);
    EXPECT_EQ(ReadWholeFile(server() / "6/res_version.bytes"), "6");
    // The resources are the same in 5 and 6, yet the two digests must differ, because the digest
    // covers the entry of res_version.bytes and that file's text changed.
    EXPECT_FALSE(Manifest(server() / "6/diffJson.json").at("diffJson.json").md5 ==
                 Manifest(server() / "5/diffJson.json").at("diffJson.json").md5);
}

// [SECTION] version file

struct VersionCase {
    // The three inputs of VersionFileText. An unset force or url means that the option was not
    // given, which is not the same as a zero or an empty text.
    std::int32_t version;
    std::optional<std::int32_t> force;
    std::optional<std::string> url;
    std::optional<std::string> text;  // nullopt: refused as Usage
};

class VersionFileText : public ::testing::TestWithParam<VersionCase> {};

// Runs one row: a row with text must give exactly that text, and a row without it must throw a
// Usage error.
TEST_P(VersionFileText, FieldsOrRefusal) {
    const VersionCase& c = GetParam();
    if (c.text) {
        EXPECT_EQ(hotstart::tool::VersionFileText(c.version, c.force, c.url), *c.text);
        return;
    }
    try {
        hotstart::tool::VersionFileText(c.version, c.force, c.url);
        // Reached only when the call above returned without throwing, so a row that should be
        // refused fails here.
        ADD_FAILURE() << "accepted";
    } catch (const PublishError& error) {
        EXPECT_EQ(error.failure(), PublishFailure::Usage) << error.what();
    }
}

// The rows mark the limits: 0 is the lowest version and -1 is refused, while a force version may
// be negative (7 with -2 gives "7|-2"). An address needs a force version beside it and may hold a
// query such as "?x=1", but no blank, '|' or line end.
INSTANTIATE_TEST_SUITE_P(
    Publish, VersionFileText,
    ::testing::Values(VersionCase{7, std::nullopt, std::nullopt, "7"}, VersionCase{0, std::nullopt, std::nullopt, "0"},
                      VersionCase{7, 3, std::nullopt, "7|3"}, VersionCase{7, -2, std::nullopt, "7|-2"},
                      VersionCase{12, 10, "http://a.invalid/g.apk", "12|10|http://a.invalid/g.apk"},
                      VersionCase{12, 10, "https://a.invalid/g.apk?x=1", "12|10|https://a.invalid/g.apk?x=1"},
                      VersionCase{-1, std::nullopt, std::nullopt, std::nullopt},
                      // The client opens the address only for a force version.
                      VersionCase{7, std::nullopt, "https://a.invalid/g.apk", std::nullopt},
                      // Cut by the client at '|' or a line end, or not http(s).
                      VersionCase{7, 3, "https://a.invalid/a|b", std::nullopt},
                      VersionCase{7, 3, "https://a.invalid/g.apk\n", std::nullopt},
                      VersionCase{7, 3, "https://a.invalid/a b", std::nullopt},
                      VersionCase{7, 3, "ftp://a.invalid/g.apk", std::nullopt},
                      VersionCase{7, 3, "javascript:alert(1)", std::nullopt}));

// [SECTION] order and interruption

TEST_F(PublishTest, BaseVersionFileMovesOnlyAfterTheVersionIsComplete) {
    // Version 6 first, so that the base file exists and reads "6" each time the callback below
    // looks at it.
    Publish(Options(6));
    auto options = Options(7);
    options.appOut = dir.path() / "app/AssetBundles";
    std::vector<PublishStep> steps;
    // The callback runs inside Publish and looks at the folder as it stands at that step. It takes
    // no lock, so the test also relies on Publish making one call at a time.
    options.progress = [&](const PublishProgress& progress) {
        steps.push_back(progress.step);
        bool baseMoved = ReadWholeFile(server() / "res_version.bytes") == "7";
        // Checks both directions: in the earlier steps the base file still names 6, and by the
        // time BaseReplaced is reported it must already name 7.
        EXPECT_EQ(baseMoved, progress.step == PublishStep::BaseReplaced);
        if (progress.step == PublishStep::VersionPlaced) {
            // The 2 stands for the manifest's own entry and that of res_version.bytes, so six
            // resources make eight entries. diffJson.json.gz has none.
            EXPECT_EQ(Manifest(server() / "7/diffJson.json").size(), kResources.size() + 2);
            // The app's copies come after the version is in place, so a publish that stops earlier
            // leaves the app without the files of a version the server does not have.
            EXPECT_FALSE(fs::exists(*options.appOut / "res_version.bytes"));
        }
    };
    Publish(options);
    // One FileStaged for each of the six resources, then each of the three closing steps once.
    // AppWritten is among them because appOut is set.
    std::vector<PublishStep> expected(kResources.size(), PublishStep::FileStaged);
    expected.insert(expected.end(), {PublishStep::VersionPlaced, PublishStep::AppWritten, PublishStep::BaseReplaced});
    EXPECT_EQ(steps, expected);
}

// One point at which the publish is stopped: the test's name, the step whose report throws, and
// whether the version folder must exist afterwards.
struct Interruption {
    const char* name;
    PublishStep step;
    bool versionPlaced;
};

// PublishTest already derives from ::testing::Test, so the parameter comes through
// WithParamInterface. TestWithParam would bring in a second Test base.
class PublishInterrupted : public PublishTest, public ::testing::WithParamInterface<Interruption> {};

TEST_P(PublishInterrupted, LeavesTheEarlierBaseFile) {
    Publish(Options(6));
    // Everything version 6 left behind, including its base file and .promoted, to be compared
    // after the interrupted publish of 7.
    auto before = FilesBelow(server());
    auto options = Options(7);
    options.appOut = dir.path() / "app";
    int staged = 0;
    options.progress = [&](const PublishProgress& progress) {
        // The second staged file stands for a crash in the middle of copying.
        if (progress.step == PublishStep::FileStaged && ++staged < 2) return;
        // For WhileCopying the first staged file returned above, so the throw comes at the second.
        // In the other rows FileStaged does not match the step, and copying goes on to the end. A
        // runtime_error is not a PublishError, so it must come out of Publish as it was thrown.
        if (progress.step == GetParam().step) throw std::runtime_error("interrupted");
    };
    EXPECT_THROW(Publish(options), std::runtime_error);

    EXPECT_EQ(ReadWholeFile(server() / "res_version.bytes"), "6");
    auto after = FilesBelow(server());
    for (const auto& [path, bytes] : before) EXPECT_EQ(after[path], bytes) << path;
    // The folder is there whole or not at all: absent while files are still being staged, present
    // once VersionPlaced was reported.
    EXPECT_EQ(fs::exists(server() / "7"), GetParam().versionPlaced);
    // No staging folder is left for a static server to show.
    for (const auto& entry : fs::directory_iterator(server())) {
        const std::string name = entry.path().filename().string();
        // .promoted is the one dot name allowed here; the publish of 6 wrote it.
        EXPECT_FALSE(name.starts_with(".") && name != ".promoted") << entry.path();
    }
    if (GetParam().versionPlaced) {
        // A version that was placed before the interruption is complete, with 6 + 2 entries,
        // although no client is sent to it yet.
        EXPECT_EQ(Manifest(server() / "7/diffJson.json").size(), kResources.size() + 2);
    }
}

// The last argument turns the row's name into the end of the test's name. GoogleTest accepts only
// letters, digits and underscores there, so the names have no blanks.
INSTANTIATE_TEST_SUITE_P(Publish, PublishInterrupted,
                         ::testing::Values(Interruption{"WhileCopying", PublishStep::FileStaged, false},
                                           Interruption{"AfterPlacing", PublishStep::VersionPlaced, true},
                                           Interruption{"AfterTheAppCopies", PublishStep::AppWritten, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// [SECTION] sharing with earlier versions

// What a version folder costs on disk beyond the folders it shares with:
// its files whose inodes no other folder holds, and their blocks.
struct OwnFiles {
    // Paths relative to the version folder, with '/' between the parts.
    std::set<std::string> files;
    // Taken from the allocated blocks, not from the file sizes, so it includes the rounding up to
    // whole blocks.
    std::uintmax_t bytesOnDisk = 0;
};

// A file shared between versions is one inode under two names. The function first collects the
// inodes of the other folders, then lists the files of this folder whose inode is not among them.
// Links and folders are left out.
OwnFiles OwnFilesOf(const fs::path& folder, const std::vector<fs::path>& others) {
    // An inode number is unique only within its device, so the pair identifies the file.
    std::set<std::pair<dev_t, ino_t>> shared;
    for (const auto& other : others) {
        for (const auto& entry : fs::recursive_directory_iterator(other)) {
            // The word struct is needed here: stat is also the name of a function, which hides the
            // type.
            struct stat status {};
            if (::lstat(entry.path().c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
                shared.insert({status.st_dev, status.st_ino});
            }
        }
    }
    OwnFiles own;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        struct stat status {};
        if (::lstat(entry.path().c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
        if (shared.contains({status.st_dev, status.st_ino})) continue;
        own.files.insert(entry.path().lexically_relative(folder).generic_string());
        // On Linux st_blocks counts units of 512 bytes, whatever block size the file system uses.
        own.bytesOnDisk += static_cast<std::uintmax_t>(status.st_blocks) * 512;
    }
    return own;
}

TEST_F(PublishTest, OneChangedFileIsTheOnlyResourceWrittenAnew) {
    // 256 KiB per file is far more than the small version files take, so the disk usage below
    // tells a copied resource from a shared one.
    constexpr std::size_t kFileSize = 256 * 1024;
    std::map<std::string, std::string> big;
    // The file number picks the byte: 0 is filled with 'a' and 3 with 'd'. The 'd' comes back
    // below in the patch's name and in the check of version 1.
    for (int i = 0; i < 8; ++i) big[fmt::format("big/{}.bytes", i)] = std::string(kFileSize, char('a' + i));
    WriteResources(big);
    auto first = Publish(Options(1));
    EXPECT_EQ(first.filesShared, 0u);
    // The new content has the same length as the old one, so the change cannot be seen from the
    // size.
    WriteResources({{"big/3.bytes", std::string(kFileSize, 'z')}});

    auto second = Publish(Options(2));
    EXPECT_EQ(second.fileCount, kResources.size() + big.size());
    // 6 + 8 = 14 files, of which only big/3.bytes changed, so 13 are shared.
    EXPECT_EQ(second.filesShared, second.fileCount - 1);
    // Both sums cover the resources alone, so the one changed file makes the whole difference.
    EXPECT_EQ(second.bytesShared, second.bytes - kFileSize);

    // The patch of the changed file against version 1's is kept (a file of
    // one repeated byte is a patch of a few bytes), with its index.
    OwnFiles own = OwnFilesOf(server() / "2", {server() / "1"});
    // A patch is named after the file it makes, the digest of the old content it starts from, and
    // a suffix. Here the old content is version 1's block of 'd'.
    const std::string patch = "big/3.bytes." + Md5(std::string(kFileSize, 'd')) + ".hotstart-patch";
    // Comparing the whole set shows that no unchanged resource was copied. The version files are
    // written anew for each version, so they are in it too.
    EXPECT_EQ(own.files, (std::set<std::string>{"big/3.bytes", patch, "diffJson.json", "diffJson.json.gz", "patches.hotstart-patch",
                                                "res_version.bytes"}));
    EXPECT_GE(own.bytesOnDisk, kFileSize);
    // The allowance is 256 KiB for the changed file and less than 64 KiB for everything else. One
    // more big file copied by mistake would go past it.
    EXPECT_LT(own.bytesOnDisk, kFileSize + 64 * 1024) << "only the changed file, its patch, the version files and the manifest's gzip copy";
    EXPECT_EQ(second.patches.patches, 1u);

    // Every file of version 2 is what its manifest says, shared or not.
    for (const auto& entry : Manifest(server() / "2/diffJson.json")) {
        if (entry.key == "diffJson.json") continue;
        SCOPED_TRACE(entry.key);
        EXPECT_EQ(entry.value.md5, Md5(ReadWholeFile(server() / "2" / entry.key)));
    }
    EXPECT_EQ(ReadWholeFile(server() / "2/big/3.bytes"), std::string(kFileSize, 'z'));
    // Sharing an inode means that a write through one version's name would show in the other, so
    // version 1 must still hold its own bytes.
    EXPECT_EQ(ReadWholeFile(server() / "1/big/3.bytes"), std::string(kFileSize, 'd'));
}

// Files are staged on all cores; the progress still sees each one once, its
// counts only grow, and the manifest lists every file as it is, whichever
// thread staged it.
TEST_F(PublishTest, ManyFilesStagedTogetherAreEachReportedOnceAndDescribedRight) {
    std::map<std::string, std::string> many;
    // Spreads the files over 16 folders, so that 17 becomes f01/017.bytes. The text holds the
    // number, so no two files are equal and a mix-up between threads would give a wrong digest.
    for (int i = 0; i < 400; ++i) many[fmt::format("f{:02d}/{:03d}.bytes", i % 16, i)] = fmt::format("file {} ", i);
    WriteResources(many);
    Publish(Options(1));
    // Steps of 7 from 0 to 399 change 399 / 7 + 1 = 58 files. The key is built as above, so each
    // one overwrites an existing entry.
    for (int i = 0; i < 400; i += 7) many[fmt::format("f{:02d}/{:03d}.bytes", i % 16, i)] = fmt::format("changed {}", i);
    WriteResources(many);

    auto options = Options(2);
    // A multiset keeps duplicates, so a file reported twice would differ from the expected list.
    std::multiset<std::string> reported;
    std::size_t lastDone = 0;
    std::uintmax_t lastBytes = 0;
    options.progress = [&](const PublishProgress& progress) {
        // The later steps are not about a single file, so they stay out of the list and the
        // counts.
        if (progress.step != PublishStep::FileStaged) return;
        reported.insert(std::string(progress.file));
        // Exactly one more than last time. Staging runs on several threads, so this holds only if
        // the count and the call are made together, one file after the other.
        EXPECT_EQ(progress.filesDone, lastDone + 1);
        // Equal is allowed because empty.bytes adds no bytes.
        EXPECT_GE(progress.bytesDone, lastBytes);
        EXPECT_LE(progress.filesShared, progress.filesDone);
        lastDone = progress.filesDone;
        lastBytes = progress.bytesDone;
    };
    auto result = Publish(options);
    // 6 + 400 - 58 = 348: everything but the changed files is shared with version 1.
    EXPECT_EQ(result.filesShared, kResources.size() + 400 - 58);
    // The last progress report must have reached the total in the result.
    EXPECT_EQ(lastBytes, result.bytes);
    std::multiset<std::string> expected;
    for (const auto& [path, bytes] : kResources) expected.insert(path);
    for (const auto& [path, bytes] : many) expected.insert(path);
    EXPECT_EQ(reported, expected);
    for (const auto& entry : Manifest(server() / "2/diffJson.json")) {
        if (entry.key == "diffJson.json") continue;
        SCOPED_TRACE(entry.key);
        const std::string bytes = ReadWholeFile(server() / "2" / entry.key);
        EXPECT_EQ(entry.value.md5, Md5(bytes));
        EXPECT_EQ(entry.value.lenth, std::int32_t(bytes.size()));
    }
}

// Patches go against the last K versions, one per old content, only where
// much smaller than the file; each applies to its base and makes the file.
TEST_F(PublishTest, PatchesGoAgainstTheLastVersionsAndApplyToTheirBases) {
    constexpr std::size_t kFileSize = 64 * 1024;
    std::string bytes(kFileSize, '\0');
    // The byte depends on its position, which gives varied content that is the same in each run. A
    // file of one repeated byte would patch to a few bytes from whatever base, and so show little.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = char((i * 2654435761u) >> 13);
    std::vector<std::string> contents;
    for (int version = 1; version <= 5; ++version) {
        // Flips one more byte per version, at 4099, 8198 and so on up to 20495, well inside the
        // file. The flips add up, so version 5 differs from version 2 in three bytes. XOR with a
        // value other than zero is sure to change the byte.
        bytes[std::size_t(version) * 4099] ^= 0x77;
        // Version N is contents[N - 1], so contents[4] below is version 5.
        contents.push_back(bytes);
        // Other noise in version 3 only: a patch between the two would be no
        // smaller than the file, so none is kept.
        std::mt19937 noise(version == 3 ? 3 : 1);
        // Versions 1, 2, 4 and 5 use the same seed and so hold the same bytes; version 3 alone
        // differs. All patches counted below must therefore belong to big.bytes.
        std::string other(4096, '\0');
        for (char& c : other) c = char(noise());
        WriteResources({{"big.bytes", bytes}, {"other.bytes", other}});
        auto result = Publish(Options(version));
        // Versions 1 to 5 give 0, 1, 2, 3 and 3 patches: one for each earlier version, with the
        // default limit of three reached at version 4.
        EXPECT_EQ(result.patches.patches, std::size_t(std::min(version - 1, 3))) << version;
    }
    const auto index = BinaryPatch::ReadIndex(ReadWholeFile(server() / "5" / BinaryPatch::kIndexName));
    // Stops the test when the index cannot be read, because the loop below dereferences it.
    ASSERT_TRUE(index);
    std::set<std::string> bases;
    for (const auto& entry : *index) {
        EXPECT_EQ(entry.path, "big.bytes");
        // An entry holds three digests: md5 is the finished file, base the old content the patch
        // starts from, and patchMd5 the patch file itself.
        EXPECT_EQ(entry.md5, Md5(contents[4]));
        bases.insert(entry.base);
        const fs::path patch = server() / "5" / BinaryPatch::FileName(entry.path, entry.base);
        EXPECT_EQ(std::int64_t(fs::file_size(patch)), entry.length);
        EXPECT_EQ(Md5(ReadWholeFile(patch)), entry.patchMd5);
        EXPECT_LT(entry.length, std::int64_t(kFileSize / 2));
    }
    // Version 5 reaches back to versions 4, 3 and 2. Version 1 is outside the limit and has no
    // patch.
    EXPECT_EQ(bases, (std::set<std::string>{Md5(contents[1]), Md5(contents[2]), Md5(contents[3])}));
    for (int version = 2; version <= 4; ++version) {
        SCOPED_TRACE(version);
        const fs::path base = server() / std::to_string(version) / "big.bytes";
        // The name carries the digest of the base and no version number, so the patch is found
        // from the bytes that a device holds.
        const fs::path patch = server() / "5" / BinaryPatch::FileName("big.bytes", Md5(ReadWholeFile(base)));
        const fs::path out = dir.path() / ("made-" + std::to_string(version));
        UniqueFd baseFd(::open(base.c_str(), O_RDONLY | O_CLOEXEC));
        UniqueFd patchFd(::open(patch.c_str(), O_RDONLY | O_CLOEXEC));
        UniqueFd outFd(::open(out.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        // An empty optional means success. The flips leave the length alone, so base and result
        // are both 64 KiB.
        EXPECT_EQ(BinaryPatch::Apply(baseFd.get(), patchFd.get(), outFd.get(), std::int64_t(kFileSize)), std::nullopt);
        EXPECT_EQ(ReadWholeFile(out), contents[4]);
    }
}

TEST_F(PublishTest, NoPatchesMakesNoneAndNoIndex) {
    Publish(Options(1));
    WriteResources({{"ui/uiupdate.assetbundle", std::string(8192, 'u')}});
    Publish(Options(2));
    WriteResources({{"ui/uiupdate.assetbundle", std::string(8192, 'v')}});
    PublishOptions options = Options(3);
    // Zero turns off the patches and the index with them. That differs from a first version, which
    // has nothing to patch from but still gets an index with only its header line.
    options.patches.versions = 0;
    auto result = Publish(options);
    EXPECT_EQ(result.patches.patches, 0u);
    // Shows that the default settings do write an index in this folder, so its absence from
    // version 3 comes from the option.
    EXPECT_TRUE(fs::exists(server() / "2" / BinaryPatch::kIndexName)) << "a file of 8 KiB of one byte patches well";
    EXPECT_FALSE(fs::exists(server() / "3" / BinaryPatch::kIndexName));
}

// A file of an earlier version that no longer matches its manifest entry
// (its size changed on the server) is not shared; the new version gets a copy.
TEST_F(PublishTest, EarlierFileThatNoLongerMatchesItsManifestIsNotShared) {
    Publish(Options(1));
    // Changes the file on the server behind the manifest's back: the manifest of version 1 still
    // describes the 9 bytes of "ui bundle".
    WriteFile(server() / "1/ui/uiupdate.assetbundle", "changed on the server");
    auto result = Publish(Options(2));
    // Five of the six files are shared; the altered one is copied again from the resources.
    EXPECT_EQ(result.filesShared, kResources.size() - 1);
    EXPECT_EQ(ReadWholeFile(server() / "2/ui/uiupdate.assetbundle"), "ui bundle");
    // The copied file counts as version 2's own, but no patch is listed for it: the resource did
    // not change, so both manifests give it the same digest.
    EXPECT_EQ(OwnFilesOf(server() / "2", {server() / "1"}).files,
              (std::set<std::string>{"ui/uiupdate.assetbundle", "diffJson.json", "diffJson.json.gz", "patches.hotstart-patch",
                                     "res_version.bytes"}));
}

// [SECTION] replace and refusals

TEST_F(PublishTest, ExistingVersionIsReplacedOnlyWhenAsked) {
    auto staged = Options(7);
    // Places the version without sending clients to it. This decides which refusal a later replace
    // meets.
    staged.promote = false;
    Publish(staged);
    auto first = FilesBelow(server());
    fs::remove(resources() / "empty.bytes");
    WriteResources({{"ui/uiupdate.assetbundle", "ui bundle, fixed"}});

    // An existing version is refused without replace, even when it was never promoted.
    EXPECT_EQ(FailureOf(Options(7)), static_cast<int>(PublishFailure::VersionExists));
    EXPECT_EQ(FilesBelow(server()), first);

    auto options = Options(7);
    // Replace alone is enough here, without force, because version 7 was not promoted.
    options.replace = true;
    options.promote = false;
    auto result = Publish(options);
    EXPECT_TRUE(result.replaced);
    EXPECT_TRUE(result.purge.empty()) << "no client was sent to 7, so no cache holds it";
    EXPECT_EQ(ReadWholeFile(server() / "7/ui/uiupdate.assetbundle"), "ui bundle, fixed");
    EXPECT_FALSE(fs::exists(server() / "7/empty.bytes")) << "a file dropped from the resources stays dropped";
    EXPECT_FALSE(Manifest(server() / "7/diffJson.json").contains("empty.bytes"));
    // Neither publish promoted, so there is no base file and no .promoted beside the version
    // folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(server()), fs::directory_iterator()), 1) << "7/ alone";
}

// Once clients were sent to N, caches hold /N/ for a year: a replace is
// refused unless forced, and a forced one names what to purge.
TEST_F(PublishTest, PromotedVersionIsReplacedOnlyWhenForcedAndNamesWhatToPurge) {
    // Publishing 6 with the defaults promotes it, while 7 is staged first and promoted by a
    // separate call.
    Publish(Options(6));
    auto seven = Options(7);
    seven.promote = false;
    Publish(seven);
    hotstart::tool::Promote(server(), 7);
    hotstart::tool::Promote(server(), 6);  // a rollback: 7 was live all the same
    WriteResources({{"ui/uiupdate.assetbundle", "ui bundle, fixed"}});

    // Both must be refused: 6 is live now, and 7 was live before the rollback. Looking at the base
    // file alone would miss 7.
    for (std::int32_t version : {6, 7}) {
        SCOPED_TRACE(version);
        auto before = FilesBelow(server());
        auto options = Options(version);
        options.replace = true;
        EXPECT_EQ(FailureOf(options), static_cast<int>(PublishFailure::VersionPromoted));
        EXPECT_EQ(FilesBelow(server()), before);
    }

    auto forced = Options(7);
    forced.replace = forced.force = true;
    forced.promote = false;
    auto result = Publish(forced);
    EXPECT_TRUE(result.replaced);
    EXPECT_EQ(ReadWholeFile(server() / "7/ui/uiupdate.assetbundle"), "ui bundle, fixed");
    // The paths start at the server's root. Of the resources only the one that changed is named;
    // the manifest and res_version.bytes follow, the latter even though its text is still "7".
    EXPECT_EQ(result.purge,
              (std::vector<std::string>{"/7/ui/uiupdate.assetbundle", "/7/diffJson.json", "/7/res_version.bytes"}));
}

TEST_F(PublishTest, FolderPublishedWithoutARecordCountsVersionsUpToTheBaseAsPromoted) {
    for (std::int32_t version : {5, 6, 7}) {
        auto options = Options(version);
        // Leaves 5 and 6 promoted and 7 only staged, so the base file ends at "6".
        options.promote = version != 7;
        Publish(options);
    }
    fs::remove(server() / ".promoted");  // as a folder published before the record was kept
    // Promote stays off, so that the successful replace of 7 does not move the base file or start
    // a new record between the checks.
    auto replace = [&](std::int32_t version) {
        auto options = Options(version);
        options.replace = true;
        options.promote = false;
        return FailureOf(options);
    };
    // Without a record the base file decides. It says 6, so 5 and 6 count as promoted and 7 does
    // not.
    EXPECT_EQ(replace(5), static_cast<int>(PublishFailure::VersionPromoted));
    EXPECT_EQ(replace(6), static_cast<int>(PublishFailure::VersionPromoted));
    EXPECT_EQ(replace(7), 0) << "never promoted";
    // The first record keeps what the folder showed.
    hotstart::tool::Promote(server(), 7);
    // 5 and 6 were worked out from the base file, since the record was gone; 7 was added by this
    // promotion.
    EXPECT_EQ(ReadWholeFile(server() / ".promoted"), "5\n6\n7\n");
}

// One refusal: the test's name, the expected failure, and a function that spoils the options or
// the folders just before the publish.
struct Refusal {
    const char* name;
    PublishFailure failure;
    std::function<void(const PublishTest&, PublishOptions&)> arrange;
};

class PublishRefusal : public PublishTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(PublishRefusal, LeavesTheServerFolderAsItWas) {
    // Version 6 is published before arrange runs, so a row can point at o.server / "6" as an
    // existing version.
    Publish(Options(6));
    auto before = FilesBelow(server());
    auto options = Options(7);
    GetParam().arrange(*this, options);
    EXPECT_EQ(FailureOf(options), static_cast<int>(GetParam().failure));
    EXPECT_EQ(FilesBelow(server()), before);
    EXPECT_FALSE(fs::exists(server() / "7") && GetParam().failure != PublishFailure::VersionExists);
}

// Each row starts from options that would publish version 7. A new row should add only what its
// own refusal needs, or another check may answer first.
INSTANTIATE_TEST_SUITE_P(
    Publish, PublishRefusal,
    ::testing::Values(
        Refusal{"NegativeVersion", PublishFailure::Usage, [](const PublishTest&, PublishOptions& o) { o.version = -3; }},
        Refusal{"MissingResources", PublishFailure::Usage,
                [](const PublishTest&, PublishOptions& o) { o.resources = o.resources / "missing"; }},
        Refusal{"NoPackOutput", PublishFailure::Usage,
                [](const PublishTest&, PublishOptions& o) { fs::remove(o.resources / "package_name.bytes"); }},
        Refusal{"ServerInsideResources", PublishFailure::Usage,
                [](const PublishTest&, PublishOptions& o) { o.server = o.resources / "site"; }},
        // A published version holds package_name.bytes too.
        Refusal{"ResourcesInsideServer", PublishFailure::Usage,
                [](const PublishTest&, PublishOptions& o) { o.resources = o.server / "6"; }},
        Refusal{"AppOutInsideServer", PublishFailure::Usage,
                [](const PublishTest&, PublishOptions& o) { o.appOut = o.server / "6"; }},
        Refusal{"VersionIsAFile", PublishFailure::Usage,
                [](const PublishTest&, PublishOptions& o) {
                    // Uses a second server folder, because 6 in the first one is a real folder.
                    // Replace is set so that the refusal cannot be VersionExists: a plain file in
                    // the version's place is not replaced even when asked.
                    o.version = 6;
                    o.replace = true;
                    o.server = o.server.parent_path() / "other";
                    WriteFile(o.server / "6", "not a folder");
                }},
        Refusal{"VersionExists", PublishFailure::VersionExists,
                [](const PublishTest&, PublishOptions& o) { o.version = 6; }},
        Refusal{"LinkInResources", PublishFailure::UnsafePath,
                [](const PublishTest&, PublishOptions& o) {
                    // The link's target lies outside the resources. Following it would put a file
                    // on the server that was never part of the pack.
                    WriteFile(o.resources.parent_path() / "secret.txt", "secret");
                    fs::create_symlink(o.resources.parent_path() / "secret.txt", o.resources / "ui/secret.txt");
                }},
        Refusal{"FolderLinkInResources", PublishFailure::UnsafePath,
                [](const PublishTest&, PublishOptions& o) {
                    // The link leads to the folder that holds the resources themselves, so a walk
                    // that followed it would come back to the same link again and again.
                    fs::create_directory_symlink(o.resources.parent_path(), o.resources / "up");
                }},
        Refusal{"BackslashInName", PublishFailure::UnsafePath,
                [](const PublishTest&, PublishOptions& o) { WriteFile(o.resources / "ui\\a.assetbundle", "x"); }},
        Refusal{"ControlCharacterInName", PublishFailure::UnsafePath,
                [](const PublishTest&, PublishOptions& o) { WriteFile(o.resources / "ui/a\nb", "x"); }},
        Refusal{"PatchName", PublishFailure::UnsafePath,
                [](const PublishTest&, PublishOptions& o) { WriteFile(o.resources / "ui/a.hotstart-patch", "x"); }},
        Refusal{"NotUtf8Name", PublishFailure::UnsafePath,
                [](const PublishTest&, PublishOptions& o) { WriteFile(o.resources / "ui/\xff.bytes", "x"); }},
        Refusal{"TooLarge", PublishFailure::TooLarge,
                [](const PublishTest&, PublishOptions& o) {
                    WriteFile(o.resources / "huge.bytes", "");
                    // 2^31 bytes is one more than 2147483647, the largest length that the
                    // manifest's 32-bit field can hold.
                    fs::resize_file(o.resources / "huge.bytes", std::uintmax_t{1} << 31);  // sparse
                }}),
    [](const auto& info) { return std::string(info.param.name); });

// Names a client cannot store safely are refused with the reason; names
// with blanks, "#" and "%" are portable (clients encode them in addresses).
struct NameCase {
    const char* label;
    std::string name;
    std::string content;
    int code;  // 0: published
    // A part of the expected error text; empty in the rows that are published.
    std::string message;
};

class PublishNames : public PublishTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(PublishNames, ArePublishedOrRefusedWithTheReason) {
    const NameCase& c = GetParam();
    WriteFile(resources() / c.name, c.content);
    // Goes through the command line and not through Publish, because the exit code and the printed
    // reason are both checked.
    auto result = RunCommand({"publish", "--resources", resources().string(), "--server", server().string(),
                              "--res-version", "7"});
    EXPECT_EQ(result.code, c.code) << result.err;
    if (c.code == 0) {
        DiffMap manifest = Manifest(server() / "7/diffJson.json");
        // Find must succeed before its result is dereferenced below. The name is looked up as
        // written: the "%41" in a name stays three characters and is not decoded.
        ASSERT_TRUE(manifest.Find(c.name)) << c.name;
        EXPECT_EQ(manifest.Find(c.name)->md5, Md5(c.content));
        EXPECT_EQ(ReadWholeFile(server() / "7" / c.name), c.content);
    } else {
        EXPECT_TRUE(result.err.starts_with("hotstart publish: error: ")) << result.err;
        EXPECT_NE(result.err.find(c.message), std::string::npos)
            << "expected: " << c.message << "\nerr: " << result.err;
        // Each refused row is the first publish into this folder, so nothing of version 7 may
        // exist.
        EXPECT_FALSE(fs::exists(server() / "7"));
    }
}

// Must stay above kNames, which copies it. Objects of one file are initialized in the order in
// which they are defined.
const std::string kKeyText = std::string(64, 'a') + "\n";

// A hex escape in a string literal takes in every hex digit that follows. "\xff" and "\x1b" end
// properly here because '.' and '[' are not hex digits. The messages are raw strings, so their
// backslashes are the ones printed.
const NameCase kNames[] = {
    {"BlankHashPercent", "a b#c%41.txt", "abc", 0, ""},
    {"NestedBlankAndHash", "ui/with space/x#y?z.bytes", "xyz", 0, ""},
    {"Backslash", "ui\\a.bytes", "x", int(PublishFailure::UnsafePath), R"(resource file: unsafe path "ui\\a.bytes")"},
    {"ControlCharacter", "ui/a\x1b[2Jb", "x", int(PublishFailure::UnsafePath),
     R"(resource file: unsafe path "ui/a\x1b[2Jb": it holds a control character)"},
    {"NotUtf8", "ui/\xff.bytes", "x", int(PublishFailure::UnsafePath), "it is not UTF-8"},
    {"PrivateKey", "ui/code.key", kKeyText, int(PublishFailure::KeyFile),
     R"(resource file "ui/code.key" is a signing key (64 hex digits, as `hotstart keygen` writes one))"},
    {"PrivateKeyWithBlanks", "keys.txt", "  " + std::string(64, 'F') + "\r\n\n", int(PublishFailure::KeyFile),
     R"(resource file "keys.txt" is a signing key)"},
    // One hex digit short, or a non-hex character: not a key.
    {"ShortHex", "short.txt", std::string(63, 'a'), 0, ""},
    {"NotHex", "nothex.txt", std::string(63, 'a') + "g", 0, ""},
};

INSTANTIATE_TEST_SUITE_P(Publish, PublishNames, ::testing::ValuesIn(kNames),
                         [](const auto& info) { return std::string(info.param.label); });

// A key that a link carried into a pack is refused as well.
TEST_F(PublishTest, KeyGeneratedByKeygenIsNeverPublished) {
    // The keys are made outside the resources, so that only the copy made below can cause the
    // refusal.
    fs::path keys = dir.path() / "keys";
    fs::create_directories(keys);
    ASSERT_EQ(RunCommand({"keygen", "--out-private", (keys / "code.key").string(), "--out-public",
                          (keys / "code.pub").string()}).code, 0);
    // The new name has no trace of a key in it, so the file must be recognized by its content.
    fs::copy_file(keys / "code.key", resources() / "ui/leaked.bytes");
    EXPECT_EQ(FailureOf(Options(7)), int(PublishFailure::KeyFile));
    // The refusal comes before anything is written: even the server folder itself was not created.
    EXPECT_FALSE(fs::exists(server()));
}

// [SECTION] command line

TEST_F(PublishTest, CommandLinePublishesAndReportsTheBaseChange) {
    std::vector<std::string> args = {"publish", "--resources", resources().string(), "--server", server().string(),
                                     "--res-version", "7", "--force-version", "3", "--package-url",
                                     "https://example.invalid/app.apk"};
    auto result = RunCommand(args);
    ASSERT_EQ(result.code, 0) << result.err;
    EXPECT_NE(result.out.find("published version 7: 6 files"), std::string::npos) << result.out;
    // "(none)" because this is the first publish and there was no base file. The new text is the
    // whole version file, not just the number.
    EXPECT_NE(result.out.find("res_version.bytes: (none) -> \"7|3|https://example.invalid/app.apk\""),
              std::string::npos) << result.out;
    EXPECT_EQ(ReadWholeFile(server() / "res_version.bytes"), "7|3|https://example.invalid/app.apk");

    auto again = RunCommand(args);
    EXPECT_EQ(again.code, static_cast<int>(PublishFailure::VersionExists));
    EXPECT_NE(again.err.find("hotstart publish: error: version 7 is already published"), std::string::npos) << again.err;

    // The options add up in args from here on. The first run promoted version 7, so --replace
    // alone moves the refusal from VersionExists to VersionPromoted.
    args.push_back("--replace");
    auto refused = RunCommand(args);
    EXPECT_EQ(refused.code, static_cast<int>(PublishFailure::VersionPromoted));
    EXPECT_NE(refused.err.find("hotstart publish: error: version 7 was promoted"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("publish version 8 instead"), std::string::npos) << refused.err;

    args.push_back("--force");
    auto replaced = RunCommand(args);
    EXPECT_EQ(replaced.code, 0) << replaced.err;
    EXPECT_NE(replaced.out.find("replaced version 7"), std::string::npos) << replaced.out;
    EXPECT_NE(replaced.out.find("purge these paths at every cache"), std::string::npos) << replaced.out;
    // Each path to purge stands on a line of its own, indented by two blanks.
    EXPECT_NE(replaced.out.find("\n  /7/diffJson.json\n"), std::string::npos) << replaced.out;
}

TEST_F(PublishTest, CommandLineSummaryProgressAndJson) {
    std::vector<std::string> args = {"publish", "--resources", resources().string(), "--server", server().string(),
                                     "--res-version", "1"};
    // The second argument makes the command report progress as it does on a terminal.
    auto first = RunCommand(args, true);
    ASSERT_EQ(first.code, 0) << first.err;
    // On a terminal one line is redrawn; it ends with every file done.
    EXPECT_EQ(std::count(first.err.begin(), first.err.end(), '\n'), 1) << first.err;
    // Each redraw erases to the end of the line: nothing of a longer one stays.
    EXPECT_NE(first.err.find("\rpublishing 100%: 6/6 files, 0.0 KiB new, 0.0 KiB shared\x1b[K\n"), std::string::npos)
        << first.err;
    // Every carriage return that starts a redraw needs its own erase sequence, so the two counts
    // must be equal.
    EXPECT_EQ(std::count(first.err.begin(), first.err.end(), '\r'),
              std::count(first.err.begin(), first.err.end(), '\x1b'))
        << first.err;
    // The six files hold 49 bytes together, which rounds to 0.0 KiB. The expected text stops at
    // "in " because the time after it varies.
    EXPECT_NE(first.out.find("published version 1: 6 files (0.0 KiB), 6 new (0.0 KiB), 0 shared with earlier "
                             "versions (0.0 KiB) in "), std::string::npos) << first.out;

    WriteResources({{"ui/uiupdate.assetbundle", "ui bundle, changed"}});
    // Index 6 is the value after --res-version, so the same command now publishes version 2.
    args[6] = "2";
    args.push_back("--json");
    auto second = RunCommand(args, true);
    ASSERT_EQ(second.code, 0) << second.err;
    EXPECT_EQ(second.err, "") << "no progress line around JSON";
    // Parsing throws on anything else in the output, so the summary must be the only thing printed
    // there.
    auto summary = nlohmann::json::parse(second.out);
    EXPECT_EQ(summary["version"], 2);
    EXPECT_EQ(summary["files"], 6);
    EXPECT_EQ(summary["filesNew"], 1);
    EXPECT_EQ(summary["filesShared"], 5);
    EXPECT_EQ(summary["bytesNew"], std::string("ui bundle, changed").size());
    // The resources now hold 58 bytes, 18 of them in the changed bundle, which leaves 40 shared.
    EXPECT_EQ(summary["bytesShared"], summary["bytes"].get<std::uintmax_t>() - summary["bytesNew"].get<std::uintmax_t>());
    EXPECT_EQ(summary["promoted"], true);
    // A string and not a number, because the base file may hold more fields than the version.
    EXPECT_EQ(summary["previousBase"], "1");
}

TEST_F(PublishTest, CommandLineRefusals) {
    // Supplies the folders that every call needs, so each line below shows only the options that
    // make it fail.
    auto base = [&](std::vector<std::string> extra) {
        std::vector<std::string> args = {"publish", "--resources", resources().string(), "--server", server().string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return RunCommand(args);
    };
    // "-1" is a number and gets as far as the checks of publish, which refuse it as Usage. "seven"
    // below is not a number, so the command line itself stops with kUsageExit.
    EXPECT_EQ(base({"--res-version", "-1"}).code, static_cast<int>(PublishFailure::Usage));
    EXPECT_EQ(base({"--res-version", "7", "--package-url", "https://a.invalid/g.apk"}).code,
              static_cast<int>(PublishFailure::Usage));
    EXPECT_EQ(base({"--res-version", "seven"}).code, hotstart::tool::kUsageExit);
    EXPECT_EQ(base({}).code, hotstart::tool::kUsageExit);
    EXPECT_EQ(base({"--res-version", "7", "--force"}).code, hotstart::tool::kUsageExit) << "--force needs --replace";
    // None of the five calls got far enough to create the server folder.
    EXPECT_FALSE(fs::exists(server()));
}

}  // namespace
