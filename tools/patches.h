#pragma once
// The patches of a version being published: for each file that changed
// from one of the last published versions, a binary patch against that
// version's copy (util/BinaryPatch.h), kept where it is much smaller than the
// file, and the version's index of them.
//
//   PatchSummary summary = MakePatches(server, 7, staging, manifest, options);
//
// The patches go into the version's staging folder with the files, so they
// are flushed and placed with it and are as immutable as the version.
#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "util/DiffMap.h"

namespace hotstart::tool {

struct PatchOptions {
    // Patches are made against each of this many earlier versions (the
    // highest below the one published); 0 makes none, and no index.
    int versions = 3;
    // Files larger than this (old or new) get no patch.
    std::uintmax_t maxFileBytes = std::uintmax_t(256) << 20;
    // A patch is kept only when at most this share of the file's length.
    double keepBelow = 0.5;
};

struct PatchSummary {
    std::size_t patches = 0;
    std::uintmax_t bytes = 0;      // of the patches kept
    std::uintmax_t fileBytes = 0;  // of the files they stand for
};

// Writes the patches of `manifest`'s files and their index (empty where no
// patch was kept) into `staging`
// (the folder that becomes server/version). Throws std::system_error or
// std::runtime_error.
PatchSummary MakePatches(const std::filesystem::path& server, std::int32_t version, const std::filesystem::path& staging,
                         const DiffMap& manifest, const PatchOptions& options);

}  // namespace hotstart::tool
