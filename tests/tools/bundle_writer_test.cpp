// The deterministic ZIP writer on its own: what the pack relies on even when
// its callers change.

#include <gtest/gtest.h>
#include <zip.h>

#include "support/temp_dir.h"
#include "tools/bundle_writer.h"
#include "tools/tool_test_support.h"

using namespace hotstart;

using hotstart::tool::BundleWriteError;
using hotstart::tool::BundleWriter;
using hotstart::tool::Compression;

// The names are added as b, a, B and must come back as B, a, b. Order goes by byte value: "B" is
// 0x42, "a" is 0x61 and "b" is 0x62.
TEST(BundleWriter, WritesEntriesInNameOrderWhateverTheOrderAdded) {
    TempDir dir;
    auto source = dir.Write("source.txt", "from a file");
    BundleWriter writer(Compression::Deflate);
    writer.AddBytes("b/2.txt", "two");
    writer.AddFile("a/1.txt", source);
    writer.AddBytes("B.txt", "upper case sorts first");
    writer.Write(dir.path() / "out.assetbundle");

    auto entries = ReadZip(dir.path() / "out.assetbundle");
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].name, "B.txt");
    EXPECT_EQ(entries[1].name, "a/1.txt");
    EXPECT_EQ(entries[1].bytes, "from a file");
    EXPECT_EQ(entries[2].name, "b/2.txt");
    EXPECT_EQ(entries[2].bytes, "two");
}

TEST(BundleWriter, EmptyBundleIsAValidArchive) {
    TempDir dir;
    BundleWriter(Compression::Store).Write(dir.path() / "empty.assetbundle");
    // An archive without entries is just the ZIP end-of-central-directory record, 22 bytes long
    // when it has no comment.
    EXPECT_EQ(ReadWholeFile(dir.path() / "empty.assetbundle").size(), 22u);
    EXPECT_TRUE(ReadZip(dir.path() / "empty.assetbundle").empty());
}

// Covers two failures, a name added twice and a source file that does not exist. Both must surface
// from Write, not from the Add calls, which stand outside EXPECT_THROW. The old content is
// compared after each failure.
TEST(BundleWriter, FailureLeavesTheTargetAsItWas) {
    TempDir dir;
    auto target = dir.Write("out.assetbundle", "previous bundle");

    BundleWriter twice(Compression::Deflate);
    twice.AddBytes("a.txt", "one");
    twice.AddBytes("a.txt", "two");
    EXPECT_THROW(twice.Write(target), BundleWriteError);
    EXPECT_EQ(ReadWholeFile(target), "previous bundle");

    BundleWriter missing(Compression::Deflate);
    missing.AddFile("gone.txt", dir.path() / "no-such-file");
    EXPECT_THROW(missing.Write(target), BundleWriteError);
    EXPECT_EQ(ReadWholeFile(target), "previous bundle");
}

TEST(BundleWriter, FileMd5MatchesTheKnownDigests) {
    TempDir dir;
    EXPECT_EQ(hotstart::tool::FileMd5(dir.Write("abc", "abc")), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(hotstart::tool::FileMd5(dir.Write("empty", "")), "d41d8cd98f00b204e9800998ecf8427e");
    // 300,000 bytes, so that the digest of a file well beyond a few bytes is checked against the
    // one computed from memory.
    std::string large(300000, 'q');
    EXPECT_EQ(hotstart::tool::FileMd5(dir.Write("large", large)), Md5(large));
    // A missing file must throw rather than yield the digest of empty input checked above.
    EXPECT_THROW(hotstart::tool::FileMd5(dir.path() / "missing"), BundleWriteError);
}
