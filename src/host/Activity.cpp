/*
 * Answers host calls by method name from the files of one app folder. The constructor reads
 * host.json once and keeps two ids and a table of configuration file aliases. Call returns the ids
 * directly or goes through ReadConfig, which opens and parses the XML file again on each lookup.
 * One process-wide slot holds the current activity; it is empty until SetCurrent fills it.
 */
#include "hotstart/host/Activity.h"

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include <filesystem>
#include <fstream>

#include "hotstart/engine/log.h"

namespace hotstart {

namespace host {

namespace {
std::shared_ptr<Activity>& CurrentSlot() {
    // Built on first use, so it does not depend on the order in which static objects are
    // initialised.
    static std::shared_ptr<Activity> activity;
    return activity;
}

bool SafeFileName(const std::string& name) {
    // "../a.xml" already fails on its slash; ".." has no separator and needs a test of its own.
    return !name.empty() && name.find('/') == std::string::npos && name.find('\\') == std::string::npos &&
           name != "." && name != "..";
}
}  // namespace

std::shared_ptr<Activity> Activity::Current() { return CurrentSlot(); }
void Activity::SetCurrent(std::shared_ptr<Activity> activity) { CurrentSlot() = std::move(activity); }

DesktopActivity::DesktopActivity(std::string appFolder) : appFolder_(std::move(appFolder)) {
    auto file = std::filesystem::path(appFolder_) / "host.json";
    std::ifstream in(file);
    if (!in) {
        engine::Debug::LogWarning("host.json not found: " + file.string());
        return;
    }
    // With exceptions turned off, broken JSON comes back as a discarded value, which the next line
    // tests.
    auto json = nlohmann::json::parse(in, nullptr, false);
    if (json.is_discarded() || !json.is_object()) {
        engine::Debug::LogError("host.json is not a JSON object: " + file.string());
        return;
    }
    pfid_ = json.value("pfid", "");
    chid_ = json.value("chid", "");
    if (json.contains("configFiles") && json["configFiles"].is_object()) {
        for (auto& [name, path] : json["configFiles"].items()) {
            if (path.is_string()) configFiles_[name] = path.get<std::string>();
        }
    }
}

std::string DesktopActivity::ReadConfig(const std::string& xmlName, const std::string& key) const {
    auto it = configFiles_.find(xmlName);
    // A name without an alias stands for itself. The file name check comes after this step, so it
    // covers the aliases from host.json as well as the caller's names.
    std::string fileName = it != configFiles_.end() ? it->second : xmlName;
    // Configuration files live in the app folder itself, nowhere else.
    if (!SafeFileName(fileName)) {
        engine::Debug::LogError("GetMyConfig refused the file name " + fileName);
        return {};
    }
    pugi::xml_document doc;
    auto path = std::filesystem::path(appFolder_) / fileName;
    if (!doc.load_file(path.c_str())) {
        engine::Debug::LogWarning("GetMyConfig could not read " + path.string());
        return {};
    }
    for (auto node : doc.document_element().children()) {
        // The first match in document order wins. For the key "a", both <a>7</a> and <item key="a"
        // value="7"/> give "7".
        if (node.name() == key) return node.text().get();
        auto attr = node.attribute("key");
        if (!attr) attr = node.attribute("name");
        if (attr && key == attr.value()) {
            auto value = node.attribute("value");
            // A value attribute wins over the element's text even when it is empty.
            return value ? value.value() : node.text().get();
        }
    }
    return {};
}

std::string DesktopActivity::Call(const std::string& method, const std::vector<std::string>& args) {
    if (method == "GetPfid") return pfid_;
    if (method == "GetChid") return chid_;
    if (method == "GetMyConfig") {
        if (args.size() != 2) throw std::invalid_argument("GetMyConfig takes a file name and a key");
        return ReadConfig(args[0], args[1]);
    }
    if (method == "InstallApk") {
        engine::Debug::Log("InstallApk requested; the desktop host installs nothing");
        return {};
    }
    // An unknown name throws, so the caller can tell it from a known method whose answer is empty.
    throw MissingMethod(method);
}

}  // namespace host

}  // namespace hotstart
