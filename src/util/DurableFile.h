#pragma once
// Replacing a file so that a crash or a power cut leaves either its old
// content or the new, never a torn file: the bytes go to a temporary file in
// the same folder, which is flushed, renamed over the target, and the
// folder's entry is flushed after the rename.
//
//   DurableFile::Write(root / "res_version.bytes", "7|3");        // throws std::system_error
//
//   DurableFile file(target);                                     // a body written piece by piece
//   WriteAll(file.fd(), ...);
//   file.Commit(0644);                                            // or drop it: the temporary goes
//
// States: open (the temporary exists, the target is untouched), committed
// (the target holds the new content, flushed), dropped (destroyed without a
// commit: the temporary is removed).
//
// The temporary's name is short and hidden, ".tmp-" and six random
// characters, so any valid target name can be written (it never grows past
// the file system's name limit) and a static server that hides dot files
// never serves one. A temporary left by a crash is recognised with
// IsTemporaryName; listings and manifests skip it.
//
// NOTE: the target's directory entry is replaced. A link at the target is
// replaced by the new file, not written through; a file with several hard
// links keeps its old content under its other names. A target that exists
// and is neither a regular file nor a link (a folder, a FIFO, a device) is
// refused before anything is written.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "util/UniqueFd.h"

namespace hotstart {

class DurableFile {
public:
    enum class Existing {
        Replace,  // an existing target is replaced
        Refuse,   // an existing target fails the commit with EEXIST and is kept
    };

    static constexpr std::string_view kTemporaryPrefix = ".tmp-";

    // Creates the temporary (mode 0600) beside `target`. Throws
    // std::system_error: "not a regular file" (EINVAL) for a refused target,
    // or the failure to create the temporary.
    explicit DurableFile(std::filesystem::path target);
    ~DurableFile();
    DurableFile(const DurableFile&) = delete;
    DurableFile& operator=(const DurableFile&) = delete;

    int fd() const { return fd_.get(); }
    const std::string& temporaryPath() const { return temporary_; }

    // Gives the file `mode` (the umask does not apply), flushes its data,
    // closes it, renames it over the target and flushes the folder. On a
    // throw the temporary is removed (by the destructor) and the target is
    // as it was.
    void Commit(mode_t mode, Existing existing = Existing::Replace);

    // The whole target in one call: a DurableFile filled with `bytes`.
    static void Write(const std::filesystem::path& target, std::string_view bytes, mode_t mode = 0644,
                      Existing existing = Existing::Replace);

    // Whether a file name (no folder) is that of a temporary of this class.
    static bool IsTemporaryName(std::string_view fileName);

    // Flushes a file's data, or a folder's entries, to disk.
    static void SyncPath(const std::filesystem::path& path);

    // Renames `from` to `to`, failing with EEXIST (and changing nothing) when
    // `to` exists, even as an empty folder.
    static void RenameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);

private:
    std::filesystem::path target_;
    std::filesystem::path folder_;
    std::string temporary_;
    UniqueFd fd_;
    bool committed_ = false;
};

}  // namespace hotstart
