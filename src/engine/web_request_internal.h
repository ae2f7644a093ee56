#pragma once
// What the parts of the web requests share (engine/web_request.h is the
// public side, engine/web_transport.h the seam to the HTTP stack): the state
// of one transfer, and the functions each part offers the others.
//   web_request.cpp             the main thread's handle, addresses and forms,
//                               and the defaults
//   web_request_io.cpp          the request thread: lanes, starts, time
//                               limits, aborts, transfers that end; it hands
//                               each exchange to a transport
//   web_request_body.cpp        the engine's side of an exchange (the sink):
//                               the answer's head, the body into memory or a
//                               file, resume and its range answers, the digest
//   web_request_completion.cpp  a transfer's outcome and its hand-over to the
//                               main thread, and the count of completions
//   web_transport_curl.cpp      the built-in transport: libcurl on a thread
//                               of its own, one multi handle

#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "hotstart/engine/web_request.h"
#include "hotstart/engine/web_transport.h"

namespace hotstart {

namespace engine {

namespace detail {

// A body is held whole in memory; anything announced or grown past this is
// refused instead of exhausting memory.
constexpr std::size_t kMaxBodyBytes = std::size_t(1) << 30;
constexpr const char* kAborted = "Request aborted";

using Clock = std::chrono::steady_clock;

// http and https: the addresses a host's transport is given, and those a
// compressed answer is asked for.
inline bool IsHttpUrl(const std::string& url) {
    return url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0;
}

struct DigestDeleter {
    void operator()(EVP_MD_CTX* digest) const { EVP_MD_CTX_free(digest); }
};
using Digest = std::unique_ptr<EVP_MD_CTX, DigestDeleter>;

class ExchangeSink;

struct Transfer {
    // Fixed before the request thread sees the transfer (url takes its
    // query there, when it starts).
    std::string url;
    bool post = false;
    std::string form;
    std::string bodyFile;
    std::uint32_t lane = 0;
    std::uint32_t laneConcurrency = 1;
    bool laneFront = false;
    std::uint64_t maxBytes = 0;
    std::function<std::string()> queryAtStart;
    double connectTimeoutSeconds = 0;
    double stallSeconds = 0;
    bool resume = false;
    std::string ifRange;
    bool md5 = false;
    std::string caFile;
    bool http2PriorKnowledge = false;
    bool compressed = false;
    std::shared_ptr<WebTransport> transport;

    // Readable on the main thread at any time.
    std::atomic<std::uint64_t> received{0};  // this transfer's body bytes
    std::atomic<std::uint64_t> kept{0};      // a resumed file's bytes before them
    std::atomic<std::int64_t> expected{-1};  // the whole body, once announced
    // A compressed answer: `expected` is its length on the wire, and
    // `wire` the bytes of it received so far.
    std::atomic<bool> encoded{false};
    std::atomic<std::uint64_t> wire{0};
    std::atomic<long> responseCode{0};
    std::atomic<bool> started{false};
    std::atomic<bool> done{false};
    // When the exchange started or last received a byte (the stall limit).
    std::atomic<Clock::rep> lastActivity{0};

    // Written by the request thread before it sets `done` (release); read by
    // the main thread only after it has seen `done` (acquire).
    WebRequest::Result result = WebRequest::Result::InProgress;
    std::optional<std::string> error;
    std::shared_ptr<const std::string> body;
    std::optional<std::string> etag, lastModified;  // of the final answer
    int httpVersion = 0;
    std::uint64_t resumedFrom = 0;
    std::optional<std::string> md5Hex;
    std::uint64_t bodyLength = 0;

    // The request thread's; while an exchange runs, its sink's (behind the
    // sink's gate, which the request thread closes before it reads them).
    std::shared_ptr<ExchangeSink> sink;
    std::shared_ptr<WebExchange> exchange;
    Digest digest;
    std::string buffer;
    std::string reason;
    std::optional<std::string> contentRange;
    bool contentEncoding = false;  // the final answer names one
    bool begun = false;            // the final answer's head has come
    bool discard = false;          // its bytes are not the file's (see Options::resume)
    bool restarted = false;
    bool tooLarge = false;
    std::string rangeError;
    int fd = -1;
    int fileErrno = 0;
    std::uint64_t bodyBytes = 0;  // of this answer
    // How the transport ended the exchange.
    std::optional<WebExchangeFailure> failure;
};

// [SECTION] web_request_body.cpp

// The engine's side of one exchange: it takes the transport's calls into
// the transfer, one at a time, until the request thread closes it or the
// exchange ends.
class ExchangeSink final : public WebExchangeSink {
public:
    explicit ExchangeSink(std::shared_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
    bool OnActivity(std::uint64_t wireBodyBytes) override;
    bool OnHead(const WebAnswerHead& head) override;
    bool OnBody(std::span<const std::uint8_t> bytes) override;
    void OnEnd(std::optional<WebExchangeFailure> failure) override;
    // The request thread: no call of the transport reaches the transfer any
    // more (one running now is waited for).
    void Close();

private:
    std::mutex gate_;
    std::shared_ptr<Transfer> transfer_;  // guarded by gate_; null once closed
};

// Opens the body file (continued when resuming); false with errno set.
bool OpenBodyFile(Transfer& t);
bool ResetDigest(Transfer* t);
// The body file holds nothing of an earlier answer from here on.
bool StartFileOver(Transfer* t);
// The lowercase hex digest; the digest is spent.
std::string HexDigest(EVP_MD_CTX* digest);

// [SECTION] web_request_completion.cpp

// The outcome of a transfer whose exchange ended (Transfer::failure says
// how), published to the main thread.
void Complete(Transfer& t);
// Hands the transfer to the main thread as done: the body file is closed,
// the body and the outcome are set before `done`, and the completion count
// moves on.
void Publish(Transfer& t, WebRequest::Result result, std::optional<std::string> error);
std::uint64_t CompletionCount();
bool WaitForCompletion(std::uint64_t seen, std::chrono::steady_clock::duration timeout);

// [SECTION] web_request_io.cpp

// The request thread starts with the first transfer submitted.
void Submit(std::shared_ptr<Transfer> transfer);
void Abort(std::shared_ptr<Transfer> transfer);
// A sink's exchange ended (OnEnd came): the request thread takes it on.
void Ended(std::shared_ptr<Transfer> transfer, const ExchangeSink* sink);
// Stops the request thread if it runs, then the built-in transport.
void Shutdown();

// [SECTION] web_transport_curl.cpp

// The built-in transport (created with the first request: libcurl is
// initialised then, on the main thread).
const std::shared_ptr<WebTransport>& CurlTransport();
// Ends every exchange of the built-in transport and stops its thread.
void StopCurlTransport();

}  // namespace detail

}  // namespace engine

}  // namespace hotstart
