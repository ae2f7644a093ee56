// One planned file's way into staging: the checks of copies, the part a body
// is written to and kept in for resuming, and the move of a verified body
// into staging. Nothing here touches the files in place; the commit does
// (UpdateTransaction.cpp).
//
// [SECTION] checks
// [SECTION] parts and resume marks
// [SECTION] the workers' jobs
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "hotstart/diagnostics/D.h"
#include "hotstart/engine/web_request.h"
#include "update/UpdateTransaction.h"
#include "update/download_internal.h"
#include "util/BinaryPatch.h"
#include "util/Digest.h"
#include "util/NoFollow.h"
#include "util/StepTrace.h"
#include "util/UniqueFd.h"

namespace hotstart::update_internal {

// [SECTION] checks

namespace {
// Read size when a file is checked: large enough that MD5 runs at full speed.
constexpr std::size_t kCheckBufferBytes = 256 * 1024;
thread_local std::vector<char> tWorkerBuffer;
}  // namespace

std::optional<std::string> CheckFile(int fd, const Expected& expected, std::vector<char>& buffer) {
    if (expected.unusable) return expected.unusable;
    struct stat info {};
    if (fstat(fd, &info) != 0) return std::string("cannot read: ") + std::strerror(errno);
    const std::int64_t length = expected.exact ? std::int64_t(expected.exact->size()) : expected.length;
    if (std::int64_t(info.st_size) != length) {
        if (expected.exact) return std::string("differs from the manifest the plan was made from");
        return fmt::format("length {} instead of {}", std::int64_t(info.st_size), length);
    }
    if (buffer.size() < kCheckBufferBytes) buffer.resize(kCheckBufferBytes);
    std::optional<Md5Stream> md5;
    std::optional<Sha256Stream> sha256;
    if (!expected.exact) md5.emplace();
    if (!expected.exact && !expected.sha256.empty()) sha256.emplace();
    std::int64_t offset = 0;
    for (;;) {
        ssize_t n = pread(fd, buffer.data(), buffer.size(), offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::string("cannot read: ") + std::strerror(errno);
        if (n == 0) break;
        if (offset + n > length) return fmt::format("length {} instead of {}", offset + n, length);
        if (expected.exact) {
            if (std::memcmp(buffer.data(), expected.exact->data() + offset, std::size_t(n)) != 0) {
                return std::string("differs from the manifest the plan was made from");
            }
        } else {
            md5->Update(buffer.data(), std::size_t(n));
            if (sha256) sha256->Update(buffer.data(), std::size_t(n));
        }
        offset += n;
    }
    if (offset != length) return fmt::format("length {} instead of {}", offset, length);
    if (expected.exact) return std::nullopt;
    std::string md5Hex = md5->FinishHex();
    if (md5Hex != expected.md5) return fmt::format("md5 {} instead of {}", md5Hex, expected.md5);
    if (sha256) {
        std::string shaHex = sha256->FinishHex();
        if (shaHex != expected.sha256) return fmt::format("sha256 {} instead of {}", shaHex, expected.sha256);
    }
    return std::nullopt;
}

DiskProblem DiskProblemIn(const std::string& reason) {
    for (int code : {ENOSPC, EDQUOT}) {
        if (reason.find(std::strerror(code)) != std::string::npos) return DiskProblem::NoSpace;
    }
    for (int code : {EACCES, EROFS, EPERM}) {
        if (reason.find(std::strerror(code)) != std::string::npos) return DiskProblem::NotWritable;
    }
    return DiskProblem::None;
}

std::int64_t ExpectedLength(const FileTask& task) {
    return task.expected.exact ? std::int64_t(task.expected.exact->size()) : task.expected.length;
}

std::int64_t FetchLength(const FileTask& task) {
    return task.source == FileTask::Source::Patch ? task.patchLength : ExpectedLength(task);
}

const std::string& BodyPath(const FileTask& task) {
    return task.source == FileTask::Source::Patch ? task.patchPart : task.part;
}

// [SECTION] parts and resume marks

namespace {
// Kept on a part, so that a later try or a later start (after a kill too)
// can resume it: the address its bytes came from, and the validator (ETag or
// Last-Modified) of the answer that began it, where one is known. Where the
// file system keeps no such attributes, bodies start over.
constexpr const char* kSourceAttribute = "user.hotstart.source";
constexpr const char* kValidatorAttribute = "user.hotstart.validator";

std::string ReadAttribute(int fd, const char* name) {
    char value[4096];
    ssize_t n = fgetxattr(fd, name, value, sizeof value);
    return n > 0 ? std::string(value, std::size_t(n)) : std::string();
}

// A validator as a header may carry it: printable ASCII and short. One read
// back from disk passes the same test as one from a server's answer, since
// it goes out again as If-Range.
bool IsUsableValidator(const std::string& value) {
    if (value.size() > 256) return false;
    for (char c : value) {
        if (c < 0x20 || c >= 0x7f) return false;
    }
    return true;
}

// Ours to continue: a plain file with no other name, of this user. Anything
// else at a part's name (a hard link to a file elsewhere, a link, a device)
// is removed and never written through.
bool IsOwnPart(const struct stat& info) {
    return S_ISREG(info.st_mode) && info.st_nlink == 1 && info.st_uid == geteuid();
}
}  // namespace

bool OpenPart(FileTask& task, const std::string& dataFolder, const std::string& source, std::string& why) {
    for (const std::string& relative : {PartRelative(task.path), StagedRelative(task.path)}) {
        if (auto problem = NoFollow::PrepareFile(dataFolder, relative, {BinaryPatch::kSuffix})) {
            why = *problem;
            return false;
        }
    }
    task.resumed = false;
    task.validator.clear();
    const std::string& body = BodyPath(task);
    struct stat info {};
    if (task.source == FileTask::Source::LocalCopy) return true;  // its part is made by the copy
    if (lstat(body.c_str(), &info) == 0) {
        UniqueFd file(IsOwnPart(info) ? open(body.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC) : -1);
        if (file && info.st_size > 0 && ReadAttribute(file.get(), kSourceAttribute) == source) {
            std::string validator = ReadAttribute(file.get(), kValidatorAttribute);
            if (IsUsableValidator(validator)) {
                task.resumed = true;
                task.validator = std::move(validator);
                task.partDevice = info.st_dev;
                task.partInode = info.st_ino;
                return true;
            }
            D::LogError("the kept part of " + ForLog(task.path) + " has a validator no header may carry: it starts over");
        } else if (!IsOwnPart(info)) {
            D::LogError("a file the update did not make is removed, not written through: " + body);
        }
        StepTrace::Step(StepTrace::Kind::Unlink, body);
        unlink(body.c_str());
    }
    StepTrace::Step(StepTrace::Kind::Create, body);
    UniqueFd file(open(body.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!file || fstat(file.get(), &info) != 0) {
        why = fmt::format("write failed: {}: {}", body, std::strerror(errno));
        return false;
    }
    fsetxattr(file.get(), kSourceAttribute, source.data(), source.size(), 0);
    task.partDevice = info.st_dev;
    task.partInode = info.st_ino;
    return true;
}

void KeepForResume(FileTask& task, bool failed) {
    const auto& request = *task.request;
    task.arrivedMd5 = request.md5();
    task.arrivedLength = std::int64_t(request.bodyLength());
    StepTrace::Step(StepTrace::Kind::Write, task.part);
    if (!failed) return;
    using Result = engine::WebRequest::Result;
    struct stat info {};
    const bool partial = lstat(task.part.c_str(), &info) == 0 && info.st_size > 0;
    // The answer to a resumed request leaves the part as it was; to a fresh
    // one, the part holds the error page.
    if (partial && request.result() == Result::ProtocolError && task.resumed) return;
    if (partial && request.result() == Result::ConnectionError) {
        auto validator = request.etag() ? request.etag() : request.lastModified();
        if (validator && IsUsableValidator(*validator)) {
            lsetxattr(task.part.c_str(), kValidatorAttribute, validator->data(), validator->size(), 0);
        } else {
            lremovexattr(task.part.c_str(), kValidatorAttribute);
        }
        return;
    }
    StepTrace::Step(StepTrace::Kind::Unlink, task.part);
    unlink(task.part.c_str());
}

void KeepStoppedPart(const FileTask& task) {
    struct stat info {};
    if (lstat(task.part.c_str(), &info) == 0 && info.st_size > 0) return;
    StepTrace::Step(StepTrace::Kind::Unlink, task.part);
    unlink(task.part.c_str());
}

// [SECTION] the workers' jobs

void CheckCopies(const Task& task) {
    task->copy = FileTask::Copy::None;
    task->failure.reset();
    struct stat info {};
    const std::int64_t length = ExpectedLength(*task);
    for (auto [path, copy] : {std::pair{&task->target, FileTask::Copy::InPlace},
                              std::pair{&task->staged, FileTask::Copy::Staged}}) {
        if (lstat(path->c_str(), &info) != 0 || !S_ISREG(info.st_mode) || std::int64_t(info.st_size) != length) {
            continue;
        }
        UniqueFd file(open(path->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (file && !CheckFile(file.get(), task->expected, tWorkerBuffer)) {
            task->copy = copy;
            break;
        }
        if (copy == FileTask::Copy::Staged) {
            // Lost to a power cut before the commit's flush, or damaged since.
            StepTrace::Step(StepTrace::Kind::Unlink, *path);
            unlink(path->c_str());
        }
    }
    task->jobDone.store(true, std::memory_order_release);
}

std::optional<std::string> MoveIntoStaging(FileTask& task, int fd) {
    // Flushed here, on a worker while the other files are on the wire: the
    // commit then has only folders to flush, not a file after another.
    StepTrace::Step(StepTrace::Kind::Flush, task.part);
    if (fdatasync(fd) != 0) return std::string("write failed: ") + std::strerror(errno);
    task.flushed = true;
    StepTrace::Step(StepTrace::Kind::Rename, task.part, task.staged);
    if (rename(task.part.c_str(), task.staged.c_str()) != 0) return std::string("write failed: ") + std::strerror(errno);
    return std::nullopt;
}

void VerifyDownload(const Task& task) {
    std::optional<std::string> failure;
    {
        UniqueFd file(open(task->part.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        struct stat info {};
        if (!file || fstat(file.get(), &info) != 0) {
            failure = std::string("cannot read the download: ") + std::strerror(errno);
        } else if (info.st_dev != task->partDevice || info.st_ino != task->partInode) {
            // Not the file the body was written to and hashed as it arrived.
            failure = std::string("the download was replaced on disk while it was written");
        } else if (task->arrivedMd5 && !task->expected.exact && !task->expected.unusable &&
                   task->expected.sha256.empty()) {
            if (task->arrivedLength != task->expected.length || std::int64_t(info.st_size) != task->expected.length) {
                failure = fmt::format("length {} instead of {}", std::int64_t(info.st_size), task->expected.length);
            } else if (*task->arrivedMd5 != task->expected.md5) {
                failure = fmt::format("md5 {} instead of {}", *task->arrivedMd5, task->expected.md5);
            }
        } else {
            failure = CheckFile(file.get(), task->expected, tWorkerBuffer);
        }
        if (!failure) failure = MoveIntoStaging(*task, file.get());
    }
    // A resumed body that does not check out starts over next time.
    EndJob(task, std::move(failure), true);
}

void EndJob(const Task& task, std::optional<std::string> failure, bool partMade) {
    if (failure && partMade) {
        StepTrace::Step(StepTrace::Kind::Unlink, task->part);
        unlink(task->part.c_str());
    }
    task->copy = failure ? FileTask::Copy::None : FileTask::Copy::Staged;
    task->failure = std::move(failure);
    task->jobDone.store(true, std::memory_order_release);
}

}  // namespace hotstart::update_internal
