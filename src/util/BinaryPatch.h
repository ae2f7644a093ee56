#pragma once
// Binary patches of a version's files against the files of earlier
// versions, and the index that lists them (docs/formats.md).
//
//   std::string patch = BinaryPatch::Make(oldBytes, newBytes);   // at publish; throws
//   auto failure = BinaryPatch::Apply(baseFd, patchFd, outFd, length);   // on the device
//
// A patch is one zstd frame compressed with the old file as its prefix (the
// patch-from mode, long-distance matching over a window that spans both
// files), carrying its content size and checksum. Applying it maps the old
// file and the patch and decompresses straight into the output file, mapped
// too: the heap holds neither file, whatever their sizes.
//
// Names in a version folder N/ (no resource name may end in kSuffix):
//   N/<path>.<md5 of the old file>.hotstart-patch   a patch of <path>
//   N/patches.hotstart-patch                        the index of N's patches
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hotstart::BinaryPatch {

inline constexpr std::string_view kSuffix = ".hotstart-patch";
inline constexpr const char* kIndexName = "patches.hotstart-patch";

// Where the patch of `path` against a file with the digest `baseMd5` lies,
// relative to the version folder.
std::string FileName(std::string_view path, std::string_view baseMd5);

// One line of the index: `path` of this version (with the digest `md5`) can
// be made from a file with the digest `base` by the patch of `length` bytes
// and the digest `patchMd5`.
struct Entry {
    std::string path;
    std::string md5;
    std::string base;
    std::int64_t length = 0;
    std::string patchMd5;
};

std::string WriteIndex(const std::vector<Entry>& entries);
// Nullopt when the text is not an index; a line that does not read is an
// error of the whole index (a publish writes none such).
std::optional<std::vector<Entry>> ReadIndex(std::string_view text);

// The patch that turns `base` into `target`; throws std::runtime_error when
// the library refuses.
std::string Make(std::string_view base, std::string_view target, int level = 19);

// Writes into `outFd` (an empty file of ours) the result of the patch in
// `patchFd` applied to `baseFd`; the result must be `length` bytes. The
// reason when the patch cannot be applied. Nothing is flushed here.
std::optional<std::string> Apply(int baseFd, int patchFd, int outFd, std::int64_t length);

}  // namespace hotstart::BinaryPatch
