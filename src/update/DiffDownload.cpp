// The diff download: every planned file verified in staging, then the whole
// update committed in one step (UpdateTransaction.h).
//
// A file is accepted only when its length and MD5 match its entry in the
// remote manifest; the manifest itself ("diffJson.json") must equal the text
// the plan was made from, since it cannot carry its own digest. Bodies go to
// parts in the staging folder as they arrive (never past the length the
// manifest gives) and, once checked, into staging's files; nothing in place
// changes until every planned file is right in place or staged. Then the
// commit: the staged files flushed, the journal, the renames, the manifest
// and the version file last. So any stop leaves a state the next start
// completes, a start before the commit runs the stored version whole, and a
// file already in place or staged with the right digest is not fetched again.
//
// The batch of requests and its retries are DownloadBatch.cpp; one file's
// work is DownloadFiles.cpp.
//
// [SECTION] the disk and the progress
// [SECTION] the plan's files
// [SECTION] the routine
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <filesystem>

#include "assets/AssetBundleUtility.h"
#include "hotstart/config/AOTConst.h"
#include "hotstart/diagnostics/D.h"
#include "hotstart/engine/application.h"
#include "hotstart/engine/engine.h"
#include "hotstart/engine/log.h"
#include "hotstart/engine/web_request.h"
#include "hotstart/ui/UIUpdate.h"
#include "hotstart/update/UpdateControl.h"
#include "update/UpdateMgr.h"
#include "update/UpdateTransaction.h"
#include "update/download_internal.h"
#include "update/update_internal.h"
#include "util/Digest.h"
#include "util/PathGuard.h"
#include "util/UniqueFd.h"
#include "util/UrlEscape.h"
#include "util/WorkerPool.h"

namespace hotstart {

using namespace update_internal;
using AssetBundles::AssetBundleUtility;

namespace {

// [SECTION] the disk and the progress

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

// What the update still needs on the disk: each planned file that is neither
// in place nor staged with its length, whole and in blocks (its staged copy
// lies beside the one in place until the commit), less what its part holds,
// and its patch where it comes as one;
// an entry of the commit journal per file; and a small fixed margin for
// folders and the journal's temporary. As files arrive, this falls by what
// the free space falls by, so every try asks for the same room.
std::int64_t BytesNeeded(const std::vector<Task>& tasks) {
    constexpr std::int64_t kBlock = 4096;
    constexpr std::int64_t kJournalEntryBytes = 160;
    constexpr std::int64_t kMargin = std::int64_t(1) << 20;
    auto sizeOf = [](const std::string& path) -> std::int64_t {
        struct stat info {};
        return lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) ? std::int64_t(info.st_size) : -1;
    };
    std::int64_t bytes = kMargin;
    for (const Task& task : tasks) {
        const std::int64_t length = std::max<std::int64_t>(ExpectedLength(*task), 0);
        bytes += kJournalEntryBytes;
        if (sizeOf(task->target) == length || sizeOf(task->staged) == length) continue;
        const std::int64_t have = std::clamp<std::int64_t>(sizeOf(task->part), 0, length);
        bytes += (length + kBlock - 1) / kBlock * kBlock - have / kBlock * kBlock;
        // A patch lies beside the file it makes until that is written.
        if (task->source == FileTask::Source::Patch) bytes += (task->patchLength + kBlock - 1) / kBlock * kBlock;
    }
    return bytes;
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

// [SECTION] the plan's files

// The order the staged files take their names in: the version file last,
// the manifest just before it, every other file first, each group in plan
// order. The version file is what says a version is there.
std::vector<StagedFile> CommitOrder(const std::vector<Task>& done, const std::string& manifest,
                                    const std::string& version) {
    std::vector<const FileTask*> staged;
    for (const Task& task : done) {
        if (task->copy == FileTask::Copy::Staged) staged.push_back(task.get());
    }
    auto rank = [&](const FileTask* task) { return task->path == version ? 2 : task->path == manifest ? 1 : 0; };
    std::sort(staged.begin(), staged.end(), [&](const FileTask* a, const FileTask* b) {
        return std::pair(rank(a), a->index) < std::pair(rank(b), b->index);
    });
    std::vector<StagedFile> out;
    out.reserve(staged.size());
    for (const FileTask* task : staged) {
        std::string md5 = task->expected.exact ? Digest::Md5Hex(*task->expected.exact) : task->expected.md5;
        out.push_back({task->path, ExpectedLength(*task), std::move(md5), task->flushed});
    }
    return out;
}

}  // namespace

namespace {
// A count setting from 1 to `most`; the default when unset or not such a count.
std::size_t CountSetting(const char* key, std::size_t fallback, std::size_t most) {
    auto setting = AOTConst::Setting(key);
    if (!setting) return fallback;
    auto count = ParseInt32(*setting);
    if (!count || *count < 1 || std::size_t(*count) > most) {
        D::LogError(fmt::format("setting {} is not a number from 1 to {}: {}", key, most, ForLog(*setting)));
        return fallback;
    }
    return std::size_t(*count);
}
}  // namespace

// Connections to the resource server over HTTP/1.1, one file in flight on
// each. Over a link of 50 ms a file costs a round trip per connection, so the
// count sets the pace for small files: measured over 50 and 150 ms links
// with 10, 16, 24 and 32, the time falls in proportion up to 32
// (docs/bench-update.md), which is also what parallel download tools use
// against one server.
std::size_t DownloadConnections() { return CountSetting("downloadConnections", 32, 64); }

// Streams of the one connection over HTTP/2: as many as the server allows,
// up to this cap (nginx announces 128).
std::size_t DownloadStreams() { return CountSetting("downloadStreams", 128, engine::WebRequest::kMaxStreams); }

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
    if (item->sha256) {
        expected.sha256 = *item->sha256;
        for (auto& c : expected.sha256) c = char(std::tolower(static_cast<unsigned char>(c)));
    }
    return expected;
}

