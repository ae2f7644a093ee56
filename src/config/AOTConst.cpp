#include "hotstart/config/AOTConst.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "hotstart/engine/application.h"
#include "hotstart/engine/log.h"
#include "hotstart/engine/web_request.h"

namespace hotstart {

namespace {
// Built-in deployment defaults; app.json and --set replace them.
constexpr const char* defaultWebUrl = "http://127.0.0.1:8080";
constexpr const char* defaultIP = "127.0.0.1";
constexpr const char* defaultTestHost = "127.0.0.1";

// Every key a launch setting may have: the fields of AOTConst set by name,
// then the keys a subsystem reads through Setting(). A subsystem that reads a
// new key adds it here; any other key is refused at start, so that a
// misspelt or derived one (postWeb) cannot be ignored silently.
constexpr std::string_view kSettingKeys[] = {
    "webUrl", "IP", "port", "debugMode", "testApk",
    "testHost",               // the test endpoint's host (postWeb)
    "isOpenUpdate",           // the update switch (update)
    "codePublicKey",          // the key the code images are checked with (update)
    "releasePublicKey",       // the key release records are checked with; none: releases unsigned (update)
    "sendInstallationId",     // true: the version check sends the installation's id, for rollouts (update)
    "probation",              // true: a stored version that keeps failing to start is left (update)
    "probationStarts",        // starts in a row without a healthy report before it is left (update)
    "probationSeconds",       // seconds of running that count as a healthy report (update)
    "connectTimeoutSeconds",  // web requests: the connect time-out
    "stallSeconds",           // web requests: no byte for this long ends a transfer
    "maxManifestBytes",       // the largest remote diffJson.json taken in (update)
    "caFile",                 // web requests: the CAs https servers are checked against
    "http2PriorKnowledge",    // web requests: cleartext HTTP/2 without asking
    "downloadConnections",    // connections at once during the diff download over HTTP/1.1 (update)
    "downloadStreams",        // streams at once during the diff download over HTTP/2 (update)
    "logMaxBytes",            // player.log's size before it becomes player.log.1 (the player)
    "logLevel",               // the least severe type player.log takes: info, warning, error (the player)
    "consoleMaxLines",        // lines the on-screen console keeps, the oldest dropped first (diagnostics)
    "patchMaxBytes",          // files larger than this are fetched whole, never patched (update)
};

// A static inside the function is built on first use, so the map is ready even for a call made
// while other files' statics are still being initialised.
std::map<std::string, std::string>& Settings() {
    static std::map<std::string, std::string> settings;
    return settings;
}

std::function<std::string()>& PostWebSource() {
    static std::function<std::string()> source;
    return source;
}

bool ParseBool(const std::string& text, bool& out) {
    // The comma assigns out and then yields the return value. Other text, such as "True" or "yes",
    // is refused and leaves out alone.
    if (text == "true" || text == "1") return out = true, true;
    if (text == "false" || text == "0") return out = false, true;
    return false;
}

// A whole number from `low` to `high`, all of the text.
bool ParseWhole(const std::string& text, std::int64_t low, std::int64_t high) {
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size() && value >= low && value <= high;
}

bool ParseSeconds(const std::string& text, double& out) {
    // "2.5" is taken; "10s" is refused because parsing stops before the end, "inf" by isfinite,
    // and "0" by the last test. out may have been written even when the result is false.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size() && std::isfinite(out) && out > 0;
}

// The web requests' time limits: every request made after the setting is
// read takes them (the version check, the version file, the downloads).
bool SetWebLimit(const std::string& key, const std::string& value) {
    double seconds = 0;
    if (!ParseSeconds(value, seconds)) {
        engine::Debug::LogError("setting " + key + " is not a number of seconds above zero: " + value);
        return false;
    }
    // Read, changed and written back, so that setting one limit keeps the other.
    auto limits = engine::WebRequest::DefaultLimits();
    (key == "connectTimeoutSeconds" ? limits.connectTimeoutSeconds : limits.stallSeconds) = seconds;
    engine::WebRequest::SetDefaultLimits(limits);
    return true;
}
}  // namespace

std::string AOTConst::gameVersion = "1.0";
bool AOTConst::debugMode = false;
bool AOTConst::testApk = false;
std::string AOTConst::webUrl = defaultWebUrl;
std::string AOTConst::IP = defaultIP;
int AOTConst::port = 20013;
std::string AOTConst::uiUpdateBundleName = "ui/uiupdate.assetbundle";
std::string AOTConst::hotdllName = "Assembly-CSharp.dll.bytes";
std::string AOTConst::startGo = "GameApp.prefab";
std::string AOTConst::strSplit = "*.*";
std::string AOTConst::diffJsonName = "diffJson.json";

// Returns the list itself, so a caller may change it; Reset restores these three names.
std::vector<std::string>& AOTConst::AOTMetaAssemblyNames() {
    static std::vector<std::string> names{"mscorlib.dll.bytes", "System.dll.bytes", "System.Core.dll.bytes"};
    return names;
}

std::string AOTConst::postWeb() {
    // The test switch wins over an installed source. With neither, the address is empty.
    if (testApk) {
        std::string host = Setting("testHost").value_or(defaultTestHost);
        return "http://" + host + ":" + std::to_string(testPort) + testPath;
    }
    std::string value = PostWebSource() ? PostWebSource()() : std::string();
    engine::Debug::LogError("SendPostRequest postWeb:" + value);
    return value;
}

void AOTConst::SetPostWebSource(std::function<std::string()> source) { PostWebSource() = std::move(source); }

// Every state but NotReachable counts, so this can be true while IsWifi is false.
bool AOTConst::NetAvailable() {
    return engine::Application::internetReachability() != engine::NetworkReachability::NotReachable;
}

bool AOTConst::IsWifi() {
    return engine::Application::internetReachability() ==
           engine::NetworkReachability::ReachableViaLocalAreaNetwork;
}

std::string AOTConst::GetVersion() {
    auto text = engine::Resources::LoadText("gameVersion");
    return text ? *text : "1.0";
}

bool AOTConst::IsKnownKey(std::string_view key) {
    return std::find(std::begin(kSettingKeys), std::end(kSettingKeys), key) != std::end(kSettingKeys);
}

bool AOTConst::Set(const std::string& key, const std::string& value) {
    if (!IsKnownKey(key)) {
        std::string known;
        for (std::string_view name : kSettingKeys) known += (known.empty() ? "" : ", ") + std::string(name);
        engine::Debug::LogError("unknown launch setting \"" + key + "\"; the known keys are: " + known);
        return false;
    }
    // A refused value is not kept: a subsystem reading the key later finds
    // the value before it, never one that failed its check.
    if (!Apply(key, value)) return false;
    Settings()[key] = value;
    return true;
}

bool AOTConst::Apply(const std::string& key, const std::string& value) {
    bool flag = false;
    if (key == "webUrl") {
        webUrl = value;
    } else if (key == "IP") {
        IP = value;
    } else if (key == "port") {
        int parsed = 0;
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), parsed);
        if (ec != std::errc() || end != value.data() + value.size()) {
            engine::Debug::LogError("setting port is not a number: " + value);
            return false;
        }
        port = parsed;
    } else if (key == "connectTimeoutSeconds" || key == "stallSeconds") {
        return SetWebLimit(key, value);
    } else if (key == "caFile") {
        auto transport = engine::WebRequest::DefaultTransport();
        transport.caFile = value;
        engine::WebRequest::SetDefaultTransport(transport);
    } else if (key == "http2PriorKnowledge") {
        if (!ParseBool(value, flag)) {
            engine::Debug::LogError("setting " + key + " is not true or false: " + value);
            return false;
        }
        auto transport = engine::WebRequest::DefaultTransport();
        transport.http2PriorKnowledge = flag;
        engine::WebRequest::SetDefaultTransport(transport);
    } else if (key == "logMaxBytes" || key == "consoleMaxLines") {
        // At least a few lines' worth; at most what a phone can spare.
        const bool logFile = key == "logMaxBytes";
        if (!ParseWhole(value, logFile ? 4096 : 1, logFile ? std::int64_t(1) << 32 : 100000)) {
            engine::Debug::LogError("setting " + key + " is not a whole number from " +
                                    (logFile ? "4096 to 4294967296: " : "1 to 100000: ") + value);
            return false;
        }
    } else if (key == "logLevel") {
        engine::LogType level{};
        if ((!engine::ParseLogType(value, level)) || level == engine::LogType::Exception ||
            level == engine::LogType::Assert) {
            engine::Debug::LogError("setting logLevel is not info, warning or error: " + value);
            return false;
        }
    } else if (key == "debugMode" || key == "testApk") {
        if (!ParseBool(value, flag)) {
            engine::Debug::LogError("setting " + key + " is not true or false: " + value);
            return false;
        }
        (key == "debugMode" ? debugMode : testApk) = flag;
    }
    return true;
}

