// [SECTION] file system primitives
// [SECTION] writing
// [SECTION] reading
// [SECTION] deleting and folders
// [SECTION] listing
// [SECTION] paths and names

#include "hotstart/util/FileHelp.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <system_error>

#include "hotstart/diagnostics/D.h"
#include "hotstart/engine/application.h"
#include "util/DurableFile.h"
#include "util/posix_file_internal.h"

namespace hotstart {

namespace fs = std::filesystem;

namespace {

// [SECTION] file system primitives

constexpr std::size_t kCopyChunk = 256 * 1024;

// A readable file: a regular file, or a link to one.
bool IsFile(const std::string& path) {
    std::error_code error;
    return fs::is_regular_file(fs::status(path, error));
}

// Any entry that is not a real folder (files, links, special files): what a
// file deletion or a rename may act on.
bool IsNonFolderEntry(const std::string& path) {
    std::error_code error;
    auto status = fs::symlink_status(path, error);
    return fs::exists(status) && !fs::is_directory(status);
}

bool IsRealFolder(const std::string& path) {
    std::error_code error;
    return fs::is_directory(fs::symlink_status(path, error));
}

// Gives the owner read and write permission (and search permission on a
// folder). Links are left alone: their mode means nothing and chmod would
// change the target.
void ResetAttributes(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) ThrowErrno("lstat");
    if (S_ISLNK(info.st_mode)) return;
    mode_t wanted = info.st_mode | S_IRUSR | S_IWUSR;
    if (S_ISDIR(info.st_mode)) wanted |= S_IXUSR;
    if ((wanted & 07777) == (info.st_mode & 07777)) return;
    if (::chmod(path.c_str(), wanted & 07777) != 0) ThrowErrno("chmod");
}

// The mode of the replaced file with owner read and write (the attribute
// reset), or rw-r--r-- for a new file.
mode_t ModeForReplacing(const std::string& target) {
    struct stat info {};
    if (::stat(target.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
        return (info.st_mode & 07777) | S_IRUSR | S_IWUSR;
    }
    return S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH;
}

// Writes through a durable temporary file next to `target`. `fill` writes
// the content to the descriptor.
void ReplaceFile(const std::string& target, const std::function<void(int fd)>& fill) {
    if (target.empty()) throw std::invalid_argument("empty path");
    FileHelp::CheckFileAndCreateDirWhenNeeded(target);
    if (IsFile(target)) ResetAttributes(target);
    mode_t mode = ModeForReplacing(target);
    DurableFile temporary(target);
    fill(temporary.fd());
    temporary.Commit(mode);
}

// Runs `body`; any failure, of whatever type, becomes one error line,
// `message` of the failure's text, and false.
template <class Message, class Body>
bool GuardedWith(Message&& message, Body&& body) {
    try {
        return body();
    } catch (const std::exception& error) {
        D::LogError(message(error.what()));
    } catch (...) {
        D::LogError(message("unknown error"));
    }
    return false;
}

template <class Body>
bool Guarded(const char* operation, const char* separator, const std::string& path, Body&& body) {
    return GuardedWith(
        [&](const char* what) { return fmt::format("{} failed! path = {} with err{} {}", operation, path, separator, what); },
        body);
}

// The whole file into a std::string or a byte vector, with `spare` bytes of
// capacity after the content.
template <class Buffer>
Buffer ReadWholeFile(const std::string& path, std::size_t spare) {
    UniqueFd fd = util_internal::OpenForReading(path);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) ThrowErrno("fstat");
    auto expected = static_cast<std::size_t>(info.st_size);
    Buffer content;
    // Spare room lets a parser that reads past the end (simdjson) use the
    // text in place.
    content.reserve(expected + 1 + spare);
    // One byte more than expected: a short read proves the end without a
    // second call; a file that grew (or reports no size) is read on.
    std::size_t chunk = expected + 1;
    for (;;) {
        std::size_t old = content.size();
        content.resize(old + chunk);
        std::size_t got = util_internal::ReadSome(fd.get(), content.data() + old, chunk);
        content.resize(old + got);
        if (got < chunk) break;
        chunk = kCopyChunk;
    }
    return content;
}

void DropByteOrderMark(std::string& text) {
    if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
}

}  // namespace

// [SECTION] writing

bool FileHelp::SafeWriteAllBytes(const std::string& outFile, std::span<const std::uint8_t> outBytes) {
    if (outFile.empty()) return false;
    return Guarded("SafeWriteAllBytes", " =", outFile, [&] {
        ReplaceFile(outFile, [&](int fd) { util_internal::WriteAll(fd, outBytes.data(), outBytes.size()); });
        return true;
    });
}

