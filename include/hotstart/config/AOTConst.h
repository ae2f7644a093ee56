#pragma once
// The launch settings.
//
//   AOTConst::Configure(appFolder, {{"webUrl", "http://127.0.0.1:8080"}});  // the player, once
//   AOTConst::debugMode; AOTConst::webUrl; AOTConst::postWeb();
//
// Fixed names and switches are static fields with their start values. The
// deployment addresses (the resource server base `webUrl`, `IP`, the test
// endpoint's host) are settings: app.json of the app folder ("settings"
// object), then --set key=value, override the built-in defaults. Only the
// keys of kSettingKeys in AOTConst.cpp are settings (the one list;
// a subsystem that reads a key of its own adds it there); any other key, and
// a value that does not fit its field, is refused with a log line. Configure
// also reads `gameVersion` from the packaged Resources text "gameVersion".
// "connectTimeoutSeconds" and "stallSeconds" (seconds above zero, fractions
// allowed) become the time limits of every web request made afterwards
// (engine::WebRequest::SetDefaultLimits); "caFile" (a PEM file of the CAs
// that https servers are checked against instead of the system's) and
// "http2PriorKnowledge" (true: cleartext HTTP/2 without asking, for servers
// that offer it) become their connection defaults (SetDefaultTransport).
// Reset restores the built-in ones (and disconnects the postWeb source).
// Every field is written and read on the main thread only.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hotstart/export.h"

namespace hotstart {

class HOTSTART_API AOTConst {
public:
    AOTConst() = default;

    static std::string gameVersion;
    static bool debugMode;
    static bool testApk;
    static std::string webUrl;
    static std::string IP;
    static int port;
    static std::string uiUpdateBundleName;
    static std::string hotdllName;
    static std::string startGo;
    static std::string strSplit;
    static std::string diffJsonName;

    // The version-check endpoint, read anew on every use: the test endpoint
    // with testApk, else the channel's address from the source that the
    // launcher connects at start (the host's channel configuration,
    // SDKUtils::GetPostWeb); empty while none is connected.
    static std::string postWeb();
    static void SetPostWebSource(std::function<std::string()> source);
    // The metadata images, in load order (the same list object on every read).
    static std::vector<std::string>& AOTMetaAssemblyNames();
    static bool NetAvailable();
    static bool IsWifi();

    // Reads app.json of the app folder (if any), applies the overrides, and
    // reads gameVersion. False when a setting was refused (each one logged;
    // the others still apply): the player stops with exit code 1.
    static bool Configure(const std::string& appFolder,
                          const std::map<std::string, std::string>& overrides = {});
    // Applies one setting by key (also the fields above by their names).
    // Returns false for an unknown key (logged with the known keys) and for a
    // value that does not fit the field (logged).
    static bool Set(const std::string& key, const std::string& value);
    // A known setting by key (for the subsystems that read their own keys);
    // reading a key missing from the list is a programming error.
    static std::optional<std::string> Setting(const std::string& key);
    static bool IsKnownKey(std::string_view key);
    // Back to the built-in values (tests).
    static void Reset();

private:
    // Checks the value for its key and sets the field it drives, if any.
    static bool Apply(const std::string& key, const std::string& value);

public:
    static constexpr int testPort = 8000;
    static constexpr const char* testPath = "/check_version";

private:
    static std::string GetVersion();
};

}  // namespace hotstart
