#include "tools/tool_files.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace hotstart::tool {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void ThrowErrno(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    // Closing reports a late write error (NFS, quota), so it is checked.
    void Close(const std::string& what) {
        int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) ThrowErrno(errno, what);
    }

private:
    int fd_;
};

void WriteAll(int fd, std::string_view bytes, const std::string& what) {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            ThrowErrno(errno, what);
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

}  // namespace

void RenameNoReplace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
    if (errno != EINVAL && errno != ENOSYS) ThrowErrno(errno, "cannot create " + to.string());
    // A file system without the flag: a hard link is just as exclusive for a
    // file; a folder cannot be linked, so it is checked first and renamed.
    if (fs::is_directory(fs::symlink_status(from))) {
        if (fs::exists(fs::symlink_status(to))) ThrowErrno(EEXIST, "cannot create " + to.string());
        if (::rename(from.c_str(), to.c_str()) != 0) ThrowErrno(errno, "cannot create " + to.string());
        return;
    }
    if (::link(from.c_str(), to.c_str()) != 0) ThrowErrno(errno, "cannot create " + to.string());
    ::unlink(from.c_str());
}

bool ExchangePaths(const fs::path& first, const fs::path& second) {
    if (::renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE) == 0) return true;
    if (errno == EINVAL || errno == ENOSYS) return false;
    ThrowErrno(errno, "cannot swap " + first.string() + " and " + second.string());
}

std::string Printable(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string shown;
    shown.reserve(text.size());
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            shown += "\\x";
            shown += kHex[byte >> 4];
            shown += kHex[byte & 0x0F];
        } else {
            shown += c;
        }
    }
    return shown;
}

fs::path NormalFolder(const fs::path& folder) {
    fs::path normal = fs::weakly_canonical(fs::absolute(folder));
    return normal.has_filename() ? normal : normal.parent_path();
}

bool Within(const fs::path& outer, const fs::path& inner) {
    fs::path relative = inner.lexically_relative(outer);
    return !relative.empty() && *relative.begin() != "..";
}

void SyncPath(const fs::path& path) {
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) ThrowErrno(errno, "cannot open " + path.string());
    if (::fsync(fd.get()) != 0) ThrowErrno(errno, "cannot flush " + path.string());
}

void WriteFileAtomically(const fs::path& file, std::string_view bytes, mode_t mode, Existing existing) {
    fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
    std::string temporary = (folder / ("." + file.filename().string() + ".XXXXXX")).string();
    // mkostemp creates the file with mode 0600, so a secret is never readable
    // by others, not even for a moment.
    Descriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (fd.get() < 0) ThrowErrno(errno, "cannot write in " + folder.string());
    try {
        const std::string what = "cannot write " + file.string();
        if (::fchmod(fd.get(), mode) != 0) ThrowErrno(errno, what);
        WriteAll(fd.get(), bytes, what);
        if (::fsync(fd.get()) != 0) ThrowErrno(errno, what);
        fd.Close(what);
        if (existing == Existing::Refuse) {
            RenameNoReplace(temporary, file);
        } else if (::rename(temporary.c_str(), file.c_str()) != 0) {
            ThrowErrno(errno, what);
        }
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
    SyncPath(folder);
}

}  // namespace hotstart::tool
