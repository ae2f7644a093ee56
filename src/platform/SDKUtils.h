#pragma once
// Queries and commands to the host application's activity.
//
//   SDKUtils::GetPfid();      // "hhdev" in debug mode, else the host's answer
//   SDKUtils::GetPostWeb();   // GetMyConfig("channel_myConfig.xml", "postWeb")
//   AndroidSDKHelper::FuncCall("InstallApk", {});
//
// The activity is fetched once by the first query and kept. Without an
// activity the queries answer an empty text. Errors of a call itself (a
// method the activity lacks) reach the caller of a query; FuncCall logs them.

#include <memory>
#include <string>
#include <vector>

#include "hotstart/host/Activity.h"

namespace hotstart {

class SDKUtils {
public:
    static std::string IOSCfgKey;

    static void GetJo();
    static std::string GetPfid();
    static std::string GetChid();
    static std::string GetMyConfig(const std::string& xmlName, const std::string& name);
    static std::string GetPostWeb();

    // Forgets the fetched activity (tests).
    static void Reset();

private:
    static std::shared_ptr<host::Activity> jo;
};

class AndroidSDKHelper {
public:
    static void FuncCall(const std::string& methodName, const std::vector<std::string>& param);
};

}  // namespace hotstart
