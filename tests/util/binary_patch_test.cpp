// Binary patches as the device applies them: a patch makes its file from
// its base and from nothing else, and an index reads only as publish writes it.
#include "util/BinaryPatch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>

#include "support/temp_dir.h"
#include "util/UniqueFd.h"

using namespace hotstart;

namespace {

// The standard fixes mt19937's output for a given seed, so each run gets the same bytes. The cast
// keeps the low 8 bits of a draw. Noise hardly compresses, so a patch has to carry any new noise
// at nearly full size.
std::string Noise(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = char(random());
    return bytes;
}

class BinaryPatchTest : public ::testing::Test {
protected:
    // Truncates a file of the same name, so a test can apply several patches in turn. The write
    // leaves the descriptor's offset at the end of the bytes: code reading from the current offset
    // would get nothing.
    UniqueFd FileWith(const std::string& name, const std::string& bytes) {
        const auto path = dir.path() / name;
        UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        EXPECT_EQ(::write(fd.get(), bytes.data(), bytes.size()), ssize_t(bytes.size()));
        return fd;
    }
    // Seeking to the end gives the size but also moves the offset; pread then reads from 0
    // whatever the offset is.
    std::string Contents(int fd) {
        std::string bytes(std::size_t(::lseek(fd, 0, SEEK_END)), '\0');
        EXPECT_EQ(::pread(fd, bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
        return bytes;
    }
    // Applies `patch` to `base` into a new file; the reason on failure.
    std::optional<std::string> ApplyTo(const std::string& base, const std::string& patch, std::int64_t length,
                                       std::string* made = nullptr) {
        UniqueFd baseFd = FileWith("base", base);
        UniqueFd patchFd = FileWith("patch", patch);
        UniqueFd out = FileWith("out", "");
        auto failure = BinaryPatch::Apply(baseFd.get(), patchFd.get(), out.get(), length);
        // Read after a failure too, so a caller can check what a refused patch left in the output.
        if (made) *made = Contents(out.get());
        return failure;
    }

    TempDir dir;
};

TEST_F(BinaryPatchTest, APatchMakesItsFileFromItsBaseOnly) {
    const std::string base = Noise(1 << 20, 1);
    std::string target = base;
    // The new asset has the old one's size, so the bytes from 6000 on keep their offsets.
    target.replace(1000, 5000, Noise(5000, 2));  // an asset replaced
    target += Noise(3000, 3);                    // one added
    const std::string patch = BinaryPatch::Make(base, target);
    // The patch must carry 5000 + 3000 = 8000 new bytes; the bound leaves 4000 for everything
    // else, far below the 1 MiB base.
    EXPECT_LT(patch.size(), 12000u);

    std::string made;
    EXPECT_EQ(ApplyTo(base, patch, std::int64_t(target.size()), &made), std::nullopt);
    // Compared outside EXPECT_EQ so that a mismatch does not print a megabyte of noise.
    EXPECT_TRUE(made == target);

    // Another base: the frame's checksum refuses the result.
    std::string damaged = base;
    // Offset 200000 lies outside the replaced range 1000 to 5999, so the target holds the
    // undamaged byte there.
    damaged[200000] ^= 1;
    EXPECT_NE(ApplyTo(damaged, patch, std::int64_t(target.size())), std::nullopt);
    // A length other than the manifest's is refused before a byte is written.
    EXPECT_NE(ApplyTo(base, patch, std::int64_t(target.size()) - 1, &made), std::nullopt);
    // `made` still held the whole target from the first call, so empty here means the refused call
    // left an empty output.
    EXPECT_TRUE(made.empty());
    // Cut, or not a patch at all.
    EXPECT_NE(ApplyTo(base, patch.substr(0, patch.size() / 2), std::int64_t(target.size())), std::nullopt);
    EXPECT_NE(ApplyTo(base, Noise(4096, 4), std::int64_t(target.size())), std::nullopt);
    EXPECT_NE(ApplyTo(base, "", std::int64_t(target.size())), std::nullopt);
}

TEST_F(BinaryPatchTest, AnIndexReadsOnlyAsPublishWritesIt) {
    const std::string md5(32, 'a'), base(32, 'b'), sum(32, 'c');
    const std::vector<BinaryPatch::Entry> entries = {{"ui/a b.bundle", md5, base, 120, sum},
                                                     {"code.bytes", base, md5, 7, sum}};
    const std::string text = BinaryPatch::WriteIndex(entries);
    auto read = BinaryPatch::ReadIndex(text);
    ASSERT_TRUE(read);
    ASSERT_EQ(read->size(), 2u);
    // Tabs part the fields, so a space in a path survives.
    EXPECT_EQ((*read)[0].path, "ui/a b.bundle");
    EXPECT_EQ((*read)[0].length, 120);
    EXPECT_EQ((*read)[1].base, md5);

    const std::string header = "hotstart-patches 1\n";
    // A well-formed line; each case below breaks one thing about it or its header.
    const std::string line = md5 + "\t" + base + "\t120\t" + sum + "\ta.bundle\n";
    const std::pair<const char*, std::string> bad[] = {
        {"no header", line},
        {"another format", "hotstart-patches 2\n" + line},
        {"cut in a line", header + line.substr(0, line.size() - 1)},
        {"a field missing", header + md5 + "\t" + base + "\t120\ta.bundle\n"},
        {"upper-case digest", header + std::string(32, 'A') + line.substr(32)},
        {"not a length", header + md5 + "\t" + base + "\t12x\t" + sum + "\ta.bundle\n"},
        {"no length", header + md5 + "\t" + base + "\t0\t" + sum + "\ta.bundle\n"},
        {"no path", header + md5 + "\t" + base + "\t120\t" + sum + "\t\n"},
    };
    for (const auto& [what, index] : bad) EXPECT_FALSE(BinaryPatch::ReadIndex(index)) << what;
    // A header alone is a valid index without entries, unlike the refused texts, which give no
    // value.
    EXPECT_TRUE(BinaryPatch::ReadIndex(header) && BinaryPatch::ReadIndex(header)->empty());
    // A tab in the path would read back as one more field, so writing refuses it.
    EXPECT_THROW(BinaryPatch::WriteIndex({{"a\tb", md5, base, 1, sum}}), std::runtime_error);
    EXPECT_EQ(BinaryPatch::FileName("ui/a.bundle", base), "ui/a.bundle." + base + ".hotstart-patch");
}

}  // namespace
