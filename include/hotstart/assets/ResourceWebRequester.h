#pragma once
// The pooled handle of one fetch: a packaged file, a downloaded file or a
// remote address, read whole into memory.
//
//   auto* requester = AssetBundleManager::Instance()->RequestAssetFileAsync("package_name.bytes", true);
//   co_yield requester;                        // the manager's pass starts and polls it
//   if (requester->error()) { ... } else use(requester->text());
//   requester->Dispose();                      // once, after it is done
//
// States, and the frame of each change (the manager's per-frame pass runs in
// the Update step of the frame):
//   Idle     in the pool (Get hands it out unchanged)
//   Queued   Init by a request operation; in the manager's queue; Progress 0
//   Running  the first pass with a free slot (at most five run) calls Start
//   Done     the pass in which Update sees the transfer end, or at once when
//            Start gets no request; Progress 1, also after a failure
//   Idle     Dispose (by the caller for noCache, by the manager otherwise)
// `isOver` of the system is IsDone(): Done, or Idle (a disposed requester
// still reports the end it had).
// Dispose while Queued or Running is a misuse: it logs an error naming the
// address, and the requester is recycled by the manager's pass in which its
// fetch ends (the transfer runs on until then, bounded by its limits).
//
// Ownership: the pool owns the object (see PooledHandle.h); the manager holds
// it from Init until the fetch ends; afterwards the caller (noCache true) or
// the manager itself (noCache false, bundle requests it makes for loaders)
// until Dispose. The body stays readable until Dispose.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "hotstart/assets/PooledHandle.h"
#include "hotstart/assets/ResourceAsyncOperation.h"
#include "hotstart/export.h"

namespace hotstart {

namespace engine {
class AssetBundle;
class WebRequest;
}  // namespace engine

namespace AssetBundles {

class HOTSTART_API ResourceWebRequester final : public ResourceAsyncOperation, public PooledHandle<ResourceWebRequester> {
public:
    enum class State { Idle, Queued, Running, Done };

    // name: the key the manager tracks the fetch under; url: what is fetched.
    void Init(std::string name, std::string url, bool noCache);
    // Sends the GET; the engine runs it in the background.
    void Start();

    void Update() override;
    // An idle requester reports done, as it did when it was disposed.
    bool IsDone() const override { return state_ == State::Done || state_ == State::Idle; }
    float Progress() const override;
    // Aborts a transfer still running, drops the body and returns the
    // requester to its pool.
    void Dispose() override;

    State state() const { return state_; }
    const std::string& assetbundleName() const { return assetbundleName_; }
    const std::string& url() const { return url_; }
    // Before the fetch starts (while Queued): the most bytes the answer may
    // have; a larger one fails the fetch. 0, the default: the engine's bound.
    void set_maxBytes(std::uint64_t maxBytes) { maxBytes_ = maxBytes; }
    bool noCache() const { return noCache_; }

    // The body. Empty without a request (never started, disposed).
    const std::string& text() const;
    std::span<const std::uint8_t> bytes() const;
    // A bundle loaded from the body, or null. Every read loads again: read it
    // once and keep the result.
    std::shared_ptr<engine::AssetBundle> assetbundle() const;
    // nullopt while running and after success; the engine's error text after
    // a failure ("HTTP/1.1 404 Not Found", or the transport's reason), and
    // "New www failed!!!" when Start got no request.
    std::optional<std::string> error() const;
    // The HTTP version of the answer once done (10, 11, 20 or 30; 0 for a
    // file and without a request).
    int httpVersion() const;

private:
    friend class PooledHandle<ResourceWebRequester>;
    friend class AssetBundleManager;  // recycles a requester disposed too early
    ResourceWebRequester() = default;

    State state_ = State::Idle;
    bool disposeWhenDone_ = false;
    std::shared_ptr<engine::WebRequest> www_req;
    bool noCache_ = false;
    bool startFailed_ = false;
    std::string assetbundleName_;
    std::string url_;
    std::uint64_t maxBytes_ = 0;
};

}  // namespace AssetBundles

}  // namespace hotstart
