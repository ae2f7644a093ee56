// The transitions of the update's transaction (UpdateTransaction.h): the
// lock, the recovery at the start, the commit and its roll forward, and the
// repair journal.
//
// [SECTION] the folder's names and the lock
// [SECTION] recovery at the start
// [SECTION] the commit and its roll forward
// [SECTION] the repair journal
#include "update/UpdateTransaction.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "assets/AssetBundleConfig.h"
#include "hotstart/diagnostics/D.h"
#include "hotstart/engine/application.h"
#include "update/update_internal.h"
#include "util/DurableFile.h"
#include "util/NoFollow.h"
#include "util/PathGuard.h"
#include "util/StepTrace.h"
#include "util/UniqueFd.h"

namespace hotstart::update_internal {

namespace {
namespace fs = std::filesystem;
using StepTrace::Kind;

constexpr const char* kManifestName = "diffJson.json";
constexpr const char* kVersionFileName = "res_version.bytes";

std::string DataFolder() { return engine::Application::persistentDataPath(); }

// The folder's entries reach the disk; false when they could not.
bool FlushFolder(const std::string& folder) {
    StepTrace::Step(Kind::Flush, folder);
    try {
        DurableFile::SyncPath(folder);
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

bool FlushFile(const std::string& path, std::string& error) {
    StepTrace::Step(Kind::Flush, path);
    UniqueFd file(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file || fsync(file.get()) != 0) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// Every folder from the file's own up to `top` (not included): a folder
// that holds only folders has entries to flush too.
void AddFoldersUpTo(const std::string& file, const std::string& top, std::set<std::string>& folders) {
    fs::path folder = fs::path(file).parent_path();
    while (!folder.empty() && folder.string().size() > top.size() && folders.insert(folder.string()).second) {
        folder = folder.parent_path();
    }
}

// The root's own two: what the version is says the manifest and the version
// file, so these take their names last, each on disk before the next.
bool IsCommitPoint(const std::string& path) { return path == kManifestName || path == kVersionFileName; }

void RemoveTree(const std::string& path) {
    StepTrace::Step(Kind::Unlink, path);
    std::error_code error;
    // remove_all removes a link itself, never what it points at.
    fs::remove_all(path, error);
    if (error) D::LogError("the staging folder could not be removed: " + path + ": " + error.message());
}
}  // namespace

// [SECTION] the folder's names and the lock

std::string StagingFolder() { return DataFolder() + "/" + kStagingName; }
void ClearStaging() { RemoveTree(StagingFolder()); }
std::string StagedRelative(std::string_view path) { return std::string(kStagingName) + "/files/" + std::string(path); }
std::string PartRelative(std::string_view path) { return std::string(kStagingName) + "/parts/" + std::string(path); }

bool LockDataFolder(std::string& why) {
    // One lock per data folder for the life of the process (a test process
    // may start the system on several folders in turn).
    static std::string lockedFolder;
    static UniqueFd lock;
    const std::string data = DataFolder();
    if (lock && lockedFolder == data) return true;
    lock.Reset();
    std::error_code ignored;
    fs::create_directories(data, ignored);
    const std::string path = data + "/" + kLockName;
    UniqueFd file(open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!file && (errno == EROFS || errno == EACCES || errno == EPERM)) {
        // A folder this copy cannot write is one no update of it can change
        // either; the update says so when it tries.
        D::LogError(fmt::format("the data folder cannot be locked ({}): {}", path, std::strerror(errno)));
        return true;
    }
    if (!file) {
        why = fmt::format("the lock file {} cannot be opened: {}", path, std::strerror(errno));
        return false;
    }
    if (flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
        why = errno == EWOULDBLOCK
                  ? fmt::format("another copy of the game is running on the data folder {}", data)
                  : fmt::format("the lock file {} cannot be locked: {}", path, std::strerror(errno));
        return false;
    }
    lock = std::move(file);
    lockedFolder = data;
    return true;
}

// [SECTION] recovery at the start

namespace {
// A journal's temporary that a stop left half-written.
void RemoveTemporaries(const std::string& data) {
    DIR* folder = opendir(data.c_str());
    if (!folder) return;
    std::vector<std::string> names;
    while (dirent* entry = readdir(folder)) {
        if (DurableFile::IsTemporaryName(entry->d_name)) names.emplace_back(entry->d_name);
    }
    closedir(folder);
    for (const auto& name : names) {
        D::Log("a temporary file a stop left is removed: " + name);
        NoFollow::DeleteFile(data, name);
    }
}

// Bodies that never got a byte, and anything in the parts that is not a
// plain file or folder, are of no use to a resume.
void RemoveUselessParts(const std::string& data) {
    const fs::path parts = fs::path(data) / kStagingName / "parts";
    std::error_code error;
    if (!fs::is_directory(fs::symlink_status(parts, error))) return;
    std::vector<fs::path> useless;
    for (auto it = fs::recursive_directory_iterator(parts, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        auto status = it->symlink_status(error);
        if (fs::is_directory(status)) continue;
        if (!fs::is_regular_file(status)) {
            D::LogError("a file the update did not make is removed, not followed: " + it->path().string());
            useless.push_back(it->path());
        } else if (it->file_size(error) == 0) {
            useless.push_back(it->path());
        }
    }
    for (const auto& path : useless) {
        StepTrace::Step(Kind::Unlink, path.string());
        unlink(path.c_str());
    }
}

std::optional<std::string> RollForward(const Journal& journal);

// A roll forward that cannot finish leaves the files it names unknown.
void RepairInstead(const Journal& commit, const std::string& why) {
    D::LogError("the update to " + std::to_string(commit.update.value_or(-1)) +
                " cannot be completed from what is on disk: " + why + "; its files are checked again");
    Journal repair;
    for (const auto& file : commit.staged) repair.files.push_back(file.path);
    if (auto failure = WriteJournal(repair)) D::LogError("the update journal could not be written: " + *failure);
}
}  // namespace

void RecoverDataFolder() {
    const std::string data = DataFolder();
    RemoveTemporaries(data);
    RemoveUselessParts(data);
    auto journal = ReadJournal();
    if (!journal || journal->state != Journal::State::Commit) return;
    D::Log(fmt::format("the update to {} was being stored: its {} staged files take their places first",
                       journal->update.value_or(-1), journal->staged.size()));
    if (auto failure = RollForward(*journal)) RepairInstead(*journal, *failure);
}

// [SECTION] the commit and its roll forward

namespace {

// The files an update replaces are let go of after the commit, not inside
// it: a rename onto a file frees the old file's blocks within the call
// (measured: 2,000 renames onto files of 16 KiB, 134 ms; 24 ms with the old
// files held open, and their blocks freed after). So the roll forward holds
// each old file open across its rename, and a thread of its own closes them
// once the roll forward is done, while the game starts. What it holds is out
// of every folder already: a stop loses nothing (the kernel frees it).
class ReplacedFiles {
public:
    static ReplacedFiles& Instance() {
        // Never destroyed: its thread may still close files while exit runs.
        static auto* replaced = new ReplacedFiles();
        return *replaced;
    }

    // Opens the file `name` of the folder, if there is one, to be closed
    // later; -1 when nothing is held (none there, not a plain file, or
    // enough held already: the renames past that free their old files
    // themselves).
    int Hold(int folder, const std::string& name) {
        if (held_.load(std::memory_order_relaxed) >= mostHeld_) return -1;
        // A path descriptor: it keeps the file, and opens nothing of it.
        UniqueFd file(openat(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat info {};
        if (!file || fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return -1;
        held_.fetch_add(1, std::memory_order_relaxed);
        return file.Release();
    }
    // Queued, for the thread to close after the next Flush.
    void LetGo(int fd) {
        if (fd < 0) return;
        std::lock_guard<std::mutex> lock(mutex_);
        queued_.push_back(fd);
    }
    // What is queued goes to the thread.
    void Flush() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (queued_.empty()) return;
            toClose_.insert(toClose_.end(), queued_.begin(), queued_.end());
            queued_.clear();
            if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
        }
        wake_.notify_one();
    }

private:
    ReplacedFiles() {
        // A quarter of the process's open files at most, and never many.
        rlimit limit {};
        const rlim_t soft = getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 1024;
        mostHeld_ = int(std::clamp<rlim_t>(soft / 4, 16, 4096));
    }

    void Run() {
        for (;;) {
            std::vector<int> batch;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [this] { return !toClose_.empty(); });
                batch.swap(toClose_);
            }
            for (int fd : batch) {
                close(fd);
                held_.fetch_sub(1, std::memory_order_relaxed);
            }
        }
    }

    int mostHeld_ = 256;
    std::atomic<int> held_{0};
    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<int> queued_;   // guarded by mutex_
    std::vector<int> toClose_;  // guarded by mutex_
    std::thread thread_;        // guarded by mutex_
};

// The folders the files go into, each opened once (a few dozen at most at
// a time: files of one folder mostly come together).
struct TargetFolders {
    const std::string& data;
    std::unordered_map<std::string, NoFollow::Folder> open;
    bool Has(std::string_view parent) const { return open.contains(std::string(parent)); }
    const NoFollow::Folder& Get(std::string_view parent) {
        auto found = open.find(std::string(parent));
        if (found != open.end()) return found->second;
        if (open.size() >= 64) open.clear();
        return open.emplace(std::string(parent), NoFollow::OpenFolder(data, parent, NoFollow::Create::Yes))
            .first->second;
    }
};

// A folder the bundle root has no entry for (a first install, new content)
// moves from staging whole, in one rename, when it holds the journal's files
// and nothing else: a stray file of an earlier plan never goes in with it.
// Its files then take their names together (measured: the commit of 2,000
// new files of 16 KiB, 60 ms with one rename each, 17 ms with their folder
// moved in one). A folder that is there already, or a link in its place,
// takes the renames one by one.
class WholeFolders {
public:
    WholeFolders(const Journal& journal, const std::string& data, const std::string& root)
        : journal_(journal), files_(data + "/" + StagedRelative("")), root_(root) {}

    // Whether `path` went in place with its folder.
    bool Moved(std::string_view path) const {
        for (auto slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
            if (moved_.contains(path.substr(0, slash))) return true;
        }
        return false;
    }

    // Moves the shortest folder on the way to `path` that the bundle root
    // lacks, if it may go whole; the reason when the rename failed otherwise
    // than by finding the name taken.
    std::optional<std::string> MoveFolderOf(std::string_view path, TargetFolders& targetFolders) {
        if (Moved(path) || targetFolders.Has(NoFollow::SplitParent(BundleRootRelative(path)).first)) return std::nullopt;
        for (auto slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
            const std::string folder(path.substr(0, slash));
            const std::string relative = BundleRootRelative(folder);
            const auto [parent, name] = NoFollow::SplitParent(relative);
            const NoFollow::Folder& at = targetFolders.Get(parent);
            if (!at) return std::nullopt;  // the renames one by one say why
            const std::string entry(name);
            struct stat info {};
            if (fstatat(at.fd(), entry.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
                if (S_ISDIR(info.st_mode)) continue;
                return std::nullopt;
            }
            if (errno != ENOENT || !HoldsOnlyJournalFiles(folder)) return std::nullopt;
            const std::string staged = files_ + folder;
            StepTrace::Step(Kind::Rename, staged, root_ + "/" + folder);
            if (renameat2(AT_FDCWD, staged.c_str(), at.fd(), entry.c_str(), RENAME_NOREPLACE) == 0) {
                moved_.insert(folder);
                return std::nullopt;
            }
            // Taken meanwhile, or a file system that cannot say so: one by one.
            if (errno == EEXIST || errno == ENOTEMPTY || errno == EINVAL || errno == ENOSYS || errno == EXDEV) {
                return std::nullopt;
            }
            return fmt::format("{} could not be stored: {}", folder, std::strerror(errno));
        }
        return std::nullopt;
    }

private:
    // Plain files and folders only, its files all the journal's and all of
    // the journal's files beneath it there.
    bool HoldsOnlyJournalFiles(const std::string& folder) {
        if (journalFiles_.empty()) {
            for (const StagedFile& file : journal_.staged) journalFiles_.insert(file.path);
            for (std::string_view path : journalFiles_) {
                for (auto slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
                    ++filesBeneath_[path.substr(0, slash)];
                }
            }
        }
        const auto beneath = filesBeneath_.find(folder);
        if (beneath == filesBeneath_.end()) return false;
        int found = 0;
        std::error_code error;
        for (auto it = fs::recursive_directory_iterator(files_ + folder, error);
             !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
            const auto status = it->symlink_status(error);
            if (error || fs::is_directory(status)) continue;
            const std::string path = it->path().string();
            if (!fs::is_regular_file(status) || !journalFiles_.contains(std::string_view(path).substr(files_.size()))) {
                return false;
            }
            ++found;
        }
        return !error && found == beneath->second;
    }

    const Journal& journal_;
    const std::string files_;  // the staged files' folder, with its '/'
    const std::string& root_;
    // Views of the journal's paths, and how many lie beneath each folder.
    std::unordered_set<std::string_view> journalFiles_;
    std::unordered_map<std::string_view, int> filesBeneath_;
    std::set<std::string, std::less<>> moved_;
};

std::optional<std::string> RollForward(const Journal& journal) {
    // Whatever way it ends, the old files it holds go to be closed.
    struct LetGoOfReplaced {
        ~LetGoOfReplaced() { ReplacedFiles::Instance().Flush(); }
    } letGo;
    const std::string data = DataFolder();
    const std::string root = data + "/" + AssetBundles::AssetBundleConfig::AssetBundlesFolderName;
    std::set<std::string> folders;  // of the files renamed and not yet flushed
    auto flushFolders = [&] {
        bool flushed = true;
        for (const auto& folder : folders) flushed = FlushFolder(folder) && flushed;
        folders.clear();
        return flushed;
    };
    std::vector<char> buffer;
    bool pointReached = false;
    TargetFolders targetFolders{data, {}};
    WholeFolders wholeFolders(journal, data, root);
    for (const StagedFile& file : journal.staged) {
        if (!PathGuard::CheckRelative(file.path, "the update journal")) continue;
        if (IsCommitPoint(file.path) && !pointReached) {
            // Every other file is on disk before the manifest and the version
            // file say that the version is there.
            pointReached = true;
            if (!flushFolders()) return std::string("the stored files could not be flushed to disk");
        }
        const std::string staged = data + "/" + StagedRelative(file.path);
        const std::string target = root + "/" + file.path;
        if (auto failure = wholeFolders.MoveFolderOf(file.path, targetFolders)) return failure;
        struct stat info {};
        if (wholeFolders.Moved(file.path)) {
            // In place with its folder.
        } else if (lstat(staged.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
            const std::string relative = BundleRootRelative(file.path);
            const auto [parent, name] = NoFollow::SplitParent(relative);
            const NoFollow::Folder& folder = targetFolders.Get(parent);
            if (!folder) return folder.error;
            const std::string entry(name);
            NoFollow::RemoveLink(folder, entry, relative);
            const int replaced = ReplacedFiles::Instance().Hold(folder.fd(), entry);
            StepTrace::Step(Kind::Rename, staged, target);
            // Into the folder opened without a link on the way, whatever its
            // path names meanwhile.
            const bool renamed = renameat(AT_FDCWD, staged.c_str(), folder.fd(), entry.c_str()) == 0;
            const int renameErrno = errno;
            ReplacedFiles::Instance().LetGo(replaced);
            if (!renamed) return fmt::format("{} could not be stored: {}", file.path, std::strerror(renameErrno));
        } else {
            // Renamed by an earlier run that stopped: it must be right in place.
            UniqueFd inPlace(open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
            Expected expected{.length = file.length, .md5 = file.md5};
            std::optional<std::string> wrong =
                inPlace ? CheckFile(inPlace.get(), expected, buffer) : std::optional<std::string>("missing");
            if (wrong) return fmt::format("{} is neither staged nor stored ({})", file.path, *wrong);
        }
        AddFoldersUpTo(target, data, folders);
        if (IsCommitPoint(file.path) && !flushFolders()) {
            return fmt::format("{} could not be flushed to disk", file.path);
        }
    }
    if (!flushFolders()) return std::string("the stored files could not be flushed to disk");
    for (const auto& path : journal.leftovers) {
        if (!PathGuard::CheckRelative(path, "the update journal")) continue;
        D::Log("an unfinished update's leftover is removed: " + ForLog(path));
        NoFollow::DeleteFile(data, BundleRootRelative(path));
        AddFoldersUpTo(root + "/" + path, data, folders);
    }
    flushFolders();
    // Staging goes first: a stop between the two finds the journal, and its
    // files, all in place, are checked there.
    ClearStaging();
    RemoveJournal();
    return std::nullopt;
}
}  // namespace

std::optional<std::string> CommitUpdate(const CommitPlan& plan) {
    const std::string data = DataFolder();
    std::string error;
    std::set<std::string> folders;
    // The staged files reach the disk before the journal that will rename
    // them: a power cut after the journal must find them whole.
    for (const StagedFile& file : plan.staged) {
        const std::string path = data + "/" + StagedRelative(file.path);
        if (!file.flushed && !FlushFile(path, error)) return "the downloaded files could not be flushed to disk: " + error;
        AddFoldersUpTo(path, data, folders);
    }
    for (const std::string& path : plan.inPlace) {
        if (!FlushFile(data + "/" + BundleRootRelative(path), error)) {
            return "the files in place could not be flushed to disk: " + error;
        }
    }
    for (const auto& folder : folders) FlushFolder(folder);
    if (plan.staged.empty() && plan.leftovers.empty()) {
        if (plan.replacesRepairJournal) RemoveJournal();
        ClearStaging();
        return std::nullopt;
    }
    Journal journal;
    journal.state = Journal::State::Commit;
    journal.update = plan.version;
    journal.staged = plan.staged;
    journal.leftovers = plan.leftovers;
    if (auto failure = WriteJournal(journal)) return "the update journal could not be written: " + *failure;
    return RollForward(journal);
}

// [SECTION] the repair journal

std::optional<std::string> RecordDamage(const std::string& path) {
    auto journal = ReadJournal().value_or(Journal{});
    if (journal.state == Journal::State::Commit) {
        // Rolled forward at the start; one here could not be, and names
        // its files for repair already when it is read again.
        return std::string("an update is being stored");
    }
    if (NamedForRepair(journal, path)) return std::nullopt;
    journal.files.push_back(path);
    return WriteJournal(journal);
}

bool NamedForRepair(const Journal& journal, const std::string& path) {
    if (journal.state != Journal::State::Repair) return false;
    return journal.everything || std::find(journal.files.begin(), journal.files.end(), path) != journal.files.end();
}

}  // namespace hotstart::update_internal
