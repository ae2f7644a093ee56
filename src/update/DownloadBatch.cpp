// The batch: every planned file through a window of requests, its retries
// and resource hosts, with the checks and moves on worker threads.
//
// How the bytes flow, so that the wire never waits for a frame:
//   main thread  keeps a window of requests queued on the files' lanes of the
//                engine's requests (downloadConnections at once over HTTP/1.1,
//                downloadStreams over HTTP/2, started in plan order, a retry
//                ahead of the queued ones; the held-back files, last in the
//                plan, on a lane of their own beside the last of the others:
//                the commit stores them last, so their fetch need not wait),
//                collects what ended (once a frame, and between frames as
//                soon as a request or a job ends), and hands each finished
//                body to the workers
//   web requests write each body to its part as it arrives, hashing it, and
//                start the next request of a lane the moment one ends
//   workers      check copies already there (in place or staged) and verify
//                each body, moving it into staging
//
// A failed file (transport error, stall, error status, wrong length or
// digest) is tried on the next resource host, if the version check named
// more, then UpdateMgr::kDownloadAttempts times in all with a doubling
// back-off while the files after it go on; a body cut short is continued
// from its bytes on disk. Then the batch stops, once the files in flight have
// ended (their parts kept for a resume), with the failure. A disk that
// refuses a write stops it at once.
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>

#include "hotstart/diagnostics/D.h"
#include "hotstart/engine/web_request.h"
#include "update/UpdateMgr.h"
#include "update/download_internal.h"
#include "util/WorkerPool.h"

