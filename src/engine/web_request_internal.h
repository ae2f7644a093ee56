#pragma once
// What the parts of the web requests share (engine/web_request.h is the
// public side): the state of one transfer, and the functions each part
// offers the others.
//   web_request.cpp             the main thread's handle and the defaults
//   web_request_curl.cpp        libcurl per transfer: URLs and forms, the easy
//                               handle's options, the body, resume, digest and
//                               header callbacks (on the I/O thread)
//   web_request_io.cpp          the I/O thread: one curl multi handle, lanes,
//                               time limits, transfers that end
//   web_request_completion.cpp  a transfer's outcome and its hand-over to the
//                               main thread, and the count of completions

#include <curl/curl.h>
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
#include <string>

#include "hotstart/engine/web_request.h"

namespace hotstart {

namespace engine {

namespace detail {

// A body is held whole in memory; anything announced or grown past this is
// refused instead of exhausting memory.
constexpr std::size_t kMaxBodyBytes = std::size_t(1) << 30;
constexpr const char* kAborted = "Request aborted";

using Clock = std::chrono::steady_clock;

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct HeaderListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, HeaderListDeleter>;
struct DigestDeleter {
    void operator()(EVP_MD_CTX* digest) const { EVP_MD_CTX_free(digest); }
};
using Digest = std::unique_ptr<EVP_MD_CTX, DigestDeleter>;

struct Transfer {
    // Fixed before the I/O thread sees the transfer (curlUrl takes its
    // query there, when it starts).
    std::string curlUrl;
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

    // Written by the I/O thread before it sets `done` (release); read by the
    // main thread only after it has seen `done` (acquire).
    WebRequest::Result result = WebRequest::Result::InProgress;
    std::optional<std::string> error;
    std::shared_ptr<const std::string> body;
    std::optional<std::string> etag, lastModified;  // of the final answer
    int httpVersion = 0;
    std::uint64_t resumedFrom = 0;
    std::optional<std::string> md5Hex;
    std::uint64_t bodyLength = 0;

    // The I/O thread's alone while the transfer runs.
    EasyHandle easy;
    HeaderList headers;
    Digest digest;
    std::string buffer;
    std::string reason;
    std::optional<std::string> contentRange;
    bool contentEncoding = false;  // the final answer names one
    char curlError[CURL_ERROR_SIZE] = {};
    bool begun = false;    // the final answer's body has begun
    bool discard = false;  // its bytes are not the file's (see Options::resume)
    bool restarted = false;
    bool tooLarge = false;
    std::string rangeError;
    int fd = -1;
    int fileErrno = 0;
    std::uint64_t bodyBytes = 0;  // of this answer
    // When the transfer started or last received a byte.
    Clock::time_point lastActivity;
};

// [SECTION] web_request_curl.cpp

// A plain path as a file URL (main thread: it reads the application's folders).
std::string ToCurlUrl(const std::string& url);
std::string EncodeForm(const WebRequest::FormFields& fields);
// Opens the body file (continued when resuming); false with errno set.
bool OpenBodyFile(Transfer& t);
bool ResetDigest(Transfer* t);
// The body file holds nothing of an earlier answer from here on.
bool StartFileOver(Transfer* t);
// The lowercase hex digest; the digest is spent.
std::string HexDigest(EVP_MD_CTX* digest);
// The first bytes of the final answer (or its end, for an answer without a
// body that meets a resumed file); false when the body is refused.
bool BeginBody(Transfer* t);
// Every option of the transfer's new easy handle, the address last: curl's
// code for a malformed one, else CURLE_OK.
CURLcode SetUpEasy(Transfer& t);

// [SECTION] web_request_completion.cpp

// The outcome of a transfer curl finished (or refused) with `code`,
// published to the main thread.
void Complete(Transfer& t, CURLcode code);
// Hands the transfer to the main thread as done: the body file is closed,
// the body and the outcome are set before `done`, and the completion count
// moves on.
void Publish(Transfer& t, WebRequest::Result result, std::optional<std::string> error);
std::uint64_t CompletionCount();
bool WaitForCompletion(std::uint64_t seen, std::chrono::steady_clock::duration timeout);

// [SECTION] web_request_io.cpp

// The I/O thread starts with the first transfer submitted.
void Submit(std::shared_ptr<Transfer> transfer);
void Abort(std::shared_ptr<Transfer> transfer);
// Stops the I/O thread if it runs.
void Shutdown();

}  // namespace detail

}  // namespace engine

}  // namespace hotstart
