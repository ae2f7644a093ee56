#pragma once
// The diff download's parts: one file's way into staging (DownloadFiles.cpp)
// and the batch that moves all of them (DownloadBatch.cpp). The routine that
// drives them and hands the result to the commit is DiffDownload.cpp.
//
// One planned file, by its stage (main thread):
//   Pending    not looked at yet, or to be fetched (again)
//   Checking   a worker reads a copy of the right length, in place or staged
//   Fetching   its request is on the wire, the body going to its part
//   Verifying  a worker checks the part and moves it into staging
//   Done       right in place, or verified in staging
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "update/update_internal.h"

namespace hotstart {

namespace engine {
class WebRequest;
}
class WorkerPool;

namespace update_internal {

// A write the disk refused: no retry helps until the user makes room or
// mends the folder.
enum class DiskProblem { None, NoSpace, NotWritable };
DiskProblem DiskProblemIn(const std::string& reason);

struct FileTask {
    enum class Stage { Pending, Checking, Fetching, Verifying, Done };
    enum class Copy { None, InPlace, Staged };

    std::string path;     // relative, as planned
    std::size_t index;    // in the plan
    std::int64_t length;  // the bytes to fetch as planned (the patch's, 0 for a local copy): the progress counts it
    std::string target;   // in place, in the bundle root
    std::string staged;   // where the verified body waits for the commit
    std::string part;     // where the body is written
    Expected expected;
    bool heldBack = false;
    // Its staged copy reached the disk when it was verified (a worker's).
    bool flushed = false;

    // Where the file comes from (PatchFiles.cpp): the whole file from the
    // server; a patch from the server applied to the stored copy `base`; or
    // a copy of `base`, a file stored under another name with the same
    // content. Anything but the whole file falls back to it once it fails.
    enum class Source { Whole, Patch, LocalCopy };
    Source source = Source::Whole;
    std::string base;
    std::string patchName;  // relative to the version folder
    std::int64_t patchLength = 0;
    std::string patchMd5;
    std::string patchPart;         // where the patch's body is written
    std::int64_t wholeLength = 0;  // the file's own length as planned

    // The main thread's.
    Stage stage = Stage::Pending;
    Copy copy = Copy::None;  // once Done: which copy is right
    bool counted = false;    // in the batch's bytes done
    int attempts = 0;
    float retryAt = 0;
    std::shared_ptr<engine::WebRequest> request;
    std::size_t host = 0;  // of the resource hosts, tried in turn
    float tryStartedAt = 0;  // when the try's first host was asked
    // Of the last answer: what the web request counted and hashed.
    std::optional<std::string> arrivedMd5;
    std::int64_t arrivedLength = -1;
    std::string validator;  // a resumed part's, sent as If-Range
    bool resumed = false;   // the last request continued the part
    // The part the request writes, as it was opened: a file found there
    // later with another identity was not what was hashed.
    dev_t partDevice = 0;
    ino_t partInode = 0;

    // A worker's job: `failure` and `copy` are written before `jobDone` (release).
    std::atomic<bool> jobDone{false};
    std::optional<std::string> failure;
};
using Task = std::shared_ptr<FileTask>;

// The length a copy of the task's file has (the manifest's text, or the entry's).
std::int64_t ExpectedLength(const FileTask& task);
// What the request of the task fetches, and where its body goes: the patch
// or the whole file.
std::int64_t FetchLength(const FileTask& task);
const std::string& BodyPath(const FileTask& task);

// [the file work]
// Worker: is the copy in place, or the one staged, the expected file? Sets
// `copy` (None: neither; a wrong staged copy is removed).
void CheckCopies(const Task& task);
// Main thread, before the request: makes the staging folders on the way, and
// opens the part: continued when it holds the start of `source`'s body and
// is the update's own (a regular file with one link, of this user);
// otherwise a new, empty part. False with the reason when it cannot be made.
bool OpenPart(FileTask& task, const std::string& dataFolder, const std::string& source, std::string& why);
// Worker: the part is checked (the file that was written, its length and
// digest) and moved into staging, or removed.
void VerifyDownload(const Task& task);
// Worker: the patch's body is checked (length, MD5), applied to the stored
// copy into the file's part, and the result checked and moved into staging
// as a download's is; the stored copy is only read.
void ApplyPatch(const Task& task);
// Worker: the file copied from `base` into its part, checked, and moved into
// staging.
void CopyLocal(const Task& task);
// After a failure of a patch or a local copy: the task fetches the whole
// file from now on; one log line. The patch's part is removed.
void FallBackToWhole(FileTask& task, const std::string& reason);
// Worker, after every check passed: the part `fd` is moved into staging.
std::optional<std::string> MoveIntoStaging(FileTask& task, int fd);
// Worker, last: the job's outcome for the main thread; a failed job's part
// (where it made one) is removed.
void EndJob(const Task& task, std::optional<std::string> failure, bool partMade);
// After a failed answer: a body cut short stays for the next try, with the
// answer's validator where it gave a usable one; anything else goes.
void KeepForResume(FileTask& task, bool failed);
// A request stopped before its end: its part stays for a later resume,
// unless nothing arrived.
void KeepStoppedPart(const FileTask& task);

// [the batch]
// The planned files, fetched through a window of requests queued on the lanes.
class DownloadBatch {
public:
    // The address of a file on one of the resource hosts (0: the first).
    using Address = std::function<std::string(const std::string& path, std::size_t host)>;

