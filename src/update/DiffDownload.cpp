// The diff download: every planned file, verified before it replaces anything.
//
// A file is accepted only when its length and MD5 match its entry in the
// remote manifest; the manifest itself ("diffJson.json") must equal the text
// the plan was made from, since it cannot carry its own digest. The body goes
// to a temporary name beside the target as it arrives (never past the
// length the manifest gives), is checked there and renamed over the target.
// Before the first rename the update journal names every planned file; the
// manifest and the version file come last, once every other file is in place
// and on disk, manifest first, each flushed before the next; then the journal
// goes. So any stop leaves a state the next start completes, and a file
// already in place with the right digest is not fetched again.
//
// How the bytes flow, so that the wire never waits for a frame:
//   main thread  keeps a window of requests queued on the files' lane of the
//                engine's requests (downloadConnections at once, started in
//                plan order; the held-back files on a lane of their own once
//                the others are in place), collects what ended once a frame,
//                and hands each finished body file to the workers
//   I/O thread   writes each body to its temporary file as it arrives,
//                hashing it, and starts the next request of a lane the moment
//                one ends
//   workers      compare length and digest and rename the file into place (or
//                remove it), check copies already in place; once every other
//                file is in place, flush them all to disk and only then
//                rename the held-back files, in order, each flushed before
//                the next
//
// A failed file (transport error, stall, error status, wrong length or
// digest) is tried on the next resource host, if the version check named
// more, then kDownloadAttempts times in all with a doubling back-off while
// the files after it go on; a body cut short is continued from its bytes on
// disk. Then the update stops, once the files in flight have ended, with a
// message from which the user retries or quits. A disk that refuses a write
// stops it at once with a message of its own.
//
// [SECTION] checks and flushes     CheckFile, FlushFiles, the disk's problems
// [SECTION] one file               FileTask, the workers' jobs, resume marks
// [SECTION] the batch              DownloadBatch: the window, retries, hosts
// [SECTION] the commit             the held-back files' order, Commit
// [SECTION] the routine            DownLoadUpdateDiff
#include <fmt/format.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <set>

#include "assets/AssetBundleUtility.h"
#include "hotstart/config/AOTConst.h"
#include "hotstart/diagnostics/D.h"
#include "hotstart/engine/application.h"
#include "hotstart/engine/engine.h"
#include "hotstart/engine/log.h"
#include "hotstart/engine/web_request.h"
#include "hotstart/ui/UIUpdate.h"
#include "update/UpdateMgr.h"
#include "update/update_internal.h"
#include "util/Digest.h"
#include "util/DurableFile.h"
#include "util/NoFollow.h"
#include "util/PathGuard.h"
#include "util/UniqueFd.h"
#include "util/UrlEscape.h"
#include "util/WorkerPool.h"

namespace hotstart {

using namespace update_internal;
using AssetBundles::AssetBundleUtility;

// [SECTION] checks and flushes

namespace update_internal {

namespace {
// Read size when a file is checked: large enough that MD5 runs at full speed.
constexpr std::size_t kCheckBufferBytes = 256 * 1024;

bool SyncFolder(const std::filesystem::path& folder) {
    try {
        DurableFile::SyncPath(folder);
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

// Renames `from` over `to`. A read-only earlier copy does not block a
// rename, and a link at `to` is replaced, never followed (nor is its
// target's mode touched).
bool ReplaceWith(const std::string& from, const std::string& to, std::string& error) {
    if (rename(from.c_str(), to.c_str()) == 0) return true;
    error = std::strerror(errno);
    return false;
}
}  // namespace

bool FlushFiles(const std::vector<std::string>& paths, std::string& error) {
    std::set<std::filesystem::path> folders;
    for (const auto& path : paths) {
        UniqueFd file(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!file || fsync(file.get()) != 0) {
            error = path + ": " + std::strerror(errno);
            return false;
        }
        folders.insert(std::filesystem::path(path).parent_path());
    }
    for (const auto& folder : folders) SyncFolder(folder);
    return true;
}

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
    if (!expected.exact) md5.emplace();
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
        }
        offset += n;
    }
    if (offset != length) return fmt::format("length {} instead of {}", offset, length);
    if (expected.exact) return std::nullopt;
    std::string md5Hex = md5->FinishHex();
    if (md5Hex != expected.md5) return fmt::format("md5 {} instead of {}", md5Hex, expected.md5);
    return std::nullopt;
}

}  // namespace update_internal

