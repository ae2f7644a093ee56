// The update journal's format, the resource paths of the data folder, and
// server text in logs.
#include <fcntl.h>
#include <sys/stat.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <tuple>

#include "assets/AssetBundleConfig.h"
#include "hotstart/diagnostics/D.h"
#include "hotstart/engine/application.h"
#include "update/UpdateTransaction.h"
#include "update/update_internal.h"
#include "util/DurableFile.h"
#include "util/NoFollow.h"
#include "util/StepTrace.h"

namespace hotstart {

namespace update_internal {

namespace {
// A journal lists at most every file of a manifest.
constexpr std::size_t kMaxJournalBytes = std::size_t(256) << 20;

std::optional<std::string> WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::string(std::strerror(errno));
        bytes.remove_prefix(std::size_t(n));
    }
    return std::nullopt;
}

Journal Unreadable() {
    D::LogError("the update journal is damaged; every downloaded file is checked again");
    Journal journal;
    journal.everything = true;
    return journal;
}

// {"state":"commit","update":8,"staged":[{"path":..,"length":..,"md5":..}],"leftovers":[..]}
std::optional<Journal> ReadCommit(const nlohmann::json& json) {
    Journal journal;
    journal.state = Journal::State::Commit;
    auto update = json.find("update");
    auto staged = json.find("staged");
    if (update == json.end() || !update->is_number_integer() || staged == json.end() || !staged->is_array()) {
        return std::nullopt;
    }
    journal.update = update->get<int>();
    journal.staged.reserve(staged->size());
    for (const auto& file : *staged) {
        auto path = file.is_object() ? file.find("path") : file.end();
        auto length = file.is_object() ? file.find("length") : file.end();
        auto md5 = file.is_object() ? file.find("md5") : file.end();
        if (path == file.end() || !path->is_string() || length == file.end() || !length->is_number_integer() ||
            md5 == file.end() || !md5->is_string()) {
            return std::nullopt;
        }
        journal.staged.push_back({path->get<std::string>(), length->get<std::int64_t>(), md5->get<std::string>()});
    }
    if (auto leftovers = json.find("leftovers"); leftovers != json.end() && leftovers->is_array()) {
        for (const auto& file : *leftovers) {
            if (file.is_string()) journal.leftovers.push_back(file.get<std::string>());
        }
    }
    return journal;
}

// {"state":"repair","files":[..]}; a journal without a state (an older
// client's) names the files of an update that was under way: repair them.
std::optional<Journal> ReadRepair(const nlohmann::json& json) {
    auto files = json.find("files");
    if (files == json.end() || !files->is_array()) return std::nullopt;
    Journal journal;
    journal.files.reserve(files->size());
    for (const auto& file : *files) {
        if (file.is_string()) journal.files.push_back(file.get<std::string>());
    }
    if (auto everything = json.find("everything"); everything != json.end() && everything->is_boolean()) {
        journal.everything = everything->get<bool>();
    }
    return journal;
}
}  // namespace

std::string BundleRootRelative(std::string_view path) {
    std::string out(AssetBundles::AssetBundleConfig::AssetBundlesFolderName);
    out += '/';
    out += path;
    return out;
}

// One syncfs flushes the whole file system that holds the folder, so many changes need no flush
// each. A folder that cannot be opened is passed over silently.
void SyncFileSystem(const std::string& folder) {
    UniqueFd fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) syncfs(fd.get());
}

std::string JournalPath() { return engine::Application::persistentDataPath() + "/" + kJournalName; }

namespace {
std::optional<Journal> ParseJournal() {
    bool tooLarge = false;
    auto text = NoFollow::ReadFile(engine::Application::persistentDataPath(), kJournalName, kMaxJournalBytes, &tooLarge);
    if (!text && !tooLarge) return std::nullopt;
    if (!text) return Unreadable();
    auto json = nlohmann::json::parse(*text, nullptr, false);
    if (!json.is_object()) return Unreadable();
    auto state = json.find("state");
    std::optional<Journal> journal;
    if (state != json.end() && *state == "commit") {
        journal = ReadCommit(json);
    } else if (state == json.end() || *state == "repair") {
        journal = ReadRepair(json);
    }
    return journal ? std::move(*journal) : Unreadable();
}
}  // namespace

std::optional<Journal> ReadJournal() {
    // A start asks several times (the launcher's bundles, the decision, the
    // code's entry); a journal of many names is parsed once. Every write
    // makes a new file, so the file's identity says when it changed.
    static std::mutex lock;
    static std::optional<std::tuple<std::string, dev_t, ino_t, off_t, std::int64_t>> seen;
    static std::optional<Journal> cached;
    struct stat info {};
    const std::string path = JournalPath();
    std::lock_guard hold(lock);
    if (lstat(path.c_str(), &info) != 0) {
        seen.reset();
        return std::nullopt;
    }
    auto identity = std::make_tuple(path, info.st_dev, info.st_ino, info.st_size,
                                    std::int64_t(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec);
    if (seen != identity) {
        cached = ParseJournal();
        seen = identity;
    }
    return cached;
}

std::optional<std::string> WriteJournal(const Journal& journal) {
    nlohmann::json json;
    if (journal.state == Journal::State::Commit) {
        json["state"] = "commit";
        json["update"] = journal.update.value_or(-1);
        auto staged = nlohmann::json::array();
        for (const auto& file : journal.staged) {
            staged.push_back({{"path", file.path}, {"length", file.length}, {"md5", file.md5}});
        }
        json["staged"] = std::move(staged);
        json["leftovers"] = journal.leftovers;
    } else {
        json["state"] = "repair";
        json["files"] = journal.files;
        if (journal.everything) json["everything"] = true;
    }
    const std::string text = json.dump();
    try {
        // Temporary, flush, rename, flush of the folder: the journal is on
        // disk before the caller renames its first file.
        DurableFile file(std::filesystem::path(engine::Application::persistentDataPath()) / kJournalName);
        StepTrace::Step(StepTrace::Kind::Write, file.temporaryPath());
        if (auto failure = WriteAll(file.fd(), text)) return fmt::format("{}: {}", JournalPath(), *failure);
        file.Commit(0644);
    } catch (const std::system_error& e) {
        return fmt::format("{}: {}", JournalPath(), e.what());
    }
    return std::nullopt;
}

void RemoveJournal() {
    const std::string folder = engine::Application::persistentDataPath();
    NoFollow::DeleteFile(folder, kJournalName);
    try {
        StepTrace::Step(StepTrace::Kind::Flush, folder);
        DurableFile::SyncPath(folder);
    } catch (const std::system_error& e) {
        D::LogError(std::string("the update journal's removal may not be on disk: ") + e.what());
    }
}

std::optional<std::string> RefusedScheme(std::string_view url) {
    auto colon = url.find("://");
    std::string scheme(colon == std::string_view::npos ? std::string_view() : url.substr(0, colon));
    for (auto& c : scheme) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (scheme == "http" || scheme == "https") return std::nullopt;
    return scheme;
}

}  // namespace update_internal

}  // namespace hotstart
