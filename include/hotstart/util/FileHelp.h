#pragma once
// Whole-file reads and writes, copies, renames, deletions, folder creation and
// clearing, recursive listings and path-form conversions.
//
//   if (!FileHelp::SafeWriteAllBytes(root + "/ui/a.bundle", bytes)) return;   // one error line logged
//   auto text = FileHelp::SafeReadAllText(root + "/diffJson.json");           // nullopt: missing or failed
//   std::vector<std::string> files, folders;
//   FileHelp::Recursive(root, files, folders, "");                            // pre-order, ".meta" skipped
//
// Failure tiers:
//   Safe*       never throw. A refusal (empty path, missing source) returns
//               false/nullopt and logs nothing; any other failure logs exactly
//               one line through D::LogError, "<Operation> failed! path = ..."
//               and returns false/nullopt. Nothing is retried or rolled back.
//   the others  (DeleteDirectory, the two Check*, the listings) catch nothing:
//               std::filesystem::filesystem_error / std::system_error reach the
//               caller. The path functions are pure string functions.
//
// Attribute reset: before an existing file is overwritten, read, renamed or
// deleted its owner gets read and write permission, so a file that was
// installed read-only can still be replaced and removed.
//
// Writes (SafeWriteAll*, SafeCopyFile) go through DurableFile: a temporary
// file next to the target (".tmp-" and six random characters, so every
// valid name can be written), flushed to disk, renamed over the target, and
// the folder flushed: a crash leaves either the old or the new content,
// never a torn file. A target that is neither a regular file nor a link
// (a FIFO, a device, a folder) is refused with the operation's failure line.
// NOTE: the target's entry is replaced, never written through: a link at the
// target becomes the new file, and a hard-linked target keeps its old content
// under its other names.
//
// Listings are sorted by name within each folder (byte order), so the same
// tree always lists the same way. They hold regular files (and links to
// them) and real folders; links to folders are neither listed nor followed,
// so a link cycle cannot make a walk endless. Temporaries that a crashed
// write left (DurableFile::IsTemporaryName) are never listed, so no manifest
// describes one. Deletions remove a link itself, never what it points at.
//
// Wildcards: "*" any run of characters, "?" one character, case-sensitive;
// "*.*" and "" select every file.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "hotstart/export.h"

namespace hotstart {

class HOTSTART_API FileHelp {
public:
    static constexpr const char* AssetsFolderName = "Assets";

    // [SECTION] writing: false for an empty path; true once the file holds exactly the data.
    static bool SafeWriteAllBytes(const std::string& outFile, std::span<const std::uint8_t> outBytes);
    // Each line followed by "\n".
    static bool SafeWriteAllLines(const std::string& outFile, const std::vector<std::string>& outLines);
    // UTF-8, no byte-order mark.
    static bool SafeWriteAllText(const std::string& outFile, std::string_view text);
    // False for an empty or missing source; creates the destination's folder.
    static bool SafeCopyFile(const std::string& fromFile, const std::string& toFile);
    // True also when the source does not exist; an existing destination fails
    // the move; the destination's folder is not created.
    static bool SafeRenameFile(const std::string& sourceFileName, const std::string& destFileName);

    // [SECTION] reading: nullopt for an empty path or a missing file (no line) or a failure (one line).
    static std::optional<std::vector<std::uint8_t>> SafeReadAllBytes(const std::string& inFile);
    // A leading UTF-8 byte-order mark is dropped; "\r\n", "\n" and "\r" end lines.
    static std::optional<std::vector<std::string>> SafeReadAllLines(const std::string& inFile);
    // A leading UTF-8 byte-order mark is dropped.
    static std::optional<std::string> SafeReadAllText(const std::string& inFile);

    // [SECTION] deleting: true also when there was nothing to delete.
    static bool SafeDeleteFile(const std::string& filePath);
    static bool SafeDeleteDir(const std::string& folderPath);
    // Afterwards the folder exists, is a real folder and is empty, or the
    // call fails with its line. A link to a folder is replaced by an empty
    // folder; what it pointed at is untouched. A dangling link or a link to a
    // file fails like a file at the path.
    static bool SafeClearDir(const std::string& folderPath);
    // Files (attributes reset) first, then sub-folders, then the folder. Throws.
    static void DeleteDirectory(const std::string& dirPath);

    // [SECTION] folders (throw on failure)
    static void CheckFileAndCreateDirWhenNeeded(const std::string& filePath);
    static void CheckDirAndCreateWhenNeeded(const std::string& folderPath);

    // [SECTION] listing (throw on failure; paths in forward-slash form)
    // Pre-order: the files of a folder (".meta" skipped, exact case), then
    // for each sub-folder its path followed by its own contents.
    static void Recursive(const std::string& path, std::vector<std::string>& files,
                          std::vector<std::string>& paths, std::string_view searchPattern);
    // Every file at any depth; with `extensions`, only (exclude false) or all
    // but (exclude true) those whose GetFileExtension is an entry. Entries are
    // lower case with the dot. nullopt for an empty path.
    static std::optional<std::vector<std::string>> GetSpecifyFilesInFolder(
        const std::string& path, const std::optional<std::vector<std::string>>& extensions,
        bool exclude);
    static std::optional<std::vector<std::string>> GetSpecifyFilesInFolder(const std::string& path,
                                                                           std::string_view pattern);
    static std::optional<std::vector<std::string>> GetAllFilesInFolder(const std::string& path);
    static std::vector<std::string> GetAllDirsInFolder(const std::string& path);

    // [SECTION] paths and names
    static std::string FormatToEnginePath(std::string_view path);
    static std::string FormatToSysFilePath(std::string_view path);
    // ".png" for "ui/A.PNG"; "" when the last element has no extension.
    static std::string GetFileExtension(std::string_view path);
    // "Assets/ui/a.png" for "<data folder>/ui/a.png"; nullopt outside the data
    // folder. The data folder is engine::Application::dataPath().
    static std::optional<std::string> FullPathToAssetPath(std::string_view full_path);
    static std::optional<std::string> FullPathToAssetPath(std::string_view full_path,
                                                          std::string_view dataFolder);

    // Whether `name` matches the wildcard pattern (the dialect above).
    static bool MatchesPattern(std::string_view name, std::string_view pattern);
};

}  // namespace hotstart
