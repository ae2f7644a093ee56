/*
 * Makes and applies zstd patches between two versions of a file, and writes and reads the
 * tab-separated index that lists them. Make and Apply mirror each other: the compressor refers to
 * the old bytes as a prefix, so the decompressor must be given the very same bytes before it runs.
 * Apply works on open descriptors through shared mappings and returns its failures as text, while
 * Make and WriteIndex throw. ReadIndex takes the fields in the order WriteIndex emits them and
 * gives up on the whole text at the first line that does not fit.
 */
#include "util/BinaryPatch.h"

#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace hotstart::BinaryPatch {

namespace {

constexpr std::string_view kIndexHeader = "hotstart-patches 1";

// Upper-case digits fail too, so a digest has one spelling and can be compared as text.
bool IsMd5(std::string_view text) {
    return text.size() == 32 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// A read-only view of a whole file, or of nothing for an empty one.
class Mapping {
public:
    Mapping() = default;
    // data_ stays null for an empty file and after a failed mmap, so munmap sees only a range that
    // was really mapped.
    ~Mapping() {
        if (data_) munmap(data_, size_);
    }
    // A copy would unmap the same range a second time.
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;

    // To be called once per object: a second call would overwrite the only pointer to the first
    // mapping. The descriptor stays the caller's to close.
    std::optional<std::string> Map(int fd, std::size_t size, int protection) {
        size_ = size;
        // mmap refuses a length of zero, so an empty file succeeds here with a null data(). Apply
        // accepts that for the old file and tests for it on the patch.
        if (size == 0) return std::nullopt;
        // MAP_SHARED carries what is stored in the output mapping into the file; with a private
        // mapping the result would be lost.
        void* data = mmap(nullptr, size, protection, MAP_SHARED, fd, 0);
        if (data == MAP_FAILED) return std::string("cannot map: ") + std::strerror(errno);
        data_ = data;
        return std::nullopt;
    }
    void* data() const { return data_; }
    std::size_t size() const { return size_; }

private:
    void* data_ = nullptr;
    std::size_t size_ = 0;
};

std::optional<std::int64_t> SizeOf(int fd) {
    struct stat info {};
    // st_size tells the length of the content only for a regular file, so a pipe or a folder gives
    // nullopt.
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return std::int64_t(info.st_size);
}

struct CCtxFree {
    void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};
struct DCtxFree {
    void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};

// The position of the highest set bit, the base-2 logarithm rounded down: 1500 gives 10. Both 0
// and 1 give 0.
int HighBit(std::uint64_t value) {
    int bit = 0;
    while (value >>= 1) ++bit;
    return bit;
}

// zstd returns sizes and errors through the same size_t, so a result must pass here before it is
// used as a size.
void Check(std::size_t code, const char* what) {
    if (ZSTD_isError(code)) throw std::runtime_error(fmt::format("{}: {}", what, ZSTD_getErrorName(code)));
}

}  // namespace

std::string FileName(std::string_view path, std::string_view baseMd5) {
    return fmt::format("{}.{}{}", path, baseMd5, kSuffix);
}

std::string WriteIndex(const std::vector<Entry>& entries) {
    std::string text(kIndexHeader);
    text += '\n';
    for (const Entry& entry : entries) {
        // A line break inside a path would split its entry into two lines for ReadIndex.
        if (entry.path.find_first_of("\t\n") != std::string::npos) {
            throw std::runtime_error("a path with a tab or a line break cannot be listed: " + entry.path);
        }
        // The order differs from the members of Entry and is matched by position in ReadIndex;
        // change both together.
        text += fmt::format("{}\t{}\t{}\t{}\t{}\n", entry.md5, entry.base, entry.length, entry.patchMd5, entry.path);
    }
    return text;
}

std::optional<std::vector<Entry>> ReadIndex(std::string_view text) {
    auto lineEnd = text.find('\n');
    // The header needs its line feed too. A header with nothing after it is a valid index with no
    // entries.
    if (lineEnd == std::string_view::npos || text.substr(0, lineEnd) != kIndexHeader) return std::nullopt;
    text.remove_prefix(lineEnd + 1);
    std::vector<Entry> entries;
    while (!text.empty()) {
        lineEnd = text.find('\n');
        if (lineEnd == std::string_view::npos) return std::nullopt;  // cut short
        std::string_view line = text.substr(0, lineEnd);
        text.remove_prefix(lineEnd + 1);
        std::string_view fields[5];
        // Four tabs end the first four fields; whatever remains is the path, which is why it comes
        // last.
        for (int i = 0; i < 4; ++i) {
            auto tab = line.find('\t');
            if (tab == std::string_view::npos) return std::nullopt;
            fields[i] = line.substr(0, tab);
            line.remove_prefix(tab + 1);
        }
        fields[4] = line;
        Entry entry;
        auto [end, error] = std::from_chars(fields[2].data(), fields[2].data() + fields[2].size(), entry.length);
        // from_chars stops at the first character it cannot use, so "12x" is caught by the
        // comparison with the end. It also takes no leading blank or plus sign.
        if (error != std::errc() || end != fields[2].data() + fields[2].size() || entry.length <= 0) return std::nullopt;
        if (!IsMd5(fields[0]) || !IsMd5(fields[1]) || !IsMd5(fields[3]) || fields[4].empty()) return std::nullopt;
        entry.md5 = fields[0];
        entry.base = fields[1];
        entry.patchMd5 = fields[3];
        entry.path = fields[4];
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::string Make(std::string_view base, std::string_view target, int level) {
    std::unique_ptr<ZSTD_CCtx, CCtxFree> context(ZSTD_createCCtx());
    if (!context) throw std::runtime_error("zstd: no memory for a compression context");
    // The window spans the old file and the new one, so every part of the
    // new file can refer to any part of the old.
    const auto bounds = ZSTD_cParam_getBounds(ZSTD_c_windowLog);
    // With 1000 old and 500 new bytes, HighBit(1500) + 1 is 11 and the window of 2048 bytes covers
    // both. The clamp keeps the value within what the library accepts.
    const int windowLog = std::clamp(HighBit(std::uint64_t(base.size() + target.size())) + 1, bounds.lowerBound,
                                     bounds.upperBound);
    Check(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, level), "zstd level");
    Check(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_windowLog, windowLog), "zstd window");
    Check(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_enableLongDistanceMatching, 1), "zstd long matching");
    // The checksum covers the decompressed content, so a patch applied to the wrong old file is
    // reported by the decompressor instead of passing as a result.
    Check(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_checksumFlag, 1), "zstd checksum");
    // Apply compares this size with the expected length before it writes, and refuses a frame
    // without it.
    Check(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_contentSizeFlag, 1), "zstd content size");
    // Only a reference to the old bytes is kept, and it counts for the next frame alone: `base`
    // must stay alive until ZSTD_compress2 returns.
    Check(ZSTD_CCtx_refPrefix(context.get(), base.data(), base.size()), "zstd reference");
    // The bound is the worst case for incompressible input, so the output cannot run out of room;
    // the string is cut to the real size afterwards.
    std::string patch(ZSTD_compressBound(target.size()), '\0');
    const std::size_t size = ZSTD_compress2(context.get(), patch.data(), patch.size(), target.data(), target.size());
    Check(size, "zstd");
    patch.resize(size);
    return patch;
}

