// The one MD5 helper and the one address-path escape of the util folder.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <system_error>

#include "support/temp_dir.h"
#include "util/Digest.h"
#include "util/UrlEscape.h"

using namespace hotstart;

namespace {

TEST(Digest, Md5OfBytesStreamsAndFilesAgreeWithTheReferenceValues) {
    // RFC 1321, appendix A.5.
    struct Case {
        std::string bytes;
        std::string md5;
    };
    const std::vector<Case> cases = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        // The three routes to a digest are whole buffer, stream and file. Each is compared with
        // the literal rather than with one another, so a mistake common to all three would still
        // show.
        EXPECT_EQ(Digest::Md5Hex(c.bytes), c.md5);
        Md5Stream stream;
        // One byte per call makes the stream carry a partly filled block between updates. The
        // 80-digit case passes MD5's 64-byte block size and leaves 16 bytes over.
        for (char byte : c.bytes) stream.Update(&byte, 1);
        EXPECT_EQ(stream.FinishHex(), c.md5);
        EXPECT_EQ(Digest::FileMd5Hex(dir.Write("case.bin", c.bytes).string()), c.md5);
    }
}

TEST(Digest, AFileLargerThanOneReadIsDigestedWhole) {
    // 700 * 1024 + 3 is 716803 bytes, an odd count, so a read buffer of any even size ends with a
    // short read.
    std::string content(700 * 1024 + 3, '\0');
    // The fixed seed gives the same bytes on each run.
    std::mt19937 random(11);
    for (auto& byte : content) byte = static_cast<char>(random());
    TempDir dir;
    EXPECT_EQ(Digest::FileMd5Hex(dir.Write("large.bin", content).string()), Digest::Md5Hex(content));
    EXPECT_THROW(Digest::FileMd5Hex((dir.path() / "missing").string()), std::system_error);
}

TEST(Digest, HexIsTwoLowerCaseDigitsPerByteInOrder) {
    const unsigned char bytes[] = {0x00, 0x0f, 0xa0, 0xff};
    // 0x0f must keep its leading zero, and 0xa0 shows that the high half comes first.
    EXPECT_EQ(Digest::ToHex(bytes), "000fa0ff");
    EXPECT_EQ(Digest::ToHex({}), "");
}

TEST(EscapeUrlPath, EscapesEachSegmentAndKeepsTheSeparators) {
    struct Case {
        std::string path;
        std::string escaped;
    };
    // Escaping works on UTF-8 bytes: the first Chinese character is three bytes and becomes
    // %E7%99%BB. A space becomes %20, not a plus sign.
    const std::vector<Case> cases = {
        {"ui/login.bundle", "ui/login.bundle"},
        {"A-Z_a~z.0/9", "A-Z_a~z.0/9"},
        {"ui/登录 a.bundle", "ui/%E7%99%BB%E5%BD%95%20a.bundle"},
        {"a+b/c?d#e%f&g=h", "a%2Bb/c%3Fd%23e%25f%26g%3Dh"},
        {"semi;colon/at@sign:x", "semi%3Bcolon/at%40sign%3Ax"},
        {"", ""},
        {"trailing/", "trailing/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(EscapeUrlPath(c.path), c.escaped);
    }
}

}  // namespace