    DownloadBatch(std::vector<Task> tasks, WorkerPool& workers, Address address, std::size_t hosts,
                  std::string dataFolder, std::size_t connections, std::size_t streams, bool multiplexed);

    // `multiplexed`: the host is known to answer over HTTP/2 (the manifest
    // came so), and the first requests take its streams; otherwise the
    // first answer over HTTP/2 tells.

    // One pass of the main thread: takes in what ended, starts what the
    // window allows.
    void Step(float now);
    // Paused: the transfers in flight stop at once (their bodies kept) and
    // go first when the batch goes on; checks and verifications finish.
    void SetPaused(bool paused);
    // Stops the batch as a failure does, without a failed file: what is in
    // flight is dropped, what arrived of it kept.
    void Cancel();
    bool cancelled() const { return cancelled_; }
    // The bytes of the plan in hand so far: the files done and what has
    // arrived of those on their way (never more than a file's length).
    std::int64_t BytesArrived() const;
    // The bytes to fetch, as planned and as grown by fall-backs to whole files.
    std::int64_t BytesPlanned() const { return bytesPlanned_; }
    // All files done, or stopped with nothing left in flight.
    bool finished() const;
    // A request or a worker's job of the batch has ended since the last
    // Step: the next Step has something to take in. Main thread.
    bool SomethingEnded() const;
    // The file that stopped the batch and why, once it has stopped.
    const std::optional<std::string>& failure() const { return failure_; }
    // The planned path of the file that stopped it.
    const std::string& failedPath() const { return failedPath_; }
    DiskProblem diskProblem() const { return diskProblem_; }
    // Done files, in plan order of completion.
    const std::vector<Task>& done() const { return done_; }
    // When the last request was seen to end (the pass's `now`).
    float lastArrival() const { return lastArrival_; }

private:
    bool Advance(const Task& task, float now);
    void Failed(const Task& task, const std::string& reason, float now);
    void StopForDisk(const Task& task, const std::string& reason);
    void Leave(const Task& task);
    std::uint32_t LaneOf(const FileTask& task) const;
    std::uint32_t ConcurrencyOf(std::uint32_t lane) const;
    bool WindowFull() const;
    void StartMore(float now);
    void Fetch(const Task& task);

    std::vector<Task> tasks_;
    std::size_t probe_ = 0;  // tasks_ before it have been looked for in place
    std::size_t next_ = 0;   // tasks_ before it have been started once (or were done)
    WorkerPool& workers_;
    Address address_;
    std::vector<Task> active_;   // checking, fetching or verifying
    std::vector<Task> retries_;  // waiting for their back-off, in failure order
    std::size_t fetching_ = 0;
    std::int64_t fetchingBytes_ = 0;
    std::size_t checking_ = 0;
    std::optional<std::string> failure_;
    std::string failedPath_;
    bool paused_ = false;
    bool cancelled_ = false;
    float lastArrival_ = 0;
    float now_ = 0;  // of the pass under way
    std::vector<Task> done_;
    std::string dataFolder_;
    DiskProblem diskProblem_ = DiskProblem::None;
    std::size_t connections_;  // over HTTP/1.1
    std::size_t streams_;      // over HTTP/2
    bool multiplexed_ = false;  // the server answers over HTTP/2
    std::size_t hosts_;
    float hostBudgetSeconds_;  // of one try: past it, no further host is asked
    std::int64_t bytesDone_ = 0;
    std::int64_t bytesPlanned_ = 0;
};

}  // namespace update_internal

}  // namespace hotstart
