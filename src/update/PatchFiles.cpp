// A planned file made on the device instead of fetched whole: from a patch
// against its stored copy, or copied from a file stored under another name
// with the same content. Either result goes the way of a download: written
// into the file's part, checked against the manifest's length and MD5, and
// only then moved into staging for the commit. The stored copies are only
// read (mapped), never changed; the commit replaces them as ever.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "hotstart/diagnostics/D.h"
#include "update/download_internal.h"
#include "util/BinaryPatch.h"
#include "util/Digest.h"
#include "util/StepTrace.h"
#include "util/UniqueFd.h"
#include "util/posix_file_internal.h"

namespace hotstart::update_internal {

namespace {

constexpr std::size_t kCopyBufferBytes = 256 * 1024;
thread_local std::vector<char> tBuffer;

// The file's part, made anew (a leftover of an earlier try removed first).
UniqueFd CreatePart(const FileTask& task, std::optional<std::string>& failure) {
    struct stat info {};
    if (lstat(task.part.c_str(), &info) == 0) {
        StepTrace::Step(StepTrace::Kind::Unlink, task.part);
        unlink(task.part.c_str());
    }
    StepTrace::Step(StepTrace::Kind::Create, task.part);
    UniqueFd part(open(task.part.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!part) failure = fmt::format("write failed: {}: {}", task.part, std::strerror(errno));
    return part;
}

// The patch's body as the index describes it, and the file its bytes were
// written to.
std::optional<std::string> CheckPatchBody(const FileTask& task, int fd) {
    struct stat info {};
    if (fstat(fd, &info) != 0) return std::string("cannot read the patch: ") + std::strerror(errno);
    if (info.st_dev != task.partDevice || info.st_ino != task.partInode) {
        return std::string("the patch was replaced on disk while it was written");
    }
    if (task.arrivedMd5) {
        if (task.arrivedLength != task.patchLength || std::int64_t(info.st_size) != task.patchLength) {
            return fmt::format("patch length {} instead of {}", std::int64_t(info.st_size), task.patchLength);
        }
        if (*task.arrivedMd5 != task.patchMd5) return fmt::format("patch md5 {} instead of {}", *task.arrivedMd5, task.patchMd5);
        return std::nullopt;
    }
    Expected expected;
    expected.length = task.patchLength;
    expected.md5 = task.patchMd5;
    if (auto failure = CheckFile(fd, expected, tBuffer)) return "patch " + *failure;
    return std::nullopt;
}

// The part is checked against the manifest and moved into staging; on any
// failure it goes.
void Finish(const Task& task, const UniqueFd& part, std::optional<std::string> failure) {
    if (!part) return EndJob(task, std::move(failure), false);
    if (!failure) failure = CheckFile(part.get(), task->expected, tBuffer);
    if (!failure) failure = MoveIntoStaging(*task, part.get());
    EndJob(task, std::move(failure), true);
}

}  // namespace

void ApplyPatch(const Task& task) {
    std::optional<std::string> failure;
    UniqueFd patch(open(task->patchPart.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!patch) {
        failure = std::string("cannot read the patch: ") + std::strerror(errno);
    } else {
        failure = CheckPatchBody(*task, patch.get());
    }
    UniqueFd base;
    if (!failure) {
        base = UniqueFd(open(task->base.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!base) failure = std::string("cannot read the stored copy: ") + std::strerror(errno);
    }
    UniqueFd part;
    if (!failure) part = CreatePart(*task, failure);
    if (!failure) {
        StepTrace::Step(StepTrace::Kind::Write, task->part);
        failure = BinaryPatch::Apply(base.get(), patch.get(), part.get(), ExpectedLength(*task));
    }
    // Used or not, the patch is done with: a failure fetches the whole file.
    if (patch) {
        patch.Reset();
        StepTrace::Step(StepTrace::Kind::Unlink, task->patchPart);
        unlink(task->patchPart.c_str());
    }
    Finish(task, part, std::move(failure));
}

void CopyLocal(const Task& task) {
    std::optional<std::string> failure;
    UniqueFd source(open(task->base.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!source) failure = std::string("cannot read ") + task->base + ": " + std::strerror(errno);
    UniqueFd part;
    if (!failure) part = CreatePart(*task, failure);
    if (!part) return Finish(task, part, std::move(failure));
    if (tBuffer.size() < kCopyBufferBytes) tBuffer.resize(kCopyBufferBytes);
    StepTrace::Step(StepTrace::Kind::Write, task->part);
    const std::int64_t length = ExpectedLength(*task);
    std::int64_t copied = 0;
    try {
        // Never more than the manifest's length, whatever the source holds.
        while (copied <= length) {
            const std::size_t got = util_internal::ReadSome(source.get(), tBuffer.data(), tBuffer.size());
            if (got == 0) break;
            util_internal::WriteAll(part.get(), tBuffer.data(), got);
            copied += std::int64_t(got);
        }
    } catch (const std::system_error& error) {
        failure = std::string("write failed: ") + error.what();
    }
    Finish(task, part, std::move(failure));
}

void FallBackToWhole(FileTask& task, const std::string& reason) {
    const char* what = task.source == FileTask::Source::Patch ? "the patch of" : "the local copy of";
    D::LogError(fmt::format("{} {} could not be used, the whole file is fetched instead: {}", what, ForLog(task.path),
                            reason));
    if (task.source == FileTask::Source::Patch) {
        struct stat info {};
        if (lstat(task.patchPart.c_str(), &info) == 0) {
            StepTrace::Step(StepTrace::Kind::Unlink, task.patchPart);
            unlink(task.patchPart.c_str());
        }
    }
    task.source = FileTask::Source::Whole;
    task.length = task.wholeLength;
    task.host = 0;
}

}  // namespace hotstart::update_internal