namespace hotstart::update_internal {

namespace {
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
// several large bodies at once only compete for the disk, the transport's
// thread and the cores that hash them (measured: 0.95 × curl on two cores
// with one, 0.52 × with two; docs/bench-update.md). Small files go on beside
// them.
constexpr std::uint32_t kLargeFileLane = 0x55504402;
constexpr std::uint32_t kLargeFileConnections = 1;
constexpr std::int64_t kLargeFileBytes = std::int64_t(1) << 20;
// Small bodies are hashed on the transport's thread as they arrive (no
// second read); large ones by the workers, several at once, so that hashing
// never holds up the one thread that moves every byte.
constexpr std::int64_t kHashOnArrivalBytes = kLargeFileBytes;
constexpr std::uint32_t kHeldBackLane = 0x55504401;
}  // namespace

DownloadBatch::DownloadBatch(std::vector<Task> tasks, WorkerPool& workers, Address address, std::size_t hosts,
                             std::string dataFolder, std::size_t connections, std::size_t streams,
                             bool multiplexed)
    : tasks_(std::move(tasks)), workers_(workers), address_(std::move(address)),
      dataFolder_(std::move(dataFolder)), connections_(std::max<std::size_t>(connections, 1)),
      streams_(std::max<std::size_t>(streams, 1)), multiplexed_(multiplexed),
      hosts_(std::max<std::size_t>(hosts, 1)) {
    for (const Task& task : tasks_) {
        bytesPlanned_ += task->length;
    }
    // Two hosts that each take the longest a request may before it fails;
    // whatever the answer names, the retry panel comes in bounded time.
    const auto limits = engine::WebRequest::DefaultLimits();
    hostBudgetSeconds_ = float(2 * (limits.connectTimeoutSeconds + limits.stallSeconds));
}

void DownloadBatch::Step(float now) {
    now_ = now;
    for (std::size_t i = 0; i < active_.size();) {
        const Task& task = active_[i];
        if (Advance(task, now)) {
            ++i;
            continue;
        }
        if (task->stage == FileTask::Stage::Done && !task->counted) {
            task->counted = true;
            bytesDone_ += task->length;
            done_.push_back(task);
        }
        active_[i] = std::move(active_.back());
        active_.pop_back();
    }
    if (!failure_ && !paused_) StartMore(now);
}

std::int64_t DownloadBatch::BytesArrived() const {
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

void DownloadBatch::SetPaused(bool paused) {
    if (paused == paused_) return;
    paused_ = paused;
    if (!paused) return;
    for (std::size_t i = 0; i < active_.size();) {
        const Task& task = active_[i];
        if (task->stage != FileTask::Stage::Fetching || task->request->isDone()) {
            ++i;
            continue;
        }
        task->request->Dispose();
        task->request.reset();
        KeepStoppedPart(*task);
        Leave(task);
        task->stage = FileTask::Stage::Pending;
        task->retryAt = 0;
        retries_.insert(retries_.begin(), task);
        active_[i] = std::move(active_.back());
        active_.pop_back();
    }
}

void DownloadBatch::Cancel() {
    if (failure_) return;
    cancelled_ = true;
    failure_ = "cancelled";
}

bool DownloadBatch::finished() const {
    if (failure_) return active_.empty();
    return next_ == tasks_.size() && active_.empty() && retries_.empty();
}

bool DownloadBatch::SomethingEnded() const {
    return std::any_of(active_.begin(), active_.end(), [](const Task& task) {
        if (task->stage == FileTask::Stage::Fetching) return task->request && task->request->isDone();
        return task->jobDone.load(std::memory_order_acquire);
    });
}

// False once the task has left the active set (done, or waiting for a retry).
bool DownloadBatch::Advance(const Task& task, float now) {
    switch (task->stage) {
        case FileTask::Stage::Checking:
            if (!task->jobDone.load(std::memory_order_acquire)) return true;
            --checking_;
            if (task->copy != FileTask::Copy::None) {
                task->stage = FileTask::Stage::Done;
                return false;
            }
            // No right copy: fetched in its turn.
            task->stage = FileTask::Stage::Pending;
            return false;
        case FileTask::Stage::Fetching: {
            if (failure_ && !task->request->isDone()) {
                // Stopping: what is in flight is dropped, what arrived of it
                // kept for a resume.
                task->request->Dispose();
                task->request.reset();
                KeepStoppedPart(*task);
                Leave(task);
                task->stage = FileTask::Stage::Pending;
                return false;
            }
            if (!task->request->isDone()) return true;
            lastArrival_ = now;
            // One HTTP/2 connection carries many streams at no extra cost.
            if (task->request->httpVersion() >= 20) multiplexed_ = true;
            auto error = task->request->error();
            KeepForResume(*task, error.has_value());
            task->request->Dispose();
            task->request.reset();
            Leave(task);
            if (error) {
                Failed(task, *error, now);
                return false;
            }
            task->stage = FileTask::Stage::Verifying;
            task->jobDone.store(false, std::memory_order_relaxed);
            if (task->source == FileTask::Source::Patch) {
                workers_.Post([task] { ApplyPatch(task); });
            } else {
                workers_.Post([task] { VerifyDownload(task); });
            }
            return true;
        }
        case FileTask::Stage::Verifying:
            if (!task->jobDone.load(std::memory_order_acquire)) return true;
            if (task->failure) {
                Failed(task, *task->failure, now);
            } else {
                task->stage = FileTask::Stage::Done;
            }
            return false;
        case FileTask::Stage::Pending:
        case FileTask::Stage::Done:
            return false;
    }
    return false;
}

void DownloadBatch::Failed(const Task& task, const std::string& reason, float now) {
    if (task->source != FileTask::Source::Whole && DiskProblemIn(reason) == DiskProblem::None) {
        // A patch or a local copy that failed: the whole file, in the same try.
        const std::int64_t before = task->length;
        FallBackToWhole(*task, reason);
        bytesPlanned_ += task->length - before;
        task->stage = FileTask::Stage::Pending;
        task->retryAt = now;
        retries_.insert(retries_.begin(), task);
        return;
    }
    const bool inBudget = now - task->tryStartedAt <= hostBudgetSeconds_;
    if (task->host + 1 < hosts_ && inBudget && DiskProblemIn(reason) == DiskProblem::None) {
        // The next host first: only when every host failed is it a try.
        D::LogError(fmt::format("download of {} from resource host {} failed, trying host {}: {}", ForLog(task->path),
                                task->host + 1, task->host + 2, reason));
        ++task->host;
        task->stage = FileTask::Stage::Pending;
        task->retryAt = now;
        retries_.insert(retries_.begin(), task);
        return;
    }
    task->host = 0;
    ++task->attempts;
    D::LogError(fmt::format("download of {} failed (attempt {}): {}", ForLog(task->path), task->attempts, reason));
    task->stage = FileTask::Stage::Pending;
    if (DiskProblemIn(reason) != DiskProblem::None) {
        // Trying again will not make room: stop at once.
        StopForDisk(task, reason);
        return;
    }
    if (task->attempts >= UpdateMgr::kDownloadAttempts) {
        if (!failure_) {
            failure_ = fmt::format("{} could not be downloaded ({})", ForLog(task->path), reason);
            failedPath_ = task->path;
        }
        return;
    }
    task->retryAt = now + UpdateMgr::kFirstBackoffSeconds * float(1 << (task->attempts - 1));
    retries_.push_back(task);
}

void DownloadBatch::StopForDisk(const Task& task, const std::string& reason) {
    if (failure_) return;
    D::LogError(fmt::format("{} cannot be stored: {}", ForLog(task->path), reason));
    failure_ = fmt::format("{} could not be stored ({})", ForLog(task->path), reason);
    failedPath_ = task->path;
    // A folder that cannot be made is the data folder's problem too.
    DiskProblem problem = DiskProblemIn(reason);
    diskProblem_ = problem == DiskProblem::None ? DiskProblem::NotWritable : problem;
}

void DownloadBatch::Leave(const Task& task) {
    --fetching_;
    fetchingBytes_ -= task->length;
}

std::uint32_t DownloadBatch::LaneOf(const FileTask& task) const {
    if (task.heldBack) return kHeldBackLane;
    return FetchLength(task) >= kLargeFileBytes ? kLargeFileLane : kFileLane;
}

std::uint32_t DownloadBatch::ConcurrencyOf(std::uint32_t lane) const {
    // Over HTTP/2 as over HTTP/1.1: large files and the held-back ones one
    // at a time; only the small files' lane takes the streams of the
    // multiplexed connection (libcurl keeps them within what the server
    // announced).
    if (lane == kHeldBackLane) return 1;
    if (lane == kLargeFileLane) return kLargeFileConnections;
    return std::uint32_t(multiplexed_ ? streams_ : connections_);
}

bool DownloadBatch::WindowFull() const {
    return fetching_ >= kWindowFiles || (fetching_ > 0 && fetchingBytes_ >= kWindowBytes);
}

void DownloadBatch::StartMore(float now) {
    // Copies already there with the right length (in place, or staged by an
    // earlier run) are read by the workers ahead of the fetches, so the wire
    // keeps plan order.
    while (probe_ < tasks_.size() && probe_ < next_ + kProbeAhead && checking_ < kMaxChecks) {
        const Task& task = tasks_[probe_++];
        struct stat info {};
        const std::int64_t length = ExpectedLength(*task);
        auto sized = [&](const std::string& path) {
            return lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && std::int64_t(info.st_size) == length;
        };
        if (!sized(task->target) && !sized(task->staged)) continue;
        task->stage = FileTask::Stage::Checking;
        task->jobDone.store(false, std::memory_order_relaxed);
        ++checking_;
        active_.push_back(task);
        workers_.Post([task] { CheckCopies(task); });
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
        if (failure_) return;
    }
    while (next_ < probe_ && !WindowFull()) {
        const Task& task = tasks_[next_];
        if (task->stage == FileTask::Stage::Checking) break;  // in order: wait for its check
        ++next_;
        if (task->stage == FileTask::Stage::Pending) Fetch(task);
        if (failure_) return;
    }
}

void DownloadBatch::Fetch(const Task& task) {
    // A part an earlier try (or start) left with bytes of this same address
    // is continued; the whole file's digest is checked all the same, and a
    // body that fails it starts over the next time.
    const std::string address =
        address_(task->source == FileTask::Source::Patch ? task->patchName : task->path, task->host);
    if (task->host == 0) task->tryStartedAt = now_;
    std::string why;
    if (!OpenPart(*task, dataFolder_, address, why)) {
        StopForDisk(task, why);
        return;
    }
    if (task->source == FileTask::Source::LocalCopy) {
        task->stage = FileTask::Stage::Verifying;
        task->jobDone.store(false, std::memory_order_relaxed);
        active_.push_back(task);
        workers_.Post([task] { CopyLocal(task); });
        return;
    }
    task->stage = FileTask::Stage::Fetching;
    // The body can never pass what the manifest says it is; the time stamp
    // is taken when the transfer starts, not when it was queued.
    const std::int64_t expectedLength = FetchLength(*task);
    const std::uint32_t lane = LaneOf(*task);
    task->request = engine::WebRequest::Get(
        address, {.bodyFile = BodyPath(*task),
                  .lane = lane,
                  .maxBytes = std::uint64_t(std::max<std::int64_t>(expectedLength, 1)),
                  .queryAtStart = [] { return std::to_string(UpdateMgr::GetTimeStamp()); },
                  .laneConcurrency = ConcurrencyOf(lane),
                  .laneFront = task->attempts > 0 || task->host > 0,
                  .resume = task->resumed,
                  .ifRange = task->validator,
                  .md5 = !task->expected.exact && expectedLength <= kHashOnArrivalBytes,
                  // The manifest's text travels compressed where the server has a copy so.
                  .compressed = task->expected.exact != nullptr});
    ++fetching_;
    fetchingBytes_ += task->length;
    active_.push_back(task);
}

}  // namespace hotstart::update_internal
