// The built-in transport: libcurl on a thread of its own around one multi
// handle. It moves each exchange's bytes to its sink: the status line and
// headers of every answer (the last one is the final answer's, after "100
// Continue" and redirects), the body as curl decodes it. Connections are
// kept and reused; requests to an HTTP/2 server share its connection, as many
// at once as it announces, up to WebRequest::kMaxStreams.
//
// [SECTION] the exchange and its callbacks
// [SECTION] the easy handle
// [SECTION] the thread

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "engine/web_request_internal.h"

namespace hotstart {

namespace engine {

namespace detail {

namespace {

// Receive buffer of a transfer into a file: fewer, larger writes.
constexpr long kFileBufferBytes = 512 * 1024;
// The thread looks at least this often for commands.
constexpr int kLongestPollMs = 1000;

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct HeaderListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, HeaderListDeleter>;

class CurlThread;

// [SECTION] the exchange and its callbacks

class CurlExchange final : public WebExchange, public std::enable_shared_from_this<CurlExchange> {
public:
    CurlExchange(CurlThread& owner, WebExchangeRequest request, std::shared_ptr<WebExchangeSink> sink)
        : request(std::move(request)), sink(std::move(sink)), owner_(owner) {}
    void Cancel() override;

    // The curl thread's alone from here on.
    WebExchangeRequest request;
    std::shared_ptr<WebExchangeSink> sink;
    EasyHandle easy;
    HeaderList headers;
    char curlError[CURL_ERROR_SIZE] = {};
    WebAnswerHead head;  // of the answer being read
    bool headSent = false;
    curl_off_t wireSeen = 0;

    // The final answer's head goes to the sink before its first body byte,
    // or at the end of an answer without one; false when the sink refused it.
    bool SendHead() {
        headSent = true;
        curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &head.status);
        long version = 0;
        curl_easy_getinfo(easy.get(), CURLINFO_HTTP_VERSION, &version);
        head.httpVersion = version == CURL_HTTP_VERSION_1_0   ? 10
                           : version == CURL_HTTP_VERSION_1_1 ? 11
                           : version == CURL_HTTP_VERSION_2_0 ? 20
                           : version == CURL_HTTP_VERSION_3   ? 30
                                                              : 0;
        curl_off_t length = -1;
        curl_easy_getinfo(easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        head.contentLength = length;
        return sink->OnHead(head);
    }

private:
    CurlThread& owner_;
};

// Returning less than n ends the transfer (CURLE_WRITE_ERROR): the sink
// refused the body and knows why.
std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* x = static_cast<CurlExchange*>(user);
    std::size_t n = size * count;
    if (!x->headSent && !x->SendHead()) return 0;
    return x->sink->OnBody({reinterpret_cast<const std::uint8_t*>(data), n}) ? n : 0;
}

std::string_view Trimmed(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}

// Status lines ("HTTP/1.1 404 Not Found") and headers; each status line
// forgets the headers before it.
std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto* x = static_cast<CurlExchange*>(user);
    std::size_t n = size * count;
    std::string_view line(data, n);
    if (line.substr(0, 5) == "HTTP/") {
        x->head = {};
        auto space = line.find(' ');
        if (space != std::string_view::npos) {
            line.remove_prefix(space + 1);
            std::size_t i = 0;
            while (i < line.size() && i < 3 && std::isdigit(static_cast<unsigned char>(line[i]))) ++i;
            x->head.reason = std::string(Trimmed(line.substr(i)));
        }
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        x->head.headers.emplace_back(std::string(Trimmed(line.substr(0, colon))),
                                     std::string(Trimmed(line.substr(colon + 1))));
    }
    return x->sink->OnActivity(0) ? n : 0;
}

// Bytes of a compressed answer on the wire, before curl decodes them.
int OnWireProgress(void* user, curl_off_t, curl_off_t now, curl_off_t, curl_off_t) {
    auto* x = static_cast<CurlExchange*>(user);
    if (now <= x->wireSeen) return 0;
    x->wireSeen = now;
    return x->sink->OnActivity(std::uint64_t(now)) ? 0 : 1;
}

// [SECTION] the easy handle

bool ReusesPriorKnowledgeConnections() {
    static const bool reuses = curl_version_info(CURLVERSION_NOW)->version_num >= 0x080000;
    return reuses;
}

// What a compressed request accepts: gzip, which every server offers, and
// zstd where this libcurl decodes it.
const char* AcceptedEncodings() {
    static const bool zstd = (curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_ZSTD) != 0;
    return zstd ? "gzip, zstd" : "gzip";
}

// Every option of the exchange's new easy handle, the address last: curl's
// code for a malformed one, else CURLE_OK.
CURLcode SetUpEasy(CurlExchange& x) {
    const WebExchangeRequest& r = x.request;
    CURL* e = x.easy.get();
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, long(std::ceil(r.connectTimeoutSeconds * 1000)));
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, x.curlError);
    curl_easy_setopt(e, CURLOPT_PRIVATE, &x);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &x);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &x);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, r.maxRedirects > 0 ? 1L : 0L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, long(r.maxRedirects));
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https,file");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_USERAGENT, "hotstart");
    if (r.large) curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kFileBufferBytes);
    const bool cleartext = r.url.rfind("http://", 0) == 0;
    const bool priorKnowledge = r.http2PriorKnowledge && cleartext;
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION,
                     long(priorKnowledge ? CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE : CURL_HTTP_VERSION_2TLS));
    if (priorKnowledge && !ReusesPriorKnowledgeConnections()) {
        // WARNING: libcurl before 8.0 breaks a reused prior-knowledge
        // connection ("Error in the HTTP2 framing layer"): each such request
        // gets a connection of its own, slower but whole.
        curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    } else if (priorKnowledge || !cleartext) {
        // Where a connection may carry several requests, wait for it instead
        // of opening one more beside it.
        curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
    }
    if (!r.caFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, r.caFile.c_str());

    curl_slist* list = nullptr;
    if (r.method == "POST") {
        // No "Expect: 100-continue" round trip before the body.
        list = curl_slist_append(list, "Expect:");
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body.data());
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(r.body.size()));
    }
    for (const auto& [name, value] : r.headers) list = curl_slist_append(list, (name + ": " + value).c_str());
    if (r.decompress) {
        curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, AcceptedEncodings());
        curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &OnWireProgress);
        curl_easy_setopt(e, CURLOPT_XFERINFODATA, &x);
        curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    }
    x.headers.reset(list);
    if (list) curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);
    // Set last: a malformed URL fails here with curl's own text.
    return curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
}