bool UpdateMgr::IsAlreadyInPlace(const std::string& path) const {
    auto target = PathGuard::Confine(AssetBundleUtility::GetPersistentDataPath(), path, "DownLoadUpdateDiff");
    if (!target) return false;
    UniqueFd file(open(target->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    std::vector<char> buffer;
    return file && !CheckFile(file.get(), ExpectedFor(path), buffer);
}

std::vector<std::shared_ptr<FileTask>> UpdateMgr::PlannedTasks(std::int64_t& refusedBytes) const {
    const std::string data = engine::Application::persistentDataPath();
    const std::string root = AssetBundleUtility::GetPersistentDataPath();
    std::vector<Task> first, lastCopy;
    for (const auto& entry : needUpdateDiffItemDic) {
        auto target = PathGuard::Confine(root, entry.key, "DownLoadUpdateDiff");
        if (!target) {
            // Refused and logged; nothing outside the folder is written.
            refusedBytes += entry.value;
            continue;
        }
        auto task = std::make_shared<FileTask>();
        task->path = entry.key;
        task->index = first.size() + lastCopy.size();
        task->length = entry.value;
        task->target = target->string();
        task->staged = data + "/" + StagedRelative(entry.key);
        task->part = data + "/" + PartRelative(entry.key);
        task->expected = ExpectedFor(entry.key);
        // Last in the plan and stored last by the commit (any path that
        // holds either name); fetched beside the last of the others, since
        // nothing of them reaches the stored version before the commit.
        task->heldBack = entry.key.find(diffName) != std::string::npos ||
                         entry.key.find(resVersionName) != std::string::npos;
        (task->heldBack ? lastCopy : first).push_back(std::move(task));
    }
    first.insert(first.end(), lastCopy.begin(), lastCopy.end());
    ChooseSources(first);
    return first;
}

// [SECTION] the routine

void UpdateMgr::BeginDownload() {
    if (TakeCancel()) {
        ReportStage(UpdateStage::Stopped);
        ReportOutcome(UpdateOutcome::Cancelled, "cancelled before the download");
        return;
    }
    StartCoroutine(DownLoadUpdateDiff());
}

engine::Routine UpdateMgr::DownLoadUpdateDiff() {
    // The bar counts the bytes fetched: patches where they are used.
    std::int64_t curLenth = 0;
    const std::string data = engine::Application::persistentDataPath();
    const std::string root = AssetBundleUtility::GetPersistentDataPath();
    std::vector<Task> tasks = PlannedTasks(curLenth);
    std::int64_t maxLenth = curLenth;
    for (const Task& task : tasks) maxLenth += task->length;
    auto* window = UIUpdate::Instance();
    window->SetProgress(UIUpdate::ProgressLoadingType::Size, UIUpdate::desUpdate, curLenth, maxLenth, false);

    auto stop = [this, window](const std::string& logLine) {
        D::LogError("the update stops: " + logLine);
        window->ShowRetry(kNetworkRetryMessage, [this] { BeginDownload(); });
    };
    auto stopForDisk = [this, window, root](DiskProblem problem, std::int64_t bytesShort, const std::string& logLine) {
        D::LogError("the update stops: " + logLine);
        window->ShowRetry(DiskMessage(problem, bytesShort, root), [this] { BeginDownload(); });
    };

    if (const std::int64_t free = FreeBytes(data), needed = BytesNeeded(tasks);
        !tasks.empty() && free >= 0 && free < needed) {
        stopForDisk(DiskProblem::NoSpace, needed - free, fmt::format("{} bytes free in {}, {} needed", free, data, needed));
        co_return;
    }

    // Shared with the jobs in flight; they finish before the routine's frame
    // is gone (the pool waits for running jobs and drops the rest).
    WorkerPool workers(WorkerPool::ThreadsFor(3));
    const std::vector<std::string> hosts = ResourceHosts();
    auto address = [this, hosts](const std::string& path, std::size_t host) {
        return JoinUrl({hosts[host], std::to_string(remoteVersion), EscapeUrlPath(path)});
    };

    const std::vector<Task> planned = tasks;
    DownloadBatch files(std::move(tasks), workers, address, hosts.size(), data, DownloadConnections(),
                        DownloadStreams(), remoteMultiplexed_);
    const float downloadStart = engine::Time::realtimeSinceStartup();
    // The bar follows the bytes as they arrive, a few times a second; the
    // speed is that of the last few seconds.
    const std::int64_t refused = curLenth;
    ProgressRate rate;
    float shownAt = -1;
    // What ended is taken in as it ends, between frames too, so that neither
    // the next request of a window nor the commit waits for a frame.
    engine::NextFrameOr soon([&files] { return files.SomethingEnded(); });
    for (;;) {
        const float now = engine::Time::realtimeSinceStartup();
        files.SetPaused(UpdateControl::paused());
        ReportStage(UpdateControl::paused() ? UpdateStage::Paused : UpdateStage::Downloading);
        if (TakeCancel()) files.Cancel();
        files.Step(now);
        const bool finished = files.finished();
        if (finished || shownAt < 0 || now - shownAt >= kProgressInterval) {
            shownAt = now;
            maxLenth = refused + files.BytesPlanned();
            curLenth = refused + files.BytesArrived();
            window->SetProgress(UIUpdate::ProgressLoadingType::Size, UIUpdate::desUpdate, curLenth, maxLenth, false);
            UpdateProgress progress{.bytesDone = curLenth, .bytesTotal = maxLenth};
            if (double speed = rate.Add(now, curLenth); speed > 0 && !finished) {
                window->SetSpeed(speed, double(maxLenth - curLenth) / speed);
                progress.bytesPerSecond = speed;
                progress.secondsLeft = double(maxLenth - curLenth) / speed;
            }
            ReportProgress(progress);
        }
        if (finished) break;
        co_yield soon.Begin();
    }
    if (files.cancelled()) {
        D::Log("the update is cancelled: what arrived stays for the next start");
        ReportStage(UpdateStage::Stopped);
        ReportOutcome(UpdateOutcome::Cancelled, "cancelled during the download");
        co_return;
    }
    if (files.failure()) {
        if (files.diskProblem() != DiskProblem::None) {
            const std::int64_t free = std::max<std::int64_t>(FreeBytes(data), 0);
            stopForDisk(files.diskProblem(), std::max<std::int64_t>(BytesNeeded(planned) - free, 0), *files.failure());
        } else if (files.failedPath() == diffName) {
            // The text the plan was made from may be what is wrong: the
            // retry fetches the manifest again and plans anew.
            D::LogError("the update stops: " + *files.failure());
            window->ShowRetry(kNetworkRetryMessage, [this] {
                downloadConfirmed_ = true;
                StartCoroutine(CheckWebJson());
            });
        } else {
            stop(*files.failure());
        }
        co_return;
    }

    // Every planned file is right in place or verified in staging: the
    // commit makes them the stored version in one step.
    CommitPlan plan;
    plan.version = remoteVersion;
    plan.staged = CommitOrder(files.done(), diffName, resVersionName);
    for (const Task& task : files.done()) {
        if (task->copy == FileTask::Copy::InPlace) plan.inPlace.push_back(task->path);
    }
    plan.leftovers = repairLeftovers_;
    plan.replacesRepairJournal = journal_ != nullptr;
    struct CommitState {
        std::atomic<bool> done{false};
        std::optional<std::string> failure;
    };
    auto commit = std::make_shared<CommitState>();
    ReportStage(UpdateStage::Committing);
    workers.Post([commit, plan = std::move(plan)] {
        commit->failure = CommitUpdate(plan);
        commit->done.store(true, std::memory_order_release);
    });
    engine::NextFrameOr committed([commit] { return commit->done.load(std::memory_order_acquire); });
    while (!commit->done.load(std::memory_order_acquire)) co_yield committed.Begin();
    if (commit->failure) {
        if (DiskProblem problem = DiskProblemIn(*commit->failure); problem != DiskProblem::None) {
            stopForDisk(problem, std::int64_t(1) << 20, *commit->failure);
        } else {
            stop(*commit->failure);
        }
        co_return;
    }
    journal_.reset();
    repairLeftovers_.clear();
    updatedThisStart_ = true;
    BeginProbation(newVersion);
    const float stored = engine::Time::realtimeSinceStartup();
    engine::Debug::Log(fmt::format("update stored: {} files on disk and the version committed {:.0f} ms after the "
                                   "first request, {:.0f} ms after the last answer",
                                   files.done().size(), (stored - downloadStart) * 1000,
                                   (stored - std::max(files.lastArrival(), downloadStart)) * 1000));
    engine::Routine entry = LoadDllAssets([this] { StartGame(); });
    co_yield entry;
}

}  // namespace hotstart
