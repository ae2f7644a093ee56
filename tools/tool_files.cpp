#include "tools/tool_files.h"

#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "util/DurableFile.h"
#include "util/LogText.h"

namespace hotstart::tool {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void ThrowErrno(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

}  // namespace

void RenameNoReplace(const fs::path& from, const fs::path& to) { DurableFile::RenameNoReplace(from, to); }

bool ExchangePaths(const fs::path& first, const fs::path& second) {
    if (::renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE) == 0) return true;
    // These two codes mean the swap is not supported, by the file system or by the kernel, so the
    // caller can choose another way.
    if (errno == EINVAL || errno == ENOSYS) return false;
    ThrowErrno(errno, "cannot swap " + first.string() + " and " + second.string());
}

std::string Printable(std::string_view text) { return EscapeForLog(text, text.size()); }

fs::path NormalFolder(const fs::path& folder) {
    fs::path normal = fs::weakly_canonical(fs::absolute(folder));
    // A trailing separator leaves an empty filename, so "/a/b/" becomes "/a/b"; the root is its
    // own parent and stays.
    return normal.has_filename() ? normal : normal.parent_path();
}

// Compares whole path components: from "/a/b", "/a/bc" is "../bc" and so outside, while "/a/b"
// itself is ".".
bool Within(const fs::path& outer, const fs::path& inner) {
    fs::path relative = inner.lexically_relative(outer);
    return !relative.empty() && *relative.begin() != "..";
}

void SyncPath(const fs::path& path) { DurableFile::SyncPath(path); }

void WriteFileAtomically(const fs::path& file, std::string_view bytes, mode_t mode, Existing existing) {
    DurableFile::Write(file, bytes, mode,
                       existing == Existing::Refuse ? DurableFile::Existing::Refuse : DurableFile::Existing::Replace);
}

std::optional<std::string> ReadIfThere(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace hotstart::tool