std::optional<std::string> Apply(int baseFd, int patchFd, int outFd, std::int64_t length) {
    const auto baseSize = SizeOf(baseFd);
    const auto patchSize = SizeOf(patchFd);
    if (!baseSize || !patchSize) return std::string("the stored copy or the patch is not a file");
    // Where size_t has 32 bits, a longer file could not be mapped whole and the casts below would
    // cut its length.
    if (length < 0 || std::uint64_t(length) > std::uint64_t(SIZE_MAX)) return std::string("no such length");
    Mapping base, patch, out;
    if (auto failure = base.Map(baseFd, std::size_t(*baseSize), PROT_READ)) return "the stored copy " + *failure;
    if (auto failure = patch.Map(patchFd, std::size_t(*patchSize), PROT_READ)) return "the patch " + *failure;
    if (!patch.data()) return std::string("the patch is empty");
    // The frame names its content size; one that would make another file
    // than the manifest's is refused before a byte is written.
    const unsigned long long content = ZSTD_getFrameContentSize(patch.data(), patch.size());
    if (content == ZSTD_CONTENTSIZE_ERROR) return std::string("the patch is not a zstd frame");
    // A frame that names no size ends here as well: ZSTD_CONTENTSIZE_UNKNOWN is the largest 64-bit
    // value, which no non-negative `length` equals.
    if (content != std::uint64_t(length)) {
        return fmt::format("the patch makes {} bytes instead of {}",
                           content == ZSTD_CONTENTSIZE_UNKNOWN ? std::string("an unknown number of")
                                                               : std::to_string(content),
                           length);
    }
    // The file gets its full length before it is mapped, because storing past the end of a mapped
    // file raises SIGBUS. From here on a failure leaves a file of the right length with unfinished
    // content, so the length alone does not show success.
    if (ftruncate(outFd, length) != 0) return std::string("write failed: ") + std::strerror(errno);
    if (auto failure = out.Map(outFd, std::size_t(length), PROT_READ | PROT_WRITE)) return "write failed: " + *failure;
    std::unique_ptr<ZSTD_DCtx, DCtxFree> context(ZSTD_createDCtx());
    if (!context) return std::string("no memory for the patch");
    const auto window = ZSTD_dParam_getBounds(ZSTD_d_windowLogMax);
    // By default the decoder refuses very large windows; the highest limit lets it take those Make
    // chooses for big files.
    ZSTD_DCtx_setParameter(context.get(), ZSTD_d_windowLogMax, window.upperBound);
    // The prefix serves one decompression only, so it is set right before it. An error here skips
    // that step and is reported by the check below.
    std::size_t code = ZSTD_DCtx_refPrefix(context.get(), base.data(), base.size());
    if (!ZSTD_isError(code)) {
        code = ZSTD_decompressDCtx(context.get(), out.data(), out.size(), patch.data(), patch.size());
    }
    if (ZSTD_isError(code)) return fmt::format("the patch does not apply: {}", ZSTD_getErrorName(code));
    if (code != std::size_t(length)) return fmt::format("the patch made {} bytes instead of {}", code, length);
    return std::nullopt;
}

}  // namespace hotstart::BinaryPatch
