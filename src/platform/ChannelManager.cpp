/*
 * Connects the game to a platform channel and carries its reports back to the caller. Init picks
 * the channel and must come first, since InitSDK and StartDownLoadGame throw NoChannel without
 * one. Each of these stores the caller's callbacks in members and then calls the channel, which
 * answers through InitSDKComplete, DownLoadGameProgress and DownLoadGameEnd on the shared
 * instance.
 */
#include "hotstart/platform/ChannelManager.h"

#include <fmt/format.h>

#include <charconv>
#include <stdexcept>
#include <utility>

#include "platform/SDKUtils.h"

namespace hotstart {

namespace GameChannel {

namespace {
// The name as one printable line: a package name read from a file may hold
// a line break.
std::string Printable(const std::string& text) {
    std::string out;
    // Unsigned on purpose: bytes from 0x80 up pass through unchanged, so UTF-8 text stays
    // readable, while a tab (0x09) becomes \x09.
    for (unsigned char c : text) {
        if (c == '\n') {
            out += "\\n";
        } else if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\x{:02x}", c);
        } else {
            out += char(c);
        }
    }
    return out;
}
}  // namespace

NoChannel::NoChannel(const std::string& operation)
    : std::logic_error(operation + ": no channel has been created (ChannelManager::Init first)") {}

// Reports completion before it returns, so the caller's callback runs inside InitSDK.
void TestChannel::Init() { ChannelManager::Instance()->InitSDKComplete("TestChannel"); }

void ChannelManager::Init(const std::string& name) {
    packageName = name;
    channel = CreateChannel(name);
}

std::shared_ptr<BaseChannel> ChannelManager::CreateChannel(const std::string& name) {
    bool parsed = name == "Test";
    // Accepts a decimal number in the int32 range with an optional plus sign, which from_chars
    // would refuse and is therefore skipped. "+12" passes; "12a" fails because parsing stops
    // before the last character; "2147483648" parses but exceeds INT32_MAX.
    if (!parsed && !name.empty()) {
        long long value = 0;
        const char* first = name.data();
        const char* last = name.data() + name.size();
        if (*first == '+') ++first;
        auto [end, ec] = std::from_chars(first, last, value);
        parsed = ec == std::errc() && end == last && first != last &&
                 value >= INT32_MIN && value <= INT32_MAX;
    }
    if (!parsed) throw std::invalid_argument("package name \"" + Printable(name) + "\" is not a channel type");
    return std::make_shared<TestChannel>();
}

void ChannelManager::InitSDK(std::function<void()> delFun) {
    if (!channel) throw NoChannel("InitSDK");
    // Stored before the channel starts: TestChannel reports from within Init, and InitSDKComplete
    // would find nothing to call if this came later.
    initDelFun = std::move(delFun);
    channel->Init();
    channel->DataTrackInit();
}

void ChannelManager::InitSDKComplete(const std::string&) {
    if (!initDelFun) return;
    // Cleared before it runs: a callback that starts a new initialisation
    // stores its own callback, which must outlive this report.
    auto callback = std::exchange(initDelFun, nullptr);
    callback();
}

void ChannelManager::StartDownLoadGame(const std::string& url, std::function<void()> succeed,
                                       std::function<void()> fail, std::function<void(int)> progress,
                                       const std::string& saveName) {
    if (!channel) throw NoChannel("StartDownLoadGame");
    // The handlers are in place before the channel is asked, so a report made during DownloadGame
    // finds them.
    downLoadGameSucceed = std::move(succeed);
    downLoadGameFail = std::move(fail);
    downLoadGameProgress = std::move(progress);
    channel->DownloadGame({std::any(url), std::any(saveName)});
}

void ChannelManager::DownLoadGameProgress(int progress) {
    // Empty once DownLoadGameEnd has run, so a late progress report is dropped.
    if (downLoadGameProgress) downLoadGameProgress(progress);
}

void ChannelManager::DownLoadGameEnd(bool succeed) {
    // All three cleared before the one runs: a handler that starts another
    // download (a retry) keeps the callbacks it stores.
    auto callback = succeed ? downLoadGameSucceed : downLoadGameFail;
    downLoadGameSucceed = nullptr;
    downLoadGameFail = nullptr;
    downLoadGameProgress = nullptr;
    if (callback) callback();
}

void ChannelManager::InstallGame(std::function<void()> succeed, std::function<void()> fail) {
    // Uses the same two slots as a download, so handlers still waiting there are replaced and
    // DownLoadGameEnd runs these instead.
    downLoadGameSucceed = std::move(succeed);
    downLoadGameFail = std::move(fail);
    AndroidSDKHelper::FuncCall("InstallApk", {});
}

bool ChannelManager::IsInternalVersion() { return channel ? channel->IsInternalChannel() : true; }

}  // namespace GameChannel

}  // namespace hotstart