bool FileHelp::SafeWriteAllLines(const std::string& outFile, const std::vector<std::string>& outLines) {
    if (outFile.empty()) return false;
    return Guarded("SafeWriteAllLines", " =", outFile, [&] {
        std::string text;
        for (const auto& line : outLines) {
            text += line;
            text += '\n';
        }
        ReplaceFile(outFile, [&](int fd) { util_internal::WriteAll(fd, text.data(), text.size()); });
        return true;
    });
}

bool FileHelp::SafeWriteAllText(const std::string& outFile, std::string_view text) {
    if (outFile.empty()) return false;
    return Guarded("SafeWriteAllText", " =", outFile, [&] {
        ReplaceFile(outFile, [&](int fd) { util_internal::WriteAll(fd, text.data(), text.size()); });
        return true;
    });
}

bool FileHelp::SafeCopyFile(const std::string& fromFile, const std::string& toFile) {
    if (fromFile.empty() || !IsFile(fromFile)) return false;
    auto message = [&](const char* what) {
        return fmt::format("SafeCopyFile failed! formFile = {}, toFile = {}, with err = {}", fromFile, toFile, what);
    };
    return GuardedWith(message, [&] {
        UniqueFd source = util_internal::OpenForReading(fromFile);
        ReplaceFile(toFile, [&](int fd) {
            std::vector<char> buffer(kCopyChunk);
            for (;;) {
                std::size_t got = util_internal::ReadSome(source.get(), buffer.data(), buffer.size());
                util_internal::WriteAll(fd, buffer.data(), got);
                if (got < buffer.size()) break;
            }
        });
        return true;
    });
}

bool FileHelp::SafeRenameFile(const std::string& sourceFileName, const std::string& destFileName) {
    if (sourceFileName.empty()) return false;
    return Guarded("SafeRenameFile", ":", sourceFileName, [&] {
        if (!IsNonFolderEntry(sourceFileName)) return true;
        ResetAttributes(sourceFileName);
        // The move must not replace an existing destination: the test and
        // the move are one step where the file system can do that.
        DurableFile::RenameNoReplace(sourceFileName, destFileName);
        return true;
    });
}

// [SECTION] reading

std::optional<std::vector<std::uint8_t>> FileHelp::SafeReadAllBytes(const std::string& inFile) {
    if (inFile.empty() || !IsFile(inFile)) return std::nullopt;
    std::optional<std::vector<std::uint8_t>> result;
    Guarded("SafeReadAllBytes", " =", inFile, [&] {
        ResetAttributes(inFile);
        result = ReadWholeFile<std::vector<std::uint8_t>>(inFile, 0);
        return true;
    });
    return result;
}

