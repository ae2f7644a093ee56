// The version-check request: who the client is, and where the resources are.
#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "hotstart/config/AOTConst.h"
#include "hotstart/diagnostics/D.h"
#include "hotstart/engine/application.h"
#include "hotstart/engine/log.h"
#include "hotstart/engine/web_request.h"
#include "platform/SDKUtils.h"
#include "hotstart/ui/UIUpdate.h"
#include "update/UpdateMgr.h"
#include "update/update_internal.h"
#include "util/LogText.h"

namespace hotstart {

using update_internal::ForLog;
using update_internal::RefusedScheme;

namespace {

// The line that refuses an address of the answer, or nullopt when it is
// taken. The later steps log the address as it is, so one with a control
// character is refused like one that is not http(s).
std::optional<std::string> RefusedAddress(const std::string& url, bool isHost) {
    if (auto scheme = RefusedScheme(url)) {
        const std::string shown = ForLog(*scheme);
        return isHost ? fmt::format("SendPostRequest: a resource host with the scheme \"{}\" is left out", shown)
                      : fmt::format("SendPostRequest: the resource address scheme \"{}\" is refused", shown);
    }
    if (HasControlCharacter(url)) {
        const std::string shown = ForLog(url);
        return isHost
                   ? fmt::format("SendPostRequest: the resource host \"{}\" is left out: it holds a control character", shown)
                   : fmt::format("SendPostRequest: the resource address \"{}\" is refused: it holds a control character",
                                 shown);
    }
    return std::nullopt;
}

}  // namespace

namespace update_internal {

// Members are matched by exact name; a member of another type keeps the
// record's initial value, as a member the answer lacks does.
std::optional<ServerJson> ReadServerJson(const std::string& text) {
    auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return std::nullopt;
    ServerJson record;
    auto take = [&](const char* name, auto& field) {
        auto it = json.find(name);
        if (it == json.end()) return;
        using T = std::decay_t<decltype(field)>;
        if constexpr (std::is_same_v<T, std::string>) {
            if (it->is_string()) field = it->template get<std::string>();
        } else if constexpr (std::is_same_v<T, bool>) {
            if (it->is_boolean()) field = it->template get<bool>();
        } else {
            if (it->is_number_integer()) field = it->template get<int>();
        }
    };
    take("url", record.url);
    take("ip", record.ip);
    take("port", record.port);
    take("update", record.update);
    take("state", record.state);
    take("report", record.report);
    if (auto urls = json.find("urls"); urls != json.end() && urls->is_array()) {
        for (const auto& url : *urls) {
            if (url.is_string()) record.urls.push_back(url.get<std::string>());
        }
    }
    return record;
}

}  // namespace update_internal

engine::Routine UpdateMgr::SendPostRequest() {
    std::vector<std::pair<std::string, std::string>> fields = {
        {"pfid", SDKUtils::GetPfid()},
        {"chid", SDKUtils::GetChid()},
        {"version", engine::Application::version()},
        {"resversion", std::to_string(curVersion)},
        {"gameVersion", AOTConst::gameVersion},
    };
    // For rollouts by share: a stable random id of this installation.
    if (auto send = AOTConst::Setting("sendInstallationId"); send && (*send == "true" || *send == "1")) {
        fields.emplace_back("installId", update_internal::InstallationId());
    }
    for (const auto& [name, value] : fields) {
        engine::Debug::LogError("SendPostRequest:" + name + ":" + value);
    }
    const std::string postWeb = AOTConst::postWeb();
    if (auto scheme = RefusedScheme(postWeb)) {
        D::LogError(fmt::format("SendPostRequest error: the address scheme \"{}\" is refused: {}", *scheme,
                                ForLog(postWeb)));
        UIUpdate::Instance()->ShowExit("post请求失败");
        co_return;
    }
    auto request = engine::WebRequest::PostForm(postWeb, fields, {.maxBytes = update_internal::kMaxTextBytes});
    engine::WaitUntil answered{[request] { return request->isDone(); }};
    co_yield answered;

    if (request->result() == engine::WebRequest::Result::Success) {
        std::string text = request->text();
        request->Dispose();
        D::LogError("SendPostRequest success: " + ForLog(text));
        OnServerAnswer(text);
        co_return;
    }
    D::LogError("SendPostRequest error: " + ForLog(request->error().value_or("")));
    request->Dispose();
    UIUpdate::Instance()->ShowExit("post请求失败");
}

void UpdateMgr::OnServerAnswer(const std::string& text) {
    auto answer = update_internal::ReadServerJson(text);
    if (!answer) {
        // Not a JSON object: the same end as a failed request.
        D::LogError("SendPostRequest error: the answer is not a JSON object");
        UIUpdate::Instance()->ShowExit("post请求失败");
        return;
    }
    D::LogError(fmt::format("SendPostRequest url:{} ip:{}  port:{} update:{} state:{}", ForLog(answer->url),
                            ForLog(answer->ip), answer->port, answer->update ? "True" : "False", answer->state));
    if (answer->url.empty()) {
        UIUpdate::Instance()->ShowExit("SendPostRequest post url Error");
        return;
    }
    // Also with "update": false: the address is still kept as the resource
    // address and handed to game code through DownloadUrl().
    if (auto refused = RefusedAddress(answer->url, false)) {
        D::LogError(*refused);
        UIUpdate::Instance()->ShowExit("SendPostRequest post url Error");
        return;
    }
    AOTConst::webUrl = answer->url;
    update_internal::SetReportAddress(answer->report);
    resourceHosts_.clear();
    std::size_t ignored = 0;
    for (const auto& url : answer->urls) {
        if (auto refused = RefusedAddress(url, true)) {
            D::LogError(*refused);
            continue;
        }
        if (url == answer->url || std::find(resourceHosts_.begin(), resourceHosts_.end(), url) != resourceHosts_.end()) {
            continue;
        }
        // Each host is tried in turn on every failure: their number bounds
        // the time to the retry panel.
        if (resourceHosts_.size() == kMaxFallbackHosts) {
            ++ignored;
            continue;
        }
        resourceHosts_.push_back(url);
    }
    if (ignored > 0) {
        D::LogError(fmt::format("SendPostRequest: {} more resource hosts are ignored; the first {} are used", ignored,
                                kMaxFallbackHosts));
    }
    isIosCheck = answer->state == 0;
    isOpenUpdate = answer->update;
    if (answer->update) {
        BeginRemote();
    } else {
        LoadAOTandStartGame();
    }
}

}  // namespace hotstart