// nullopt means that the key was not set; the caller then supplies its own default, as postWeb
// does with defaultTestHost.
std::optional<std::string> AOTConst::Setting(const std::string& key) {
    assert(IsKnownKey(key) && "a setting read by a subsystem must be listed in kSettingKeys (src/config/AOTConst.cpp)");
    auto it = Settings().find(key);
    if (it == Settings().end()) return std::nullopt;
    return it->second;
}

// Overrides come last and so win: port 9000 in app.json and 9100 in overrides leaves 9100. The
// result is false once Set has refused a key or value.
bool AOTConst::Configure(const std::string& appFolder, const std::map<std::string, std::string>& overrides) {
    bool accepted = true;
    std::filesystem::path file = std::filesystem::path(appFolder) / "app.json";
    std::error_code ec;
    // The error_code form does not throw, and a missing app.json is no error: the defaults stand.
    if (std::filesystem::is_regular_file(file, ec)) {
        std::ifstream in(file);
        // The false turns parse exceptions off; malformed text gives a discarded value, which is
        // tested next.
        auto json = nlohmann::json::parse(in, nullptr, false);
        if (json.is_discarded() || !json.is_object()) {
            engine::Debug::LogError("app.json is not a JSON object: " + file.string());
        } else {
            if (json.contains("appVersion") && json["appVersion"].is_string())
                engine::Application::set_version(json["appVersion"].get<std::string>());
            if (json.contains("settings") && json["settings"].is_object()) {
                for (auto& [key, value] : json["settings"].items()) {
                    // Set stands left of && so that it runs even after an earlier refusal. dump
                    // turns 20013 into "20013" and true into "true", but would put quotes around a
                    // string, so strings are taken with get.
                    accepted = Set(key, value.is_string() ? value.get<std::string>() : value.dump()) && accepted;
                }
            }
        }
    }
    for (auto& [key, value] : overrides) accepted = Set(key, value) && accepted;
    // Read from the gameVersion text resource; appVersion in app.json goes to the engine's own
    // version instead.
    gameVersion = GetVersion();
    return accepted;
}

void AOTConst::Reset() {
    Settings().clear();
    PostWebSource() = nullptr;
    gameVersion = "1.0";
    debugMode = false;
    testApk = false;
    webUrl = defaultWebUrl;
    IP = defaultIP;
    port = 20013;
    // Default-built records undo what Set changed in the web request defaults.
    engine::WebRequest::SetDefaultLimits({});
    engine::WebRequest::SetDefaultTransport({});
    AOTMetaAssemblyNames() = {"mscorlib.dll.bytes", "System.dll.bytes", "System.Core.dll.bytes"};
}

}  // namespace hotstart