std::optional<std::vector<std::string>> FileHelp::SafeReadAllLines(const std::string& inFile) {
    if (inFile.empty() || !IsFile(inFile)) return std::nullopt;
    std::optional<std::vector<std::string>> result;
    Guarded("SafeReadAllLines", " =", inFile, [&] {
        ResetAttributes(inFile);
        std::string text = ReadWholeFile<std::string>(inFile, 0);
        DropByteOrderMark(text);
        std::vector<std::string> lines;
        std::size_t start = 0;
        while (start < text.size()) {
            std::size_t end = text.find_first_of("\r\n", start);
            if (end == std::string::npos) {
                lines.emplace_back(text, start);
                break;
            }
            lines.emplace_back(text, start, end - start);
            start = end + ((text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ? 2 : 1);
        }
        result = std::move(lines);
        return true;
    });
    return result;
}

std::optional<std::string> FileHelp::SafeReadAllText(const std::string& inFile) {
    if (inFile.empty() || !IsFile(inFile)) return std::nullopt;
    std::optional<std::string> result;
    Guarded("SafeReadAllText", " =", inFile, [&] {
        ResetAttributes(inFile);
        std::string text = ReadWholeFile<std::string>(inFile, 64);
        DropByteOrderMark(text);
        result = std::move(text);
        return true;
    });
    return result;
}

// [SECTION] deleting and folders

bool FileHelp::SafeDeleteFile(const std::string& filePath) {
    if (filePath.empty()) return true;
    return Guarded("SafeDeleteFile", ":", filePath, [&] {
        if (!IsNonFolderEntry(filePath)) return true;
        ResetAttributes(filePath);
        if (::unlink(filePath.c_str()) != 0) ThrowErrno("unlink");
        return true;
    });
}

namespace {

// A real folder is deleted with its contents; a link to a folder loses the
// link only, never what it points at. Anything else is left alone.
void DeleteFolderOrItsLink(const std::string& folderPath) {
    std::error_code error;
    auto status = fs::symlink_status(folderPath, error);
    if (fs::is_directory(status)) {
        FileHelp::DeleteDirectory(folderPath);
    } else if (fs::is_symlink(status) && fs::is_directory(fs::status(folderPath, error))) {
        if (::unlink(folderPath.c_str()) != 0) ThrowErrno("unlink");
    }
}

}  // namespace

bool FileHelp::SafeDeleteDir(const std::string& folderPath) {
    if (folderPath.empty()) return true;
    return Guarded("SafeDeleteDir", ":", folderPath, [&] {
        DeleteFolderOrItsLink(folderPath);
        return true;
    });
}

bool FileHelp::SafeClearDir(const std::string& folderPath) {
    if (folderPath.empty()) return true;
    return Guarded("SafeClearDir", " =", folderPath, [&] {
        // A link to a folder is replaced by a real empty folder: clearing
        // through the link would empty a folder somewhere else.
        DeleteFolderOrItsLink(folderPath);
        fs::create_directories(folderPath);
        if (!IsRealFolder(folderPath)) throw std::runtime_error("not a folder after clearing");
        return true;
    });
}

void FileHelp::DeleteDirectory(const std::string& dirPath) {
    if (fs::is_symlink(fs::symlink_status(dirPath))) {
        fs::remove(dirPath);  // the link only, never what it points at
        return;
    }
    // Search and write permission on the folder are what removing its
    // entries needs; the reset gives them to a folder installed read-only.
    ResetAttributes(dirPath);
    std::vector<std::string> folders;
    for (const auto& entry : fs::directory_iterator(dirPath)) {
        std::string child = entry.path().string();
        if (entry.is_directory() && !entry.is_symlink()) {
            folders.push_back(std::move(child));
            continue;
        }
        ResetAttributes(child);
        fs::remove(child);
    }
    for (const auto& folder : folders) DeleteDirectory(folder);
    fs::remove(dirPath);
}

void FileHelp::CheckFileAndCreateDirWhenNeeded(const std::string& filePath) {
    if (filePath.empty()) return;
    fs::path folder = fs::path(filePath).parent_path();
    if (folder.empty() || fs::exists(folder)) return;
    fs::create_directories(fs::absolute(folder));
}

void FileHelp::CheckDirAndCreateWhenNeeded(const std::string& folderPath) {
    if (folderPath.empty() || fs::exists(folderPath)) return;
    fs::create_directories(folderPath);
}

// [SECTION] listing

namespace {

// The extension of the last element as written, with its dot; empty when
// the name has no dot or ends with one.
std::string_view RawExtension(std::string_view path) {
    std::size_t lastSeparator = path.find_last_of("/\\");
    std::string_view name = lastSeparator == std::string_view::npos ? path : path.substr(lastSeparator + 1);
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot + 1 == name.size()) return {};
    return name.substr(dot);
}

struct FolderListing {
    std::vector<std::string> files;    // full paths, as listed
    std::vector<std::string> folders;  // full paths, as listed
};

std::string JoinListed(const std::string& folder, const std::string& name) {
    if (!folder.empty() && (folder.back() == '/' || folder.back() == '\\')) return folder + name;
    return folder + "/" + name;
}

// One folder's regular files (matching the pattern) and real sub-folders,
// each sorted by name.
FolderListing ListFolder(const std::string& folder, std::string_view pattern) {
    FolderListing listing;
    for (const auto& entry : fs::directory_iterator(folder)) {
        std::string name = entry.path().filename().string();
        // A write that a crash cut short leaves its temporary; it is no
        // file of the folder's content.
        if (DurableFile::IsTemporaryName(name)) continue;
        if (entry.is_symlink()) {
            if (entry.is_regular_file() && FileHelp::MatchesPattern(name, pattern)) {
                listing.files.push_back(JoinListed(folder, name));
            }
        } else if (entry.is_directory()) {
            listing.folders.push_back(JoinListed(folder, name));
        } else if (entry.is_regular_file() && FileHelp::MatchesPattern(name, pattern)) {
            listing.files.push_back(JoinListed(folder, name));
        }
    }
    std::sort(listing.files.begin(), listing.files.end());
    std::sort(listing.folders.begin(), listing.folders.end());
    return listing;
}

struct WalkOptions {
    std::string_view pattern;
    bool skipMeta = false;
};

void Walk(const std::string& folder, const WalkOptions& options, std::vector<std::string>* files,
          std::vector<std::string>* folders) {
    FolderListing listing = ListFolder(folder, options.pattern);
    for (const auto& file : listing.files) {
        if (options.skipMeta && RawExtension(file) == ".meta") continue;
        if (files) files->push_back(FileHelp::FormatToEnginePath(file));
    }
    for (const auto& sub : listing.folders) {
        if (folders) folders->push_back(FileHelp::FormatToEnginePath(sub));
        Walk(sub, options, files, folders);
    }
}

}  // namespace