namespace {

// A write the disk refused: no retry helps until the user makes room or
// mends the folder.
enum class DiskProblem { None, NoSpace, NotWritable };

DiskProblem DiskProblemIn(const std::string& reason) {
    for (int code : {ENOSPC, EDQUOT}) {
        if (reason.find(std::strerror(code)) != std::string::npos) return DiskProblem::NoSpace;
    }
    for (int code : {EACCES, EROFS, EPERM}) {
        if (reason.find(std::strerror(code)) != std::string::npos) return DiskProblem::NotWritable;
    }
    return DiskProblem::None;
}

std::string DiskMessage(DiskProblem problem, std::int64_t bytesNeeded, const std::string& folder) {
    if (problem == DiskProblem::NoSpace) {
        return fmt::format("存储空间不足，还需要{:.2f}M，请清理后重试（{}）", double(bytesNeeded) / 1048576.0, folder);
    }
    return fmt::format("数据目录无法写入，请检查权限后重试（{}）", folder);
}

// Bytes free for this user in the file system the folder is on (or would be
// made on: the nearest folder above it that exists); -1 when unknown.
std::int64_t FreeBytes(std::filesystem::path folder) {
    struct statvfs info {};
    while (statvfs(folder.c_str(), &info) != 0) {
        if (errno != ENOENT || !folder.has_parent_path() || folder.parent_path() == folder) return -1;
        folder = folder.parent_path();
    }
    return std::int64_t(info.f_bavail) * std::int64_t(info.f_frsize);
}

// How often the bar follows the bytes, in seconds.
constexpr float kProgressInterval = 0.25f;

// Bytes per second over the last few seconds of (time, bytes) samples.
class ProgressRate {
public:
    double Add(float now, std::int64_t bytes) {
        samples_.push_back({now, bytes});
        while (samples_.size() > 2 && now - samples_.front().first > kWindowSeconds) samples_.pop_front();
        const auto& [then, before] = samples_.front();
        if (now - then < 0.5f) return 0;  // too short to tell
        return double(bytes - before) / double(now - then);
    }

private:
    static constexpr float kWindowSeconds = 3;
    std::deque<std::pair<float, std::int64_t>> samples_;
};

// [SECTION] one file

// One planned file on its way into place.
struct FileTask {
    enum class Stage { Pending, Checking, Fetching, Verifying, Done };

    std::string path;     // relative, as planned
    std::size_t index;    // in the plan
    std::int64_t length;  // as planned: the progress counts it
    std::string target;   // in the persistent folder
    std::string part;     // the temporary name beside it
    Expected expected;
    bool heldBack = false;

    // The main thread's.
    Stage stage = Stage::Pending;
    bool counted = false;  // in bytesDone_
    int attempts = 0;
    float retryAt = 0;
    std::shared_ptr<engine::WebRequest> request;
    // Of the last answer: what the I/O thread counted and hashed, and the
    // validator a later try resumes the temporary file with.
    std::size_t host = 0;  // of the resource hosts, tried in turn
    std::optional<std::string> arrivedMd5;
    std::int64_t arrivedLength = -1;
    std::string validator;
    bool resumed = false;  // the last request continued the temporary file

