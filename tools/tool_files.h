#pragma once
// File helpers shared by the subcommands: folders compared as paths, and
// files replaced in one rename.
//
//   fs::path out = NormalFolder(arguments.out);
//   if (Within(content, out)) ...                         // `out` is `content` or below it
//   WriteFileAtomically(out / "res_version.bytes", "7|3");  // throws std::system_error
//
// A file written here never appears half-written under its name: it is
// written with DurableFile (util/DurableFile.h), through a hidden temporary
// beside it that a static server hiding dot files never serves, flushed,
// renamed over the target, and the folder flushed after the rename. A
// failure removes the temporary and leaves the target as it was.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace hotstart::tool {

// Absolute, without "." and ".." segments or a trailing separator; links in
// the part that exists are resolved, so two spellings of one folder compare
// equal.
std::filesystem::path NormalFolder(const std::filesystem::path& folder);

// Whether `inner` is `outer` or lies below it; both normal.
bool Within(const std::filesystem::path& outer, const std::filesystem::path& inner);

enum class Existing {
    Replace,  // an existing target is replaced
    Refuse,   // an existing target fails the write with EEXIST and is kept
};

// The file holds exactly `bytes` with permissions `mode` (the umask does not
// apply) once this returns. Throws std::system_error naming the file.
void WriteFileAtomically(const std::filesystem::path& file, std::string_view bytes, mode_t mode = 0644,
                         Existing existing = Existing::Replace);

// Renames `from` to `to`, failing with EEXIST (and changing nothing) when
// `to` exists, even as an empty folder. Throws std::system_error.
void RenameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);

// Swaps two existing paths in one step; false (nothing changed) where the
// file system cannot. Throws std::system_error for any other failure.
bool ExchangePaths(const std::filesystem::path& first, const std::filesystem::path& second);

// The text escaped by the one rule of util/LogText.h (control characters as
// \xNN, \n or \u009b), uncut, so a message or log line stays one line
// whatever a path holds.
std::string Printable(std::string_view text);

// The whole file, or none when it cannot be opened.
std::optional<std::string> ReadIfThere(const std::filesystem::path& file);

// Flushes a file's data, or a folder's entries, to disk. Throws std::system_error.
void SyncPath(const std::filesystem::path& path);

}  // namespace hotstart::tool
