#pragma once
// Distribution channels.
//
//   auto* m = GameChannel::ChannelManager::Instance();
//   m->packageName = "Test";
//   m->channel = m->CreateChannel("Test");    // throws std::invalid_argument for "test"
//   m->InitSDK([] { /* SDK ready */ });
//
// SDK initialisation: idle -> pending (InitSDK stored a callback) -> idle (the
// callback ran once and was cleared). Package download: idle -> running
// (StartDownLoadGame or InstallGame stored callbacks) -> idle (DownLoadGameEnd
// ran one and cleared all three). Main thread only.
//
// Errors that reach the caller: CreateChannel of a name that is no channel
// type (std::invalid_argument); InitSDK and StartDownLoadGame before a channel
// exists (NoChannel), which would otherwise leave their callbacks pending
// for ever. A callback is cleared before it is invoked, so that one that
// registers again (a new InitSDK, a retried download) is kept.

#include <any>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "hotstart/engine/singleton.h"
#include "hotstart/export.h"

namespace hotstart {

namespace GameChannel {

enum class ChannelType : int { Test = 0 };

// An operation that needs the channel, called before one was created.
class HOTSTART_API NoChannel : public std::logic_error {
public:
    explicit NoChannel(const std::string& operation);
};

class HOTSTART_API BaseChannel {
public:
    virtual ~BaseChannel() = default;
    virtual void Init() = 0;
    virtual void Login() = 0;
    virtual void Logout() = 0;
    virtual void ShowUserCenter(int serverId, const std::string& roleId) = 0;
    virtual void Pay(const std::vector<std::any>& paramList) = 0;
    virtual void SubmitUserConfig(const std::vector<std::any>& paramList) = 0;
    // paramList: the package address and the name to save it under.
    virtual void DownloadGame(const std::vector<std::any>& paramList) = 0;
    virtual std::string GetBundleID() = 0;
    virtual std::string GetPackageName() = 0;
    virtual bool IsInternalChannel() { return false; }
    virtual void DataTrackInit() {}
    virtual bool IsGooglePlay() { return false; }
};

class HOTSTART_API TestChannel : public BaseChannel {
public:
    void Init() override;
    void Login() override {}
    void Logout() override {}
    void ShowUserCenter(int, const std::string&) override {}
    void Pay(const std::vector<std::any>&) override {}
    void SubmitUserConfig(const std::vector<std::any>&) override {}
    void DownloadGame(const std::vector<std::any>&) override {}
    std::string GetBundleID() override { return "com.hotstart.testchannel"; }
    std::string GetPackageName() override { return "Vostrel"; }
    bool IsInternalChannel() override { return true; }
};

class HOTSTART_API ChannelManager : public Singleton<ChannelManager> {
public:
    std::shared_ptr<BaseChannel> channel;
    std::function<void()> downLoadGameSucceed;
    std::function<void()> downLoadGameFail;
    std::function<void(int)> downLoadGameProgress;
    std::string packageName;
    std::string noticeVersion, resVersion, appVersion, svnVersion;

    void Init(const std::string& name);
    // A member name (case-sensitive) or a decimal integer; anything else throws.
    std::shared_ptr<BaseChannel> CreateChannel(const std::string& name);
    void InitSDK(std::function<void()> delFun);
    void InitSDKComplete(const std::string& msg);
    void StartDownLoadGame(const std::string& url, std::function<void()> succeed, std::function<void()> fail,
                           std::function<void(int)> progress, const std::string& saveName);
    void DownLoadGameProgress(int progress);
    void DownLoadGameEnd(bool succeed);
    void InstallGame(std::function<void()> succeed, std::function<void()> fail);
    bool IsInternalVersion();

    bool initPending() const { return bool(initDelFun); }

private:
    std::function<void()> initDelFun;
};

}  // namespace GameChannel

}  // namespace hotstart
