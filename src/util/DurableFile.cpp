#include "util/DurableFile.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "util/StepTrace.h"
#include "util/posix_file_internal.h"

namespace hotstart {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRandomPart = "XXXXXX";

// A link is replaced like a file (its own entry is what the rename takes);
// anything else that is not a regular file would lose what it is.
void RefuseSpecialTarget(const fs::path& target) {
    struct stat info {};
    if (::lstat(target.c_str(), &info) != 0) {
        if (errno == ENOENT) return;
        ThrowErrno("cannot inspect " + target.string());
    }
    if (!S_ISREG(info.st_mode) && !S_ISLNK(info.st_mode)) ThrowErrno("not a regular file", EINVAL);
}

}  // namespace

DurableFile::DurableFile(fs::path target) : target_(std::move(target)) {
    RefuseSpecialTarget(target_);
    folder_ = target_.has_parent_path() ? target_.parent_path() : fs::path(".");
    temporary_ = (folder_ / (std::string(kTemporaryPrefix) + std::string(kRandomPart))).string();
    StepTrace::Step(StepTrace::Kind::Create, temporary_);
    // mkostemp creates the file with mode 0600, so a secret is never readable
    // by others, not even for a moment.
    int fd = ::mkostemp(temporary_.data(), O_CLOEXEC);
    if (fd < 0) ThrowErrno("cannot write in " + folder_.string());
    fd_ = UniqueFd(fd);
}

DurableFile::~DurableFile() {
    fd_.Reset();
    if (!committed_) ::unlink(temporary_.c_str());
}

void DurableFile::Commit(mode_t mode, Existing existing) {
    const std::string what = "cannot write " + target_.string();
    if (::fchmod(fd_.get(), mode) != 0) ThrowErrno(what);
    StepTrace::Step(StepTrace::Kind::Flush, temporary_);
    if (::fdatasync(fd_.get()) != 0) ThrowErrno(what);
    fd_.Close(what);
    StepTrace::Step(StepTrace::Kind::Rename, temporary_, target_.string());
    if (existing == Existing::Refuse) {
        RenameNoReplace(temporary_, target_);
    } else if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
        ThrowErrno(what);
    }
    committed_ = true;
    StepTrace::Step(StepTrace::Kind::Flush, folder_.string());
    SyncPath(folder_);
}

void DurableFile::Write(const fs::path& target, std::string_view bytes, mode_t mode, Existing existing) {
    DurableFile file(target);
    util_internal::WriteAll(file.fd(), bytes.data(), bytes.size());
    file.Commit(mode, existing);
}

bool DurableFile::IsTemporaryName(std::string_view fileName) {
    return fileName.size() == kTemporaryPrefix.size() + kRandomPart.size() && fileName.starts_with(kTemporaryPrefix);
}

void DurableFile::SyncPath(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) ThrowErrno("cannot open " + path.string());
    if (::fsync(fd.get()) != 0) ThrowErrno("cannot flush " + path.string());
}

void DurableFile::RenameNoReplace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
    if (errno != EINVAL && errno != ENOSYS) ThrowErrno("cannot create " + to.string());
    // A file system without the flag: a hard link is just as exclusive for a
    // file; a folder cannot be linked, so it is checked first and renamed.
    std::error_code error;
    if (fs::is_directory(fs::symlink_status(from, error))) {
        if (fs::exists(fs::symlink_status(to, error))) ThrowErrno("cannot create " + to.string(), EEXIST);
        if (::rename(from.c_str(), to.c_str()) != 0) ThrowErrno("cannot create " + to.string());
        return;
    }
    if (::link(from.c_str(), to.c_str()) != 0) ThrowErrno("cannot create " + to.string());
    ::unlink(from.c_str());
}

}  // namespace hotstart
