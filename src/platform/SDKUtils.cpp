/*
 * Passes named calls to the host's current activity. The queries share the activity that GetJo
 * keeps in jo until Reset, while FuncCall asks for the current one each time and leaves jo alone.
 */
#include "platform/SDKUtils.h"

#include "hotstart/config/AOTConst.h"
#include "hotstart/engine/log.h"

namespace hotstart {

std::string SDKUtils::IOSCfgKey = "TessikSDKParams";
std::shared_ptr<host::Activity> SDKUtils::jo;

void SDKUtils::GetJo() {
    if (jo) return;
    try {
        jo = host::Activity::Current();
        // Thrown so that a missing activity and a failing Current end in the same log line. jo
        // stays empty then, and the next query tries again.
        if (!jo) throw std::runtime_error("no current activity");
    } catch (const std::exception&) {
        engine::Debug::Log("GetJo:null");
        jo.reset();
    }
}

std::string SDKUtils::GetPfid() {
    // Answered before GetJo, so debug mode needs no activity.
    if (AOTConst::debugMode) return "hhdev";
    GetJo();
    return jo ? jo->Call("GetPfid", {}) : std::string();
}

std::string SDKUtils::GetChid() {
    GetJo();
    return jo ? jo->Call("GetChid", {}) : std::string();
}

std::string SDKUtils::GetMyConfig(const std::string& xmlName, const std::string& name) {
    GetJo();
    return jo ? jo->Call("GetMyConfig", {xmlName, name}) : std::string();
}

std::string SDKUtils::GetPostWeb() { return GetMyConfig("channel_myConfig.xml", "postWeb"); }

void SDKUtils::Reset() { jo.reset(); }

void AndroidSDKHelper::FuncCall(const std::string& methodName, const std::vector<std::string>& param) {
    auto activity = host::Activity::Current();
    if (!activity) return;
    try {
        activity->Call(methodName, param);
    } catch (const std::exception& e) {
        engine::Debug::Log("call sdk get exception methodName:" + methodName + " message: " + e.what());
    }
}

}  // namespace hotstart
