/*
 * Each Get or PostForm call ends in Send, which settles address, transport, limits and options
 * into one Transfer and submits it as its last step. From then on the handle polls: live counters
 * are atomics and can be read at any time, while the outcome fields and the body are reached
 * through finished(), which yields nothing before the done flag is set. Dispose copies the result,
 * error and status into the handle and lets the Transfer go, so those three still answer
 * afterwards. The process-wide defaults sit behind one mutex and are copied into each request when
 * it is made.
 */
#include "hotstart/engine/web_request.h"

// The main thread's handle of a web request, addresses and forms, and the
// process-wide defaults. The transfer itself is the request thread's and its
// transport's (web_request_internal.h says which file holds which part).

#include <algorithm>
#include <cassert>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <limits>
#include <mutex>

#include "engine/web_request_internal.h"
#include "hotstart/engine/application.h"

namespace hotstart {

namespace engine {

using detail::kAborted;
using detail::kMaxBodyBytes;
using detail::Transfer;

namespace detail {

namespace {
bool HasScheme(const std::string& url) {
    auto colon = url.find("://");
    if (colon == std::string::npos || colon == 0) return false;
    if (!std::isalpha(static_cast<unsigned char>(url[0]))) return false;
    return std::all_of(url.begin(), url.begin() + colon, [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    });
}

// Works byte by byte, so a UTF-8 character becomes several escapes. The loop variable is unsigned
// because a negative char would break both isalnum and the kHex index. A space (0x20) gives "%20",
// and byte 0xC3 gives "%C3" (12, then 3).
void AppendEscaped(std::string& out, std::string_view text, bool keepSlash) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (unsigned char c : text) {
        bool plain = std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || (keepSlash && c == '/');
        if (plain) {
            out += char(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
}

// A plain path becomes a file URL so that files and servers share one code
// path (progress, errors, the request thread). Resolved here, on the main
// thread, because the application's folders are main-thread state.
std::string ToTransferUrl(const std::string& url) {
    if (url.empty() || HasScheme(url)) return url;
    std::filesystem::path path(url);
    if (path.is_relative()) path = std::filesystem::path(Application::streamingAssetsPath()) / path;
    std::error_code ignored;
    // With an error_code this overload reports failure by an empty path instead of throwing; the
    // path as built so far is used then.
    auto absolute = std::filesystem::absolute(path, ignored);
    std::string out = "file://";
    AppendEscaped(out, (absolute.empty() ? path : absolute).lexically_normal().string(), true);
    return out;
}

// Escaping both sides leaves '&' and '=' as separators only: {"a", "1 2"}, {"b", "x&y"} gives
// "a=1%202&b=x%26y". Order, duplicates and empty values are kept.
std::string EncodeForm(const WebRequest::FormFields& fields) {
    std::string out;
    for (const auto& [name, value] : fields) {
        if (!out.empty()) out += '&';
        AppendEscaped(out, name, false);
        out += '=';
        AppendEscaped(out, value, false);
    }
    return out;
}

}  // namespace

}  // namespace detail

WebRequest::WebRequest(Token, std::string url) : url_(std::move(url)) {}

WebRequest::~WebRequest() { Dispose(); }

std::shared_ptr<WebRequest> WebRequest::Get(std::string url) { return Send(std::move(url), false, {}, {}); }

std::shared_ptr<WebRequest> WebRequest::Get(std::string url, Options options) {
    return Send(std::move(url), false, {}, std::move(options));
}

std::shared_ptr<WebRequest> WebRequest::PostForm(std::string url, const FormFields& fields) {
    return Send(std::move(url), true, detail::EncodeForm(fields), {});
}

std::shared_ptr<WebRequest> WebRequest::PostForm(std::string url, const FormFields& fields, Options options) {
    return Send(std::move(url), true, detail::EncodeForm(fields), std::move(options));
}

namespace {
std::mutex gDefaultsMutex;
WebRequest::Limits gDefaultLimits;        // guarded by gDefaultsMutex
WebRequest::Transport gDefaultTransport;  // guarded by gDefaultsMutex
// Never destroyed: a host's transport outlives every request, also those
// disposed while exit runs.
auto* gHostTransport = new std::shared_ptr<WebTransport>();  // guarded by gDefaultsMutex

void AssertPositive(double seconds) {
    assert(std::isfinite(seconds) && seconds > 0 && "a web request time limit must be above zero");
    (void)seconds;
}
}  // namespace

void WebRequest::SetDefaultLimits(Limits limits) {
    AssertPositive(limits.connectTimeoutSeconds);
    AssertPositive(limits.stallSeconds);
    std::lock_guard<std::mutex> lock(gDefaultsMutex);
    gDefaultLimits = limits;
}

WebRequest::Limits WebRequest::DefaultLimits() {
    std::lock_guard<std::mutex> lock(gDefaultsMutex);
    return gDefaultLimits;
}

void WebRequest::SetDefaultTransport(Transport transport) {
    std::lock_guard<std::mutex> lock(gDefaultsMutex);
    gDefaultTransport = std::move(transport);
}

WebRequest::Transport WebRequest::DefaultTransport() {
    std::lock_guard<std::mutex> lock(gDefaultsMutex);
    return gDefaultTransport;
}

void WebRequest::UseTransport(std::shared_ptr<WebTransport> transport) {
    // A null transport hands http and https back to the built-in one. Requests already made are
    // unaffected, since each Transfer holds the transport it was given.
    std::lock_guard<std::mutex> lock(gDefaultsMutex);
    *gHostTransport = std::move(transport);
}

namespace {
// The host's transport for http and https, the built-in one for the rest.
std::shared_ptr<WebTransport> TransportFor(const std::string& url) {
    // The returned pointer is copied before the lock is released, so a concurrent UseTransport
    // cannot pull it away.
    if (detail::IsHttpUrl(url)) {
        std::lock_guard<std::mutex> lock(gDefaultsMutex);
        if (*gHostTransport) return *gHostTransport;
    }
    return detail::CurlTransport();
}
}  // namespace

std::shared_ptr<WebRequest> WebRequest::Send(std::string url, bool post, std::string form, Options options) {
    auto request = std::make_shared<WebRequest>(Token{}, std::move(url));
    auto transfer = std::make_shared<Transfer>();
    Transfer& t = *transfer;
    t.url = detail::ToTransferUrl(request->url_);
    // Chosen from the converted address: a plain path is a file URL by now and gets the built-in
    // transport. url() still returns the caller's text.
    t.transport = TransportFor(t.url);
    t.post = post;
    t.form = std::move(form);
    t.bodyFile = std::move(options.bodyFile);
    t.lane = options.lane;
    t.laneConcurrency = options.laneConcurrency;
    t.laneFront = options.laneFront;
    t.queryAtStart = std::move(options.queryAtStart);
    // A body in memory is always bounded; one in a file only when asked.
    t.maxBytes = options.maxBytes > 0 ? options.maxBytes : std::numeric_limits<std::uint64_t>::max();
    // The sink compares against this one number, so "no limit" is the largest integer rather than
    // zero. With maxBytes 0, a body file gets that value and a body in memory gets kMaxBodyBytes.
    if (t.bodyFile.empty()) t.maxBytes = std::min<std::uint64_t>(t.maxBytes, kMaxBodyBytes);
    const Limits limits = DefaultLimits();
    t.connectTimeoutSeconds = options.connectTimeoutSeconds.value_or(limits.connectTimeoutSeconds);
    t.stallSeconds = options.stallSeconds.value_or(limits.stallSeconds);
    AssertPositive(t.connectTimeoutSeconds);
    AssertPositive(t.stallSeconds);
    // Tests t.bodyFile because options.bodyFile has been moved from. Without a file there is
    // nothing to resume.
    t.resume = options.resume && !t.bodyFile.empty();
    t.ifRange = std::move(options.ifRange);
    t.md5 = options.md5;
    const Transport transport = DefaultTransport();
    t.caFile = options.caFile.empty() ? transport.caFile : std::move(options.caFile);
    t.http2PriorKnowledge = options.http2PriorKnowledge.value_or(transport.http2PriorKnowledge);
    // Unless set by the caller, compression is on just for a body in memory with an explicit
    // limit. This must read options.maxBytes: t.maxBytes is no longer zero at this point, even
    // when no limit was asked for.
    t.compressed = options.compressed.value_or(t.bodyFile.empty() && options.maxBytes > 0);
    request->transfer_ = std::move(transfer);
    // Must stay last: the request thread may read the Transfer from here on, and its settings are
    // plain fields without a lock.
    detail::Submit(request->transfer_);
    return request;
}

void WebRequest::Shutdown() { detail::Shutdown(); }

// The gate to every non-atomic outcome field. The acquire load makes visible what was written
// before a matching release store of done. disposed_ is tested first because transfer_ is null
// after Dispose.
const Transfer* WebRequest::finished() const {
    if (disposed_ || !transfer_->done.load(std::memory_order_acquire)) return nullptr;
    return transfer_.get();
}

bool WebRequest::isDone() const { return disposed_ || finished() != nullptr; }

bool WebRequest::started() const { return disposed_ || transfer_->started.load(std::memory_order_relaxed); }

float WebRequest::downloadProgress() const {
    if (isDone()) return 1.0f;
    auto expected = transfer_->expected.load(std::memory_order_relaxed);
    if (expected <= 0) return 0.0f;
    // Both counts must match what expected measures. A compressed answer announces its wire
    // length, so wire bytes are compared; otherwise a resumed file's kept bytes count on both
    // sides: 600 kept, 200 of 400 new bytes received gives 800 / 1000 = 0.8.
    auto received = transfer_->encoded.load(std::memory_order_relaxed)
                        ? transfer_->wire.load(std::memory_order_relaxed)
                        : transfer_->kept.load(std::memory_order_relaxed) + transfer_->received.load(std::memory_order_relaxed);
    return std::min(1.0f, float(double(received) / double(expected)));
}

// Counts body bytes taken in by this exchange, after decoding and without the bytes a resumed file
// already had.
std::uint64_t WebRequest::receivedBytes() const {
    if (disposed_) return 0;
    return transfer_->received.load(std::memory_order_relaxed);
}

WebRequest::Result WebRequest::result() const {
    if (disposed_) return disposedResult_;
    const Transfer* t = finished();
    return t ? t->result : Result::InProgress;
}

long WebRequest::responseCode() const {
    if (disposed_) return disposedCode_;
    return transfer_->responseCode.load(std::memory_order_relaxed);
}

std::optional<std::string> WebRequest::error() const {
    if (disposed_) return disposedError_;
    const Transfer* t = finished();
    return t ? t->error : std::nullopt;
}

// Not saved by Dispose, like the other details below that go through finished(): read them before
// disposing.
std::optional<std::string> WebRequest::etag() const {
    const Transfer* t = finished();
    return t ? t->etag : std::nullopt;
}

std::optional<std::string> WebRequest::lastModified() const {
    const Transfer* t = finished();
    return t ? t->lastModified : std::nullopt;
}

int WebRequest::httpVersion() const {
    const Transfer* t = finished();
    return t ? t->httpVersion : 0;
}

std::uint64_t WebRequest::resumedFrom() const {
    const Transfer* t = finished();
    return t ? t->resumedFrom : 0;
}

std::optional<std::string> WebRequest::md5() const {
    const Transfer* t = finished();
    return t ? t->md5Hex : std::nullopt;
}

std::uint64_t WebRequest::bodyLength() const {
    const Transfer* t = finished();
    return t ? t->bodyLength : 0;
}

std::uint64_t WebRequest::CompletionCount() { return detail::CompletionCount(); }

bool WebRequest::WaitForCompletion(std::uint64_t seen, std::chrono::steady_clock::duration timeout) {
    return detail::WaitForCompletion(seen, timeout);
}

// The shared empty string gives the reference something to point at while there is no body.
const std::string& WebRequest::text() const {
    static const std::string empty;
    const Transfer* t = finished();
    return t && t->body ? *t->body : empty;
}

std::span<const std::uint8_t> WebRequest::bytes() const {
    const std::string& body = text();
    return {reinterpret_cast<const std::uint8_t*>(body.data()), body.size()};
}

std::shared_ptr<const std::string> WebRequest::sharedBytes() const {
    const Transfer* t = finished();
    return t ? t->body : nullptr;
}

// The outcome has to be copied before disposed_ is set, as finished() returns null from then on,
// and before transfer_ is released.
void WebRequest::Dispose() {
    if (disposed_ || !transfer_) return;
    if (const Transfer* t = finished()) {
        disposedResult_ = t->result;
        disposedError_ = t->error;
        disposedCode_ = t->responseCode.load(std::memory_order_relaxed);
    } else {
        // finished() was asked once, so a transfer that completes just after that still reads as
        // aborted. The status may be a real one, such as 200, if the head had already arrived.
        disposedResult_ = Result::ConnectionError;
        disposedError_ = kAborted;
        disposedCode_ = transfer_->responseCode.load(std::memory_order_relaxed);
        detail::Abort(transfer_);
    }
    disposed_ = true;
    // Drops this handle's share only; a body obtained through sharedBytes() lives on with its
    // holder.
    transfer_.reset();
}

const char* WebRequestResultName(WebRequest::Result result) {
    // No default case, so compilers that check enum switches can point out a newly added result.
    switch (result) {
        case WebRequest::Result::InProgress: return "InProgress";
        case WebRequest::Result::Success: return "Success";
        case WebRequest::Result::ConnectionError: return "ConnectionError";
        case WebRequest::Result::ProtocolError: return "ProtocolError";
        case WebRequest::Result::DataProcessingError: return "DataProcessingError";
    }
    return "Unknown";
}

}  // namespace engine

}  // namespace hotstart
