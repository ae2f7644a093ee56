#pragma once
// The update as one transaction over the persistent data folder.
//
//   std::string why;
//   if (!LockDataFolder(why)) stop(why);        // one copy at a time, for the life of the process
//   RecoverDataFolder();                        // a committing update rolls forward, offline too
//   ... the plan stages every changed file (StagedRelative), each verified ...
//   CommitUpdate(plan);                         // on a worker: flush, journal, renames, clean-up
//
// The data folder D holds the bundle root D/AssetBundles (the files in
// place), the journal D/update-journal.json, the staging folder
// D/update-staging (files/: verified downloads at their relative paths;
// parts/: bodies on their way, kept for resuming) and the lock D/hotstart.lock.
// Staging is out of the resources' namespace, so no resource name can ever
// be a temporary name.
//
// The states, by what is on disk:
//
//   state       journal                     in place                       staging
//   ---------   -------------------------   ----------------------------   ----------------------
//   clean       none                        the stored version, whole      empty
//               (nothing stored: the package's files run)
//   staging     none                        the stored version, whole      verified files and
//                                                                          partial bodies of a
//                                                                          download under way
//   committing  "commit": the target T,     files of the stored version    the staged files not
//               every staged file with      and of T, both whole           yet renamed
//               its length and md5, in
//               order, and the leftovers
//   damaged     "repair": the files that    the stored version, except     any
//               are not known to be the     the files named (a legacy or
//               stored version's            unreadable journal: any file)
//
// The transitions, and where they are made:
//
//   clean, staging -> staging      the download moves a verified body from parts/ to files/
//                                  (DownloadFiles.cpp)
//   staging -> committing          every planned file is right in place or staged: the staged
//                                  files are flushed, then the commit journal is (CommitUpdate)
//   committing -> clean at T       the staged files take their names in order (a folder the bundle
//                                  root lacks, holding only the journal's files, in one rename),
//                                  then the manifest, then the version file, each group flushed
//                                  before the next;
//                                  the leftovers go; staging is emptied; the journal goes
//                                  (RollForward, from CommitUpdate or from RecoverDataFolder)
//   committing -> damaged          a roll forward finds a file that is neither staged nor right
//                                  in place: every file of the commit is named for repair
//   clean -> damaged               a stored file the game's code cannot be loaded from, or a
//                                  launcher bundle that does not open (RecordDamage)
//   damaged -> committing          a plan that checks every named file in place; its commit
//                                  replaces the repair journal
//   any -> clean, nothing stored   a package at least as new as the data, or a stored version
//                                  left on probation: the stored files and the named ones
//                                  removed, then the journal (UpdateMgr::DropStoredData)
//
// A stop at any point leaves one of these states, and the next start goes on
// from it: nothing is renamed into place before the commit journal is on
// disk, and a commit journal is only removed once every file it names is in
// place. A start with the update switched off, or offline, runs the stored
// version (rolled forward first where a commit was under way) and refuses to
// run a damaged one.
//
// Invariant, tested at every durable step (util/StepTrace.h): after any stop
// at any point and any number of restarts, the game that starts runs exactly
// one version's files (the stored version's, or the package's where nothing
// is stored), and a later start with a healthy server reaches the server's
// version. Recovery is decided by what is on disk (the journal's state, the
// staged files and their digests), never by comparing two version numbers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hotstart::update_internal {

inline constexpr const char* kJournalName = "update-journal.json";
inline constexpr const char* kStagingName = "update-staging";
inline constexpr const char* kLockName = "hotstart.lock";

// A file of a commit: where it goes and what it must be.
struct StagedFile {
    std::string path;  // relative to the bundle root
    std::int64_t length = 0;
    std::string md5;  // lower-case hex
    bool flushed = false;  // on disk already (not kept in the journal)
};

// The journal, "update-journal.json" in the data folder.
struct Journal {
    enum class State { Repair, Commit };
    State state = State::Repair;
    // Commit: the version being installed.
    std::optional<int> update;
    // Repair: the files not known to be the stored version's.
    std::vector<std::string> files;
    // Repair: no file is known (a journal that cannot be read).
    bool everything = false;
    // Commit: the staged files in the order they take their names (the
    // manifest and the version file last), and the files to remove after.
    std::vector<StagedFile> staged;
    std::vector<std::string> leftovers;
};

std::string JournalPath();
// None when there is no journal; a journal that cannot be read is a repair
// journal of everything.
std::optional<Journal> ReadJournal();
// Temporary file, flush, rename, flush of the folder; the reason on failure.
std::optional<std::string> WriteJournal(const Journal& journal);
// Removed, and the removal flushed.
void RemoveJournal();

// Relative to the data folder (for the NoFollow calls): where a verified
// download waits for the commit, and where its body is written meanwhile.
std::string StagedRelative(std::string_view path);
std::string PartRelative(std::string_view path);
std::string StagingFolder();
// The staging folder and all it holds removed.
void ClearStaging();

// Takes the exclusive lock of the data folder, without waiting; the kernel
// drops it when the process ends. False, with the reason, when another copy
// holds it (or the lock file cannot be made).
bool LockDataFolder(std::string& why);

// At the start, before any file of the data folder is read: removes the
// temporaries a stop left (a half-written journal's, empty partial bodies),
// and rolls a committing update forward.
void RecoverDataFolder();

// What a finished download hands to the commit.
struct CommitPlan {
    int version = -1;
    std::vector<StagedFile> staged;       // in commit order
    std::vector<std::string> inPlace;     // found right in place: flushed too (relative)
    std::vector<std::string> leftovers;   // the repair journal's files the new manifest lacks
    bool replacesRepairJournal = false;   // a repair journal was there: it goes with the commit
};
// On a worker: flushes the staged files and those found in place, writes the
// commit journal, rolls it forward. The reason on failure (nothing was
// renamed before the journal was on disk).
std::optional<std::string> CommitUpdate(const CommitPlan& plan);

// Names `path` (relative to the bundle root) in the repair journal, kept or
// made; the file itself stays. The reason on failure.
std::optional<std::string> RecordDamage(const std::string& path);

// Whether the journal names `path` as not known to be the stored version's.
bool NamedForRepair(const Journal& journal, const std::string& path);

}  // namespace hotstart::update_internal
