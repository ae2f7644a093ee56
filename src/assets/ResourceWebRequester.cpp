#include "hotstart/assets/ResourceWebRequester.h"

#include <cassert>

#include "hotstart/diagnostics/D.h"
#include "hotstart/engine/asset_bundle.h"
#include "hotstart/engine/web_request.h"
#include "util/LogText.h"

namespace hotstart {

namespace AssetBundles {

namespace {
constexpr const char* kNewRequestFailed = "New www failed!!!";
}

void ResourceWebRequester::Init(std::string name, std::string url, bool noCache) {
    assetbundleName_ = std::move(name);
    url_ = std::move(url);
    noCache_ = noCache;
    maxBytes_ = 0;
    disposeWhenDone_ = false;
    www_req.reset();
    startFailed_ = false;
    state_ = State::Queued;
}

void ResourceWebRequester::Start() {
    assert(state_ == State::Queued && "Start of a requester that is not queued");
    // An empty address is what the path helpers give for a refused path
    // (already logged); fetching it would read the packaged folder itself.
    if (!url_.empty()) www_req = engine::WebRequest::Get(url_, {.maxBytes = maxBytes_});
    if (!www_req) {
        D::LogError(kNewRequestFailed);
        startFailed_ = true;
        state_ = State::Done;
        return;
    }
    state_ = State::Running;
}

void ResourceWebRequester::Update() {
    if (IsDone() || !www_req) return;
    // Done is read before the error: a transfer that ends between the two
    // reads would otherwise look done without its error (and log nothing).
    // The error is read once per poll, and only a failed transfer has one,
    // so a running request costs no allocation here.
    const bool done = www_req->isDone();
    std::optional<std::string> failure = www_req->error();
    const bool failed = failure && !failure->empty();
    if (!done && !failed) return;
    state_ = State::Done;
    // The error may carry the server's words (a status line, a header).
    if (failed) D::LogError(EscapeForLog(*failure) + "url:" + EscapeForLog(url_));
}

float ResourceWebRequester::Progress() const {
    if (IsDone()) return 1.0f;
    if (!www_req) return 0.0f;
    return www_req->downloadProgress();
}

void ResourceWebRequester::Dispose() {
    // The manager still steps a queued or running requester: recycled now,
    // it would be handed out again while in use. Its pass recycles it.
    if (state_ == State::Queued || state_ == State::Running) {
        if (!disposeWhenDone_) {
            D::LogError("Dispose of a requester that is not done (" + EscapeForLog(url_) +
                        "): it is recycled once its fetch ends");
        }
        disposeWhenDone_ = true;
        return;
    }
    disposeWhenDone_ = false;
    if (www_req) www_req->Dispose();
    www_req.reset();
    state_ = State::Idle;
    Recycle(this);
}

const std::string& ResourceWebRequester::text() const {
    static const std::string empty;
    return www_req ? www_req->text() : empty;
}

std::span<const std::uint8_t> ResourceWebRequester::bytes() const {
    return www_req ? www_req->bytes() : std::span<const std::uint8_t>();
}

std::shared_ptr<engine::AssetBundle> ResourceWebRequester::assetbundle() const {
    if (!www_req) return nullptr;
    auto body = www_req->sharedBytes();
    if (!body) return nullptr;
    return engine::AssetBundle::LoadFromMemory(std::move(body));
}

int ResourceWebRequester::httpVersion() const { return www_req ? www_req->httpVersion() : 0; }

std::optional<std::string> ResourceWebRequester::error() const {
    if (startFailed_) return std::string(kNewRequestFailed);
    if (!www_req) return std::nullopt;
    std::optional<std::string> failure = www_req->error();
    if (failure && failure->empty()) return std::nullopt;
    return failure;
}

}  // namespace AssetBundles

}  // namespace hotstart
