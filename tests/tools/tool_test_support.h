#pragma once
// Reading what the tools write: files, folders and ZIP entries (with libzip
// directly, not the engine's bundle loader), and MD5 digests.

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/temp_dir.h"
// Creates the folders the file needs.
void WriteFile(const std::filesystem::path& file, const std::string& bytes);
// Every file below the folder, by "/"-separated relative path.
std::map<std::string, std::string> FilesBelow(const std::filesystem::path& folder);
// 32 lower-case hex digits.
std::string Md5(const std::string& bytes);
// The permission bits (0777 part) of the file's mode.
unsigned ModeOf(const std::filesystem::path& file);

struct CommandResult {
    int code = -1;
    std::string out;
    std::string err;
};

// `hotstart` run in-process (RunCommandLine), its output captured.
CommandResult RunCommand(const std::vector<std::string>& args, bool interactive = false);

struct ZipEntry {
    std::string name;
    std::string bytes;
    std::uint16_t method = 0;
    std::time_t mtime = 0;
    std::uint8_t opsys = 0;
    std::uint32_t attributes = 0;
    int extraFields = 0;  // local and central together
};

// The entries in archive order; a file that is not a consistent ZIP archive
// fails the test and gives no entries.
std::vector<ZipEntry> ReadZip(const std::filesystem::path& file);
std::vector<std::string> EntryNames(const std::filesystem::path& file);
// Fails the test when there is no such entry.
std::string EntryBytes(const std::filesystem::path& file, const std::string& name);