    // A worker's job: `failure` is written before `jobDone` (release).
    std::atomic<bool> jobDone{false};
    std::optional<std::string> failure;
};
using Task = std::shared_ptr<FileTask>;

// Requests queued ahead on the lanes: enough that the wire does not wait for
// the next frame, whatever the files' sizes. They hold no body in memory.
constexpr std::size_t kWindowFiles = 256;
constexpr std::int64_t kWindowBytes = std::int64_t(64) << 20;
constexpr std::size_t kMaxChecks = 64;
constexpr std::size_t kProbeAhead = 1024;
// The files share one lane that runs several at once (one connection each
// over HTTP/1.1, one connection for all where HTTP/2 multiplexes), started in
// plan order; the held-back files have a lane of their own, one at a time.
constexpr std::uint32_t kFileLane = 0x55504400;
// Large files (at least kLargeFileBytes) have a lane of their own, one at a
// time: one connection already fills the link with a large body, while
// several large bodies at once only compete for the disk, the I/O thread and
// the cores that hash them (measured: 0.95 × curl on two cores with one,
// 0.52 × with two; docs/bench-update.md). Small files go on beside them.
constexpr std::uint32_t kLargeFileLane = 0x55504402;
constexpr std::uint32_t kLargeFileConnections = 1;
constexpr std::int64_t kLargeFileBytes = std::int64_t(1) << 20;
// Requests in flight once the server has answered over HTTP/2: streams of
// one connection, so a round trip carries many files instead of one each.
constexpr std::size_t kHttp2Streams = 32;
// Small bodies are hashed by the I/O thread as they arrive (no second read);
// large ones by the workers, several at once, so that hashing never holds up
// the one thread that moves every byte.
constexpr std::int64_t kHashOnArrivalBytes = kLargeFileBytes;
constexpr std::uint32_t kHeldBackLane = 0x55504401;
// Kept on a temporary file, so that a later try or a later start (after a
// kill too) can resume it: the address its bytes came from, and the
// validator (ETag or Last-Modified) of the answer that began it, where one
// is known. Where the file system keeps no such attributes, bodies start over.
constexpr const char* kSourceAttribute = "user.hotstart.source";
constexpr const char* kValidatorAttribute = "user.hotstart.validator";

std::string ReadAttribute(const std::string& part, const char* name) {
    char value[4096];
    ssize_t n = getxattr(part.c_str(), name, value, sizeof value);
    return n > 0 ? std::string(value, std::size_t(n)) : std::string();
}

void WriteAttribute(const std::string& part, const char* name, const std::string& value) {
    if (value.empty()) {
        removexattr(part.c_str(), name);
    } else {
        setxattr(part.c_str(), name, value.data(), value.size(), 0);
    }
}

void WriteValidator(const std::string& part, const std::string& validator) {
    WriteAttribute(part, kValidatorAttribute, validator);
}

// Whether the temporary file holds the start of `source`'s body, to be
// continued; otherwise it becomes the file of `source`, empty.
bool ContinuesFrom(const std::string& part, const std::string& source) {
    struct stat info {};
    if (lstat(part.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0 &&
        ReadAttribute(part, kSourceAttribute) == source) {
        return true;
    }
    UniqueFd file(open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (file) {
        WriteAttribute(part, kValidatorAttribute, {});
        WriteAttribute(part, kSourceAttribute, source);
    }
    return false;
}

thread_local std::vector<char> tWorkerBuffer;

// Worker: is the copy in place the one expected?
void CheckInPlace(const Task& task) {
    UniqueFd file(open(task->target.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file) {
        task->failure = std::string("not in place");
    } else {
        task->failure = CheckFile(file.get(), task->expected, tWorkerBuffer);
    }
    task->jobDone.store(true, std::memory_order_release);
}

// Worker: the body file is checked and renamed into place, or removed. A
// held-back file stays under its temporary name, flushed, until the commit;
// the others start their way to disk and are flushed together later.
void VerifyDownload(const Task& task) {
    std::optional<std::string> failure;
    {
        UniqueFd file(open(task->part.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!file) {
            failure = std::string("cannot read the download: ") + std::strerror(errno);
        } else if (task->arrivedMd5 && !task->expected.exact && !task->expected.unusable) {
            // Hashed by the I/O thread as it arrived: nothing to read again.
            if (task->arrivedLength != task->expected.length) {
                failure = fmt::format("length {} instead of {}", task->arrivedLength, task->expected.length);
            } else if (*task->arrivedMd5 != task->expected.md5) {
                failure = fmt::format("md5 {} instead of {}", *task->arrivedMd5, task->expected.md5);
            }
        } else {
            failure = CheckFile(file.get(), task->expected, tWorkerBuffer);
        }
        if (!failure && task->heldBack && fdatasync(file.get()) != 0) {
            failure = std::string("write failed: ") + std::strerror(errno);
        } else if (!failure) {
            // Only started here; the flush before the held-back files waits for it.
            sync_file_range(file.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
        }
    }
    std::string error;
    if (!failure && !task->heldBack && !ReplaceWith(task->part, task->target, error)) failure = "write failed: " + error;
    if (failure) {
        // A resumed body that does not check out starts over next time.
        unlink(task->part.c_str());
    }
    task->failure = std::move(failure);
    task->jobDone.store(true, std::memory_order_release);
}

// [SECTION] the batch

// The planned files, fetched through a window of requests queued on the lanes.
class DownloadBatch {
public:
    // The address of a file on one of the resource hosts (0: the first).
    using Address = std::function<std::string(const std::string& path, std::size_t host)>;

    DownloadBatch(std::vector<Task> tasks, WorkerPool& workers, Address address, std::size_t hosts,
                  std::string dataFolder, std::size_t connections)
        : tasks_(std::move(tasks)), workers_(workers), address_(std::move(address)),
          dataFolder_(std::move(dataFolder)), connections_(std::max<std::size_t>(connections, 1)),
          hosts_(std::max<std::size_t>(hosts, 1)) {
        for (const Task& task : tasks_) openFiles_ += !task->heldBack;
    }

    // One pass of the main thread: takes in what ended, starts what the
    // window allows.
    void Step(float now) {
        for (std::size_t i = 0; i < active_.size();) {
            const Task& task = active_[i];
            if (Advance(task, now)) {
                ++i;
                continue;
            }
            if (task->stage == FileTask::Stage::Done && !task->counted) {
                task->counted = true;
                bytesDone_ += task->length;
            }
            active_[i] = std::move(active_.back());
            active_.pop_back();
        }
        if (!failure_) StartMore(now);
    }

    // The bytes of the plan on disk so far: the files in place and what has
    // arrived of those on their way (never more than a file's length).
    std::int64_t BytesArrived() const {
        std::int64_t bytes = bytesDone_;
        for (const Task& task : active_) {
            if (task->stage == FileTask::Stage::Verifying) {
                bytes += task->length;
            } else if (task->stage == FileTask::Stage::Fetching && task->request) {
                bytes += std::min<std::int64_t>(std::int64_t(task->request->receivedBytes()), task->length);
            }
        }
        return bytes;
    }

    // All files in place, or stopped with nothing left in flight.
    bool finished() const {
        if (failure_) return active_.empty();
        return next_ == tasks_.size() && active_.empty() && retries_.empty();
    }
    // The file that stopped the batch and why, once it has stopped.
    const std::optional<std::string>& failure() const { return failure_; }
    // Whether it stopped because the disk would not take a file.
    DiskProblem diskProblem() const { return diskProblem_; }
    // Files renamed into place, and those found in place: perhaps still only
    // in memory after an earlier, interrupted run. Both are flushed before
    // the held-back files.
    std::vector<std::string> ToFlush() const {
        std::vector<std::string> out;
        for (const auto& list : {&stored_, &inPlace_}) {
            for (const Task& task : *list) out.push_back(task->target);
        }
        return out;
    }
    // The held-back files checked under their temporary names, in order.
    const std::vector<Task>& toCommit() const { return toCommit_; }
    // When the last request was seen to end (the pass's `now`).
    float lastArrival() const { return lastArrival_; }

private:
    // False once the task has left the active set (done, or waiting for a retry).
    bool Advance(const Task& task, float now) {
        switch (task->stage) {
            case FileTask::Stage::Checking:
                if (!task->jobDone.load(std::memory_order_acquire)) return true;
                --checking_;
                if (!task->failure) {
                    task->stage = FileTask::Stage::Done;
                    if (!task->heldBack) {
                        inPlace_.push_back(task);
                        --openFiles_;
                    }
                    return false;
                }
                // Not the expected copy: fetched in its turn.
                task->stage = FileTask::Stage::Pending;
                return false;
            case FileTask::Stage::Fetching: {
                if (failure_) {
                    // Stopping: what is still in flight is dropped.
                    task->request->Dispose();
                    task->request.reset();
                    unlink(task->part.c_str());
                    Leave(task);
                    task->stage = FileTask::Stage::Pending;
                    return false;
                }
                if (!task->request->isDone()) return true;
                lastArrival_ = now;
                // One HTTP/2 connection carries many streams at no extra cost.
                if (task->request->httpVersion() >= 20) multiplexed_ = true;
                auto error = task->request->error();
                KeepForResume(task, error.has_value());
                task->request->Dispose();
                task->request.reset();
                Leave(task);
                if (error) {
                    Failed(task, *error, now);
                    return false;
                }
                task->stage = FileTask::Stage::Verifying;
                task->jobDone.store(false, std::memory_order_relaxed);
                workers_.Post([task] { VerifyDownload(task); });
                return true;
            }
            case FileTask::Stage::Verifying:
                if (!task->jobDone.load(std::memory_order_acquire)) return true;
                if (task->failure) {
                    Failed(task, *task->failure, now);
                } else {
                    task->stage = FileTask::Stage::Done;
                    (task->heldBack ? toCommit_ : stored_).push_back(task);
                    if (!task->heldBack) --openFiles_;
                }
                return false;
            case FileTask::Stage::Pending:
            case FileTask::Stage::Done:
                return false;
        }
        return false;
    }

    void Failed(const Task& task, const std::string& reason, float now) {
        if (task->host + 1 < hosts_ && DiskProblemIn(reason) == DiskProblem::None) {
            // The next host first: only when every host failed is it a try.
            D::LogError(fmt::format("download of {} from resource host {} failed, trying host {}: {}", task->path,
                                    task->host + 1, task->host + 2, reason));
            ++task->host;
            task->validator.clear();
            unlink(task->part.c_str());
            task->stage = FileTask::Stage::Pending;
            task->retryAt = now;
            retries_.push_back(task);
            return;
        }
        task->host = 0;
        ++task->attempts;
        D::LogError(fmt::format("download of {} failed (attempt {}): {}", task->path, task->attempts, reason));
        task->stage = FileTask::Stage::Pending;
        if (DiskProblemIn(reason) != DiskProblem::None) {
            // Trying again will not make room: stop at once.
            StopForDisk(task, reason);
            return;
        }
        if (task->attempts >= UpdateMgr::kDownloadAttempts) {
            if (!failure_) failure_ = fmt::format("{} could not be downloaded ({})", task->path, reason);
            return;
        }
        task->retryAt = now + UpdateMgr::kFirstBackoffSeconds * float(1 << (task->attempts - 1));
        retries_.push_back(task);
    }

    void StopForDisk(const Task& task, const std::string& reason) {
        if (failure_) return;
        D::LogError(fmt::format("{} cannot be stored: {}", task->path, reason));
        failure_ = fmt::format("{} could not be stored ({})", task->path, reason);
        // A folder that cannot be made is the data folder's problem too.
        DiskProblem problem = DiskProblemIn(reason);
        diskProblem_ = problem == DiskProblem::None ? DiskProblem::NotWritable : problem;
    }

    void Leave(const Task& task) {
        --fetching_;
        fetchingBytes_ -= task->length;
    }

    // After an answer: what arrived is kept for the check, and a body cut
    // short by the link (a stall, a dropped connection) stays on disk, with
    // its validator where the server gave one, so that the next try asks only
    // for the rest; so does the part an error status left alone. A body that
    // was too long or could not be taken in starts over.
    static void KeepForResume(const Task& task, bool failed) {
        const auto& request = *task->request;
        task->arrivedMd5 = request.md5();
        task->arrivedLength = std::int64_t(request.bodyLength());
        if (!failed) return;
        using Result = engine::WebRequest::Result;
        struct stat info {};
        const bool partial = lstat(task->part.c_str(), &info) == 0 && info.st_size > 0;
        // The answer to a resumed request leaves the part as it was; to a
        // fresh one, the part holds the error page.
        if (partial && request.result() == Result::ProtocolError && task->resumed) return;
        if (partial && request.result() == Result::ConnectionError) {
            if (auto validator = request.etag() ? request.etag() : request.lastModified()) {
                WriteValidator(task->part, *validator);
            }
            return;
        }
        unlink(task->part.c_str());
    }

    static std::uint32_t LaneOf(const FileTask& task, std::int64_t length) {
        if (task.heldBack) return kHeldBackLane;
        return length >= kLargeFileBytes ? kLargeFileLane : kFileLane;
    }
    std::uint32_t ConcurrencyOf(std::uint32_t lane) const {
        if (lane == kHeldBackLane) return 1;
        if (multiplexed_) return std::uint32_t(kHttp2Streams);
        return lane == kLargeFileLane ? kLargeFileConnections : std::uint32_t(connections_);
    }

    bool WindowFull() const {
        return fetching_ >= kWindowFiles || (fetching_ > 0 && fetchingBytes_ >= kWindowBytes);
    }

    void StartMore(float now) {
        // Copies already there with the right length are read by the workers
        // ahead of the fetches, so the wire keeps plan order.
        while (probe_ < tasks_.size() && probe_ < next_ + kProbeAhead && checking_ < kMaxChecks) {
            const Task& task = tasks_[probe_++];
            // The folders on the way become real folders and a link at the
            // file or its temporary name goes: nothing below is followed.
            if (auto problem = NoFollow::PrepareFile(dataFolder_, BundleRootRelative(task->path), {kPartSuffix})) {
                StopForDisk(task, *problem);
                return;
            }
            struct stat info {};
            const std::int64_t length =
                task->expected.exact ? std::int64_t(task->expected.exact->size()) : task->expected.length;
            if (lstat(task->target.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
                std::int64_t(info.st_size) != length) {
                continue;
            }
            task->stage = FileTask::Stage::Checking;
            task->jobDone.store(false, std::memory_order_relaxed);
            ++checking_;
            active_.push_back(task);
            workers_.Post([task] { CheckInPlace(task); });
        }
        // Retries first, once their back-off has passed.
        for (std::size_t i = 0; i < retries_.size() && !WindowFull();) {
            if (retries_[i]->retryAt > now) {
                ++i;
                continue;
            }
            Task task = std::move(retries_[i]);
            retries_.erase(retries_.begin() + std::ptrdiff_t(i));
            Fetch(task);
        }
        while (next_ < probe_ && !WindowFull()) {
            const Task& task = tasks_[next_];
            if (task->stage == FileTask::Stage::Checking) break;  // in order: wait for its check
            // The held-back files go on the wire once every other file is in
            // place: with several lanes, queued last is not fetched last.
            if (task->heldBack && openFiles_ > 0) break;
            ++next_;
            if (task->stage == FileTask::Stage::Pending) Fetch(task);
        }
    }

    void Fetch(const Task& task) {
        task->stage = FileTask::Stage::Fetching;
        // The body can never pass what the manifest says it is; the time
        // stamp is taken when the transfer starts, not when it was queued.
        const std::int64_t expectedLength =
            task->expected.exact ? std::int64_t(task->expected.exact->size()) : task->expected.length;
        // A temporary file an earlier try (or start) left with bytes of this
        // same address is continued; the whole file's digest is checked all
        // the same, and a body that fails it starts over the next time.
        const std::string address = address_(task->path, task->host);
        const bool resume = ContinuesFrom(task->part, address);
        task->resumed = resume;
        task->validator = resume ? ReadAttribute(task->part, kValidatorAttribute) : std::string();
        task->request = engine::WebRequest::Get(
            address,
            {.bodyFile = task->part,
             .lane = LaneOf(*task, expectedLength),
             .maxBytes = std::uint64_t(std::max<std::int64_t>(expectedLength, 1)),
             .queryAtStart = [] { return std::to_string(UpdateMgr::GetTimeStamp()); },
             .laneConcurrency = ConcurrencyOf(LaneOf(*task, expectedLength)),
             .resume = resume,
             .ifRange = task->validator,
             .md5 = !task->expected.exact && expectedLength <= kHashOnArrivalBytes});
        ++fetching_;
        fetchingBytes_ += task->length;
        active_.push_back(task);
    }

    std::vector<Task> tasks_;
    std::size_t probe_ = 0;  // tasks_ before it have been looked for in place
    std::size_t next_ = 0;   // tasks_ before it have been started once (or were in place)
    WorkerPool& workers_;
    Address address_;
    std::vector<Task> active_;   // checking, fetching or verifying
    std::vector<Task> retries_;  // waiting for their back-off, in failure order
    std::size_t fetching_ = 0;
    std::int64_t fetchingBytes_ = 0;
    std::size_t checking_ = 0;
    std::optional<std::string> failure_;
    float lastArrival_ = 0;
    std::vector<Task> stored_, inPlace_, toCommit_;
    std::string dataFolder_;
    DiskProblem diskProblem_ = DiskProblem::None;
    std::size_t connections_;
    bool multiplexed_ = false;  // the server answered over HTTP/2
    std::size_t hosts_;
    std::size_t openFiles_ = 0;  // files other than the held-back ones not yet in place
    std::int64_t bytesDone_ = 0;
};

// [SECTION] the commit

// The order the held-back files take their names in: the version file last,
// the manifest just before it, any other held-back file first, each group in
// plan order. The version file is what says a version is there.
std::vector<Task> CommitOrder(std::vector<Task> heldBack, const std::string& manifest, const std::string& version) {
    auto rank = [&](const Task& task) { return task->path == version ? 2 : task->path == manifest ? 1 : 0; };
    std::sort(heldBack.begin(), heldBack.end(), [&](const Task& a, const Task& b) {
        return std::pair(rank(a), a->index) < std::pair(rank(b), b->index);
    });
    return heldBack;
}

// Worker: the downloaded files reach the disk, then the held-back ones take
// their names in order, each on disk before the next. The reason on failure;
// the held-back files not renamed are removed.
std::optional<std::string> Commit(const std::vector<std::string>& toFlush, const std::vector<Task>& heldBack) {
    std::optional<std::string> failure;
    std::string error;
    if (!FlushFiles(toFlush, error)) failure = "the downloaded files could not be flushed to disk: " + error;
    for (std::size_t i = 0; i < heldBack.size(); ++i) {
        const Task& task = heldBack[i];
        if (!failure && !ReplaceWith(task->part, task->target, error)) {
            failure = fmt::format("{} could not be stored: {}", task->path, error);
        }
        if (failure) {
            unlink(task->part.c_str());
            continue;
        }
        SyncFolder(std::filesystem::path(task->target).parent_path());
        if (i + 1 < heldBack.size()) KillPoint("between-held-back");
    }
    return failure;
}

}  // namespace

// Connections to the resource server over HTTP/1.1, one file in flight on
// each. Over a link of 50 ms a file costs a round trip per connection, so the
// count sets the pace for small files; game update layers keep 10 to 32
// transfers in flight, and ten is as fast as curl with eight
// (docs/bench-update.md) while staying polite to a server.
std::size_t DownloadConnections() {
    constexpr std::size_t kDefault = 10;
    auto setting = AOTConst::Setting("downloadConnections");
    if (!setting) return kDefault;
    auto count = ParseInt32(*setting);
    if (!count || *count < 1 || *count > 64) {
        D::LogError("setting downloadConnections is not a number from 1 to 64: " + ForLog(*setting));
        return kDefault;
    }
    return std::size_t(*count);
}

Expected UpdateMgr::ExpectedFor(const std::string& path) const {
    Expected expected;
    if (path == diffName) {
        expected.exact = remoteManifestText_;
        return expected;
    }
    const auto item = remoteDiffItemDic.Find(path);
    if (!item) {
        expected.unusable = "not in the remote manifest";
        return expected;
    }
    expected.length = item->lenth;
    if (!item->md5) {
        expected.unusable = "the remote manifest gives no md5";
        return expected;
    }
    expected.md5 = *item->md5;
    for (auto& c : expected.md5) c = char(std::tolower(static_cast<unsigned char>(c)));
    return expected;
}

bool UpdateMgr::IsAlreadyInPlace(const std::string& path) const {
    auto target = PathGuard::Confine(AssetBundleUtility::GetPersistentDataPath(), path, "DownLoadUpdateDiff");
    if (!target) return false;
    UniqueFd file(open(target->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    std::vector<char> buffer;
    return file && !CheckFile(file.get(), ExpectedFor(path), buffer);
}

// [SECTION] the routine

void UpdateMgr::BeginDownload() { StartCoroutine(DownLoadUpdateDiff()); }

engine::Routine UpdateMgr::DownLoadUpdateDiff() {
    std::int64_t maxLenth = 0;
    for (const auto& entry : needUpdateDiffItemDic) maxLenth += entry.value;
    std::int64_t curLenth = 0;
    auto* window = UIUpdate::Instance();
    window->SetProgress(UIUpdate::ProgressLoadingType::Size, UIUpdate::desUpdate, curLenth, maxLenth, false);

    const std::string data = engine::Application::persistentDataPath();
    const std::string root = AssetBundleUtility::GetPersistentDataPath();
    std::vector<Task> first, lastCopy;
    std::int64_t bytesToWrite = 0;
    for (const auto& entry : needUpdateDiffItemDic) {
        auto target = PathGuard::Confine(root, entry.key, "DownLoadUpdateDiff");
        if (!target) {
            // Refused and logged; nothing outside the folder is written.
            curLenth += entry.value;
            continue;
        }
        auto task = std::make_shared<FileTask>();
        task->path = entry.key;
        task->index = first.size() + lastCopy.size();
        task->length = entry.value;
        task->target = target->string();
        task->part = task->target + kPartSuffix;
        task->expected = ExpectedFor(entry.key);
        task->heldBack = entry.key.find(diffName) != std::string::npos ||
                         entry.key.find(resVersionName) != std::string::npos;
        struct stat info {};
        if (lstat(task->target.c_str(), &info) != 0 || std::int64_t(info.st_size) != entry.value) {
            bytesToWrite += std::max<std::int64_t>(entry.value, 0);
        }
        (task->heldBack ? lastCopy : first).push_back(std::move(task));
    }

    auto stop = [this, window](const std::string& logLine) {
        D::LogError("the update stops: " + logLine);
        window->ShowRetry(kNetworkRetryMessage, [this] { BeginDownload(); });
    };
    auto stopForDisk = [this, window, root](DiskProblem problem, std::int64_t bytesNeeded, const std::string& logLine) {
        D::LogError("the update stops: " + logLine);
        window->ShowRetry(DiskMessage(problem, bytesNeeded, root), [this] { BeginDownload(); });
    };

    // Room for every file not yet in place, its temporary copy included,
    // with a margin for the file system's own blocks.
    const std::int64_t needed = bytesToWrite + bytesToWrite / 50 + (std::int64_t(4) << 20);
    if (const std::int64_t free = FreeBytes(root); bytesToWrite > 0 && free >= 0 && free < needed) {
        stopForDisk(DiskProblem::NoSpace, needed - free,
                    fmt::format("{} bytes free in {}, {} needed", free, root, needed));
        co_return;
    }

    // From the first rename on, the folder holds files of two versions: the
    // journal names them, on disk before the first of them changes, so that
    // any later start knows the stored manifest does not tell all.
    if (!first.empty() || !lastCopy.empty() || journal_) {
        Journal journal;
        journal.update = remoteVersion;
        std::set<std::string> listed;
        if (journal_) {
            for (const auto& file : journal_->files) {
                if (listed.insert(file).second) journal.files.push_back(file);
            }
        }
        for (const auto* list : {&first, &lastCopy}) {
            for (const Task& task : *list) {
                if (listed.insert(task->path).second) journal.files.push_back(task->path);
            }
        }
        if (auto failure = WriteJournal(journal)) {
            DiskProblem problem = DiskProblemIn(*failure);
            stopForDisk(problem == DiskProblem::None ? DiskProblem::NotWritable : problem, needed,
                        "the update journal could not be written: " + *failure);
            co_return;
        }
        journal_ = std::make_shared<Journal>(std::move(journal));
    }

    // Shared with the jobs in flight; they finish before the routine's frame
    // is gone (the pool waits for running jobs and drops the rest).
    WorkerPool workers(WorkerPool::ThreadsFor(3));
    std::vector<std::string> hosts = {curChannelWebUrl};
    for (const auto& host : resourceHosts_) {
        if (std::find(hosts.begin(), hosts.end(), host) == hosts.end()) hosts.push_back(host);
    }
    auto address = [this, hosts](const std::string& path, std::size_t host) {
        return JoinUrl({hosts[host], std::to_string(remoteVersion), EscapeUrlPath(path)});
    };

    // The held-back files come last on the lane; they replace their earlier
    // copies only once every other file is in place and on disk.
    first.insert(first.end(), lastCopy.begin(), lastCopy.end());
    DownloadBatch files(std::move(first), workers, address, hosts.size(), data, DownloadConnections());
    const float downloadStart = engine::Time::realtimeSinceStartup();
    // The bar follows the bytes as they arrive, a few times a second; the
    // speed is that of the last few seconds.
    const std::int64_t refused = curLenth;
    ProgressRate rate;
    float shownAt = -1;
    for (;;) {
        const float now = engine::Time::realtimeSinceStartup();
        files.Step(now);
        const bool finished = files.finished();
        if (finished || shownAt < 0 || now - shownAt >= kProgressInterval) {
            shownAt = now;
            curLenth = refused + files.BytesArrived();
            window->SetProgress(UIUpdate::ProgressLoadingType::Size, UIUpdate::desUpdate, curLenth, maxLenth, false);
            if (double speed = rate.Add(now, curLenth); speed > 0 && !finished) {
                window->SetSpeed(speed, double(maxLenth - curLenth) / speed);
            }
        }
        if (finished) break;
        co_yield nullptr;
    }
    if (files.failure()) {
        for (const Task& task : files.toCommit()) unlink(task->part.c_str());
        if (files.diskProblem() != DiskProblem::None) {
            stopForDisk(files.diskProblem(), std::max<std::int64_t>(maxLenth - curLenth, 0) + (std::int64_t(4) << 20),
                        *files.failure());
        } else {
            stop(*files.failure());
        }
        co_return;
    }

    // A file lost to a power cut before the flush fails its digest at the next
    // start and is fetched again; the version advances only over files on disk.
    struct CommitState {
        std::atomic<bool> done{false};
        std::optional<std::string> failure;
    };
    auto commit = std::make_shared<CommitState>();
    std::vector<std::string> toFlush = files.ToFlush();
    const std::size_t storedFiles = toFlush.size() + files.toCommit().size();
    workers.Post([commit, toFlush = std::move(toFlush),
                  heldBack = CommitOrder(files.toCommit(), diffName, resVersionName)] {
        commit->failure = Commit(toFlush, heldBack);
        commit->done.store(true, std::memory_order_release);
    });
    while (!commit->done.load(std::memory_order_acquire)) co_yield nullptr;
    if (commit->failure) {
        if (DiskProblem problem = DiskProblemIn(*commit->failure); problem != DiskProblem::None) {
            stopForDisk(problem, std::int64_t(4) << 20, *commit->failure);
        } else {
            stop(*commit->failure);
        }
        co_return;
    }
    // The version is stored: what the journal names beyond the new manifest
    // is left over from an earlier, unfinished update.
    FinishJournal(remoteDiffItemDic);
    const float stored = engine::Time::realtimeSinceStartup();
    engine::Debug::Log(fmt::format("update stored: {} files on disk and the version committed {:.0f} ms after the "
                                   "first request, {:.0f} ms after the last answer",
                                   storedFiles, (stored - downloadStart) * 1000,
                                   (stored - std::max(files.lastArrival(), downloadStart)) * 1000));
    engine::Routine entry = LoadDllAssets([this] { StartGame(); });
    co_yield entry;
}

}  // namespace hotstart
