// The one MD5 helper and the one address-path escape of the util folder.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <system_error>

#include "support/temp_dir.h"
#include <fcntl.h>

#include "util/Digest.h"
#include "util/UniqueFd.h"
#include "util/UrlEscape.h"

using namespace hotstart;

namespace {

TEST(Digest, Md5OfBytesStreamsAndFilesAgreeWithTheReferenceValues) {
    // RFC 1321, appendix A.5.
    struct Case {
        std::string bytes;
        std::string md5;
    };
    // The 80-digit message is longer than MD5's 64-byte block, so it alone makes the digest carry
    // state from one block to the next.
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
        EXPECT_EQ(Digest::Md5Hex(c.bytes), c.md5);
        Md5Stream stream;
        // One byte per call makes the stream collect partial blocks across calls; the empty
        // message gets no Update at all and goes straight to FinishHex.
        for (char byte : c.bytes) stream.Update(&byte, 1);
        EXPECT_EQ(stream.FinishHex(), c.md5);
        EXPECT_EQ(Digest::FileMd5Hex(dir.Write("case.bin", c.bytes).string()), c.md5);
    }
}

TEST(Digest, AFileLargerThanOneReadIsDigestedWhole) {
    // 716803 bytes is an odd count, so reads of any even size end with a short one, of which only
    // the bytes read may be hashed.
    std::string content(700 * 1024 + 3, '\0');
    std::mt19937 random(11);
    for (auto& byte : content) byte = static_cast<char>(random());
    TempDir dir;
    EXPECT_EQ(Digest::FileMd5Hex(dir.Write("large.bin", content).string()), Digest::Md5Hex(content));
    EXPECT_THROW(Digest::FileMd5Hex((dir.path() / "missing").string()), std::system_error);
}

TEST(Digest, HexIsTwoLowerCaseDigitsPerByteInOrder) {
    // 0x0f fails if a leading zero is dropped, 0xa0 if the two digits are swapped.
    const unsigned char bytes[] = {0x00, 0x0f, 0xa0, 0xff};
    EXPECT_EQ(Digest::ToHex(bytes), "000fa0ff");
    EXPECT_EQ(Digest::ToHex({}), "");
}

TEST(EscapeUrlPath, EscapesEachSegmentAndKeepsTheSeparators) {
    struct Case {
        std::string path;
        std::string escaped;
    };
    // Escaping works on UTF-8 bytes: 登 becomes %E7%99%BB, three escapes for one character. A slash
    // is taken as a separator wherever it stands, so a name that itself contains one cannot be
    // expressed.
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

namespace {

// The 56-byte message fits one 64-byte block, but the padding bit and the 8-byte length no longer
// fit behind it, so the digest has to run over a second block.
TEST(Digest, Sha256OfBytesStreamsAndFilesAgreeWithTheReferenceValues) {
    // FIPS 180-2, appendix B, and the empty message.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    TempDir dir;
    for (const auto& [bytes, sha] : cases) {
        SCOPED_TRACE(bytes);
        EXPECT_EQ(Digest::Sha256Hex(bytes), sha);
        Sha256Stream stream;
        for (char byte : bytes) stream.Update(&byte, 1);
        EXPECT_EQ(stream.FinishHex(), sha);
        // FileSha256Hex takes an open descriptor where FileMd5Hex takes a path; the new descriptor
        // starts at offset 0, so the whole file is read.
        UniqueFd file(::open(dir.Write("case.bin", bytes).c_str(), O_RDONLY | O_CLOEXEC));
        EXPECT_EQ(Digest::FileSha256Hex(file.get()), sha);
    }
}

}  // namespace