void FileHelp::Recursive(const std::string& path, std::vector<std::string>& files,
                         std::vector<std::string>& paths, std::string_view searchPattern) {
    Walk(path, WalkOptions{searchPattern, true}, &files, &paths);
}

std::optional<std::vector<std::string>> FileHelp::GetSpecifyFilesInFolder(
    const std::string& path, const std::optional<std::vector<std::string>>& extensions, bool exclude) {
    if (path.empty()) return std::nullopt;
    std::vector<std::string> all;
    Walk(path, WalkOptions{"*.*", false}, &all, nullptr);
    if (!extensions) return all;
    std::vector<std::string> selected;
    for (auto& file : all) {
        std::string extension = GetFileExtension(file);
        bool listed = std::find(extensions->begin(), extensions->end(), extension) != extensions->end();
        if (listed != exclude) selected.push_back(std::move(file));
    }
    return selected;
}

std::optional<std::vector<std::string>> FileHelp::GetSpecifyFilesInFolder(const std::string& path,
                                                                          std::string_view pattern) {
    if (path.empty()) return std::nullopt;
    std::vector<std::string> files;
    Walk(path, WalkOptions{pattern, false}, &files, nullptr);
    return files;
}

std::optional<std::vector<std::string>> FileHelp::GetAllFilesInFolder(const std::string& path) {
    return GetSpecifyFilesInFolder(path, std::nullopt, false);
}

std::vector<std::string> FileHelp::GetAllDirsInFolder(const std::string& path) {
    std::vector<std::string> folders;
    Walk(path, WalkOptions{"*", false}, nullptr, &folders);
    return folders;
}

bool FileHelp::MatchesPattern(std::string_view name, std::string_view pattern) {
    if (pattern.empty() || pattern == "*.*" || pattern == "*") return true;
    // Greedy match with one backtrack point: the last "*" seen.
    std::size_t n = 0, p = 0, starP = std::string_view::npos, starN = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
            ++n;
            ++p;
        } else if (p < pattern.size() && pattern[p] == '*') {
            starP = p++;
            starN = n;
        } else if (starP != std::string_view::npos) {
            p = starP + 1;
            n = ++starN;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

// [SECTION] paths and names

std::string FileHelp::FormatToEnginePath(std::string_view path) {
    std::string result(path);
    std::replace(result.begin(), result.end(), '\\', '/');
    return result;
}

std::string FileHelp::FormatToSysFilePath(std::string_view path) {
    std::string result(path);
    std::replace(result.begin(), result.end(), '/', '\\');
    return result;
}

std::string FileHelp::GetFileExtension(std::string_view path) {
    std::string extension(RawExtension(path));
    for (auto& c : extension) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return extension;
}

std::optional<std::string> FileHelp::FullPathToAssetPath(std::string_view full_path) {
    return FullPathToAssetPath(full_path, engine::Application::dataPath());
}

std::optional<std::string> FileHelp::FullPathToAssetPath(std::string_view full_path,
                                                         std::string_view dataFolder) {
    std::string path = FormatToEnginePath(full_path);
    std::string folder = FormatToEnginePath(dataFolder);
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    if (folder.empty()) return std::nullopt;
    // Only the folder itself or something inside it: "/data2/x" is not under
    // "/data", and a later repeat of the folder text is part of the name.
    if (!path.starts_with(folder)) return std::nullopt;
    if (path.size() > folder.size() && path[folder.size()] != '/' && folder != "/") return std::nullopt;
    std::string_view rest = std::string_view(path).substr(folder.size());
    if (folder == "/") return std::string(AssetsFolderName) + "/" + std::string(rest);
    return std::string(AssetsFolderName) + std::string(rest);
}

}  // namespace hotstart