WebExchangeFailure::Kind KindOf(CURLcode code) {
    switch (code) {
        case CURLE_WRITE_ERROR:
        case CURLE_OUT_OF_MEMORY:
        case CURLE_BAD_CONTENT_ENCODING:
        case CURLE_FILESIZE_EXCEEDED:
            return WebExchangeFailure::Kind::Data;
        case CURLE_TOO_MANY_REDIRECTS:
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_HTTP3:
            return WebExchangeFailure::Kind::Protocol;
        default:
            return WebExchangeFailure::Kind::Connection;
    }
}

WebExchangeFailure FailureOf(const CurlExchange& x, CURLcode code) {
    return {KindOf(code), x.curlError[0] ? std::string(x.curlError) : curl_easy_strerror(code)};
}

// [SECTION] the thread

class CurlThread {
public:
    CurlThread();
    void Start(std::shared_ptr<CurlExchange> exchange);
    void Cancel(std::shared_ptr<CurlExchange> exchange);
    void Stop();

private:
    void Run();
    bool TakeCommands();
    void Hand(const std::shared_ptr<CurlExchange>& exchange);
    void Remove(const std::shared_ptr<CurlExchange>& exchange);
    void CollectFinished();

    std::mutex mutex_;
    std::vector<std::shared_ptr<CurlExchange>> toStart_, toCancel_;  // guarded by mutex_
    bool stopping_ = false;                                          // guarded by mutex_

    CURLM* multi_ = nullptr;
    std::thread thread_;
    // The curl thread's alone: exchanges handed to curl, by their raw address
    // (what CURLOPT_PRIVATE gives back).
    std::unordered_map<CurlExchange*, std::shared_ptr<CurlExchange>> active_;
};

void CurlExchange::Cancel() { owner_.Cancel(shared_from_this()); }

CurlThread::CurlThread() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    multi_ = curl_multi_init();
    // Keep enough idle connections that a burst of parallel requests can be
    // followed by another without reconnecting. Measured against 128 (more
    // than a download runs at once): the same over 50 ms links, and 32 is
    // faster on a near server (scripts/bench-update's loopback run, 2,000
    // files of 16 KiB: 0.42 s against 0.55 s). libcurl's own size follows the
    // transfers still running, and the end of a burst closes most of what
    // the next one would reuse.
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 32L);
    // Requests to an HTTP/2 server share its connection.
    curl_multi_setopt(multi_, CURLMOPT_PIPELINING, long(CURLPIPE_MULTIPLEX));
    // Streams of one connection: as many as the server announces, up to
    // this (libcurl's own default is 100); a lane's concurrency bounds them
    // below it.
    curl_multi_setopt(multi_, CURLMOPT_MAX_CONCURRENT_STREAMS, long(WebRequest::kMaxStreams));
    thread_ = std::thread([this] { Run(); });
}

