#include "platform/ChannelManager.h"

#include <charconv>
#include <stdexcept>

#include "platform/SDKUtils.h"

namespace GameChannel {

void TestChannel::Init() {
    auto* manager = ChannelManager::Instance();
    if (manager->initDelFun) {
        auto callback = std::move(manager->initDelFun);
        manager->initDelFun = nullptr;
        callback();
    }
}

void ChannelManager::Init(const std::string& name) {
    packageName = name;
    channel = CreateChannel(name);
}

std::shared_ptr<BaseChannel> ChannelManager::CreateChannel(const std::string& name) {
    bool parsed = name == "Test";
    if (!parsed && !name.empty()) {
        long long value = 0;
        const char* first = name.data();
        const char* last = name.data() + name.size();
        if (*first == '+') ++first;
        auto [end, ec] = std::from_chars(first, last, value);
        parsed = ec == std::errc() && end == last && first != last &&
                 value >= INT32_MIN && value <= INT32_MAX;
    }
    if (!parsed) throw std::invalid_argument("package name \"" + name + "\" is not a channel type");
    return std::make_shared<TestChannel>();
}

void ChannelManager::InitSDK(std::function<void()> delFun) {
    initDelFun = std::move(delFun);
    if (channel) {
        channel->Init();
        channel->DataTrackInit();
    }
}

void ChannelManager::InitSDKComplete(const std::string&) {
    if (!initDelFun) return;
    auto callback = std::move(initDelFun);
    initDelFun = nullptr;
    callback();
}

void ChannelManager::StartDownLoadGame(const std::string& url, std::function<void()> succeed,
                                       std::function<void()> fail, std::function<void(int)> progress,
                                       const std::string& saveName) {
    downLoadGameSucceed = std::move(succeed);
    downLoadGameFail = std::move(fail);
    downLoadGameProgress = std::move(progress);
    if (channel) channel->DownloadGame({std::any(url), std::any(saveName)});
}

void ChannelManager::DownLoadGameProgress(int progress) {
    if (downLoadGameProgress) downLoadGameProgress(progress);
}

void ChannelManager::DownLoadGameEnd(bool succeed) {
    auto callback = succeed ? downLoadGameSucceed : downLoadGameFail;
    downLoadGameSucceed = nullptr;
    downLoadGameFail = nullptr;
    downLoadGameProgress = nullptr;
    if (callback) callback();
}

void ChannelManager::InstallGame(std::function<void()> succeed, std::function<void()> fail) {
    downLoadGameSucceed = std::move(succeed);
    downLoadGameFail = std::move(fail);
    AndroidSDKHelper::FuncCall("InstallApk", {});
}

bool ChannelManager::IsInternalVersion() { return channel ? channel->IsInternalChannel() : true; }

}  // namespace GameChannel
