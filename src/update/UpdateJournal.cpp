// The update journal, the kill points of the tests, and server text in logs.
#include <fcntl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "assets/AssetBundleConfig.h"
#include "hotstart/diagnostics/D.h"
#include "hotstart/engine/application.h"
#include "update/update_internal.h"
#include "util/DurableFile.h"
#include "util/NoFollow.h"

namespace hotstart {

namespace update_internal {

namespace {
constexpr const char* kJournalName = "update-journal.json";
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
}  // namespace

std::string BundleRootRelative(std::string_view path) {
    std::string out(AssetBundles::AssetBundleConfig::AssetBundlesFolderName);
    out += '/';
    out += path;
    return out;
}

void SyncFileSystem(const std::string& folder) {
    UniqueFd fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) syncfs(fd.get());
}

std::string JournalPath() { return engine::Application::persistentDataPath() + "/" + kJournalName; }

std::optional<Journal> ReadJournal() {
    bool tooLarge = false;
    auto text = NoFollow::ReadFile(engine::Application::persistentDataPath(), kJournalName, kMaxJournalBytes, &tooLarge);
    if (!text && !tooLarge) return std::nullopt;
    Journal journal;
    auto json = text ? nlohmann::json::parse(*text, nullptr, false) : nlohmann::json();
    auto files = json.is_object() ? json.find("files") : json.end();
    if (!json.is_object() || files == json.end() || !files->is_array()) {
        D::LogError("the update journal is damaged; every downloaded file is checked again");
        journal.unreadable = true;
        return journal;
    }
    if (auto update = json.find("update"); update != json.end() && update->is_number_integer()) {
        journal.update = update->get<int>();
    }
    for (const auto& file : *files) {
        if (file.is_string()) journal.files.push_back(file.get<std::string>());
    }
    return journal;
}

std::optional<std::string> WriteJournal(const Journal& journal) {
    nlohmann::json json = {{"files", journal.files}};
    if (journal.update) json["update"] = *journal.update;
    const std::string text = json.dump();
    try {
        // Temporary, flush, rename, flush of the folder: the journal is on
        // disk before the caller renames its first file.
        DurableFile file(std::filesystem::path(engine::Application::persistentDataPath()) / kJournalName);
        auto failure = WriteAll(file.fd(), std::string_view(text).substr(0, text.size() / 2));
        KillPoint("journal-write");
        if (!failure) failure = WriteAll(file.fd(), std::string_view(text).substr(text.size() / 2));
        if (failure) return fmt::format("{}: {}", JournalPath(), *failure);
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
        DurableFile::SyncPath(folder);
    } catch (const std::system_error& e) {
        D::LogError(std::string("the update journal's removal may not be on disk: ") + e.what());
    }
}

void KillPoint(const char* name) {
    static const char* wanted = std::getenv("HOTSTART_KILL_AT");
    if (wanted && std::strcmp(wanted, name) == 0) raise(SIGKILL);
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