void CurlThread::Start(std::shared_ptr<CurlExchange> exchange) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) {
        // Ended by the caller's own stop; nothing reaches the sink.
        return;
    }
    toStart_.push_back(std::move(exchange));
    curl_multi_wakeup(multi_);
}

void CurlThread::Cancel(std::shared_ptr<CurlExchange> exchange) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    toCancel_.push_back(std::move(exchange));
    curl_multi_wakeup(multi_);
}

void CurlThread::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;
        stopping_ = true;
        curl_multi_wakeup(multi_);
    }
    if (thread_.joinable()) thread_.join();
    curl_multi_cleanup(multi_);
    multi_ = nullptr;
    curl_global_cleanup();
}

void CurlThread::Run() {
    while (TakeCommands()) {
        int running = 0;
        curl_multi_perform(multi_, &running);
        CollectFinished();
        // Returns early on socket activity, curl's own timers or a wakeup.
        curl_multi_poll(multi_, nullptr, 0, kLongestPollMs, nullptr);
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        toStart_.clear();
        toCancel_.clear();
    }
    while (!active_.empty()) Remove(active_.begin()->second);
}

bool CurlThread::TakeCommands() {
    std::vector<std::shared_ptr<CurlExchange>> starts, cancels;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return false;
        starts.swap(toStart_);
        cancels.swap(toCancel_);
    }
    // One cancelled before it started never reaches the network.
    for (auto& x : cancels) {
        auto queued = std::find(starts.begin(), starts.end(), x);
        if (queued != starts.end()) starts.erase(queued);
    }
    for (auto& x : starts) Hand(x);
    for (auto& x : cancels) {
        if (active_.count(x.get()) != 0) Remove(x);
    }
    return true;
}

void CurlThread::Hand(const std::shared_ptr<CurlExchange>& exchange) {
    CurlExchange& x = *exchange;
    x.easy.reset(curl_easy_init());
    if (!x.easy) {
        x.sink->OnEnd(WebExchangeFailure{WebExchangeFailure::Kind::Connection, "curl_easy_init failed"});
        return;
    }
    CURLcode rc = SetUpEasy(x);
    if (rc != CURLE_OK) {
        x.sink->OnEnd(FailureOf(x, rc));
        x.easy.reset();
        return;
    }
    CURLMcode added = curl_multi_add_handle(multi_, x.easy.get());
    if (added != CURLM_OK) {
        x.easy.reset();
        x.sink->OnEnd(WebExchangeFailure{WebExchangeFailure::Kind::Connection, curl_multi_strerror(added)});
        return;
    }
    active_.insert_or_assign(&x, exchange);
}

void CurlThread::Remove(const std::shared_ptr<CurlExchange>& exchange) {
    auto keep = exchange;
    active_.erase(keep.get());
    curl_multi_remove_handle(multi_, keep->easy.get());
    keep->easy.reset();
    keep->headers.reset();
    keep->sink.reset();
}

void CurlThread::CollectFinished() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        CurlExchange* raw = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &raw);
        CURLcode code = message->data.result;
        auto it = active_.find(raw);
        if (it == active_.end()) continue;
        auto keep = it->second;
        // An answer without a body byte still has its head (and it still
        // decides what a resumed file keeps).
        if (code == CURLE_OK && !keep->headSent && !keep->SendHead()) code = CURLE_WRITE_ERROR;
        std::optional<WebExchangeFailure> failure;
        if (code != CURLE_OK) failure = FailureOf(*keep, code);
        auto sink = keep->sink;
        // Off curl first: the connection goes on to the next request at once.
        Remove(keep);
        sink->OnEnd(std::move(failure));
    }
}

class CurlTransportImpl final : public WebTransport {
public:
    std::shared_ptr<WebExchange> Start(WebExchangeRequest request, std::shared_ptr<WebExchangeSink> sink) override {
        auto exchange = std::make_shared<CurlExchange>(thread_, std::move(request), std::move(sink));
        thread_.Start(exchange);
        return exchange;
    }
    void Stop() { thread_.Stop(); }

private:
    CurlThread thread_;
};

// Never destroyed: requests disposed while exit runs find it stopped.
CurlTransportImpl* gCurl = nullptr;

}  // namespace

const std::shared_ptr<WebTransport>& CurlTransport() {
    static auto* transport = [] {
        auto* impl = new CurlTransportImpl();
        gCurl = impl;
        // A shared pointer that never deletes it.
        return new std::shared_ptr<WebTransport>(impl, [](WebTransport*) {});
    }();
    return *transport;
}

void StopCurlTransport() {
    if (gCurl) gCurl->Stop();
}

}  // namespace detail

}  // namespace engine

}  // namespace hotstart
