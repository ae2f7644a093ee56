// A transfer's outcome (the result and error() texts the update depends on)
// and its hand-over to the main thread; the count of completions a main
// thread may sleep on.

#include <curl/curl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "engine/web_request_internal.h"

namespace hotstart {

namespace engine {

namespace detail {

namespace {

const char* StandardReasonPhrase(long code) {
    switch (code) {
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 425: return "Too Early";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return nullptr;
    }
}

// The standard phrase where there is one, so the text does not depend on the
// server; otherwise the server's own (HTTP/2 sends none).
std::string StatusError(long code, const std::string& serverReason) {
    const char* standard = StandardReasonPhrase(code);
    std::string reason = standard ? standard : serverReason.empty() ? "Unknown Error" : serverReason;
    return "HTTP/1.1 " + std::to_string(code) + " " + reason;
}

WebRequest::Result Classify(CURLcode code) {
    switch (code) {
        case CURLE_WRITE_ERROR:
        case CURLE_OUT_OF_MEMORY:
        case CURLE_BAD_CONTENT_ENCODING:
        case CURLE_FILESIZE_EXCEEDED:
            return WebRequest::Result::DataProcessingError;
        case CURLE_TOO_MANY_REDIRECTS:
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_HTTP3:
            return WebRequest::Result::ProtocolError;
        default:
            return WebRequest::Result::ConnectionError;
    }
}

int HttpVersionNumber(long version) {
    switch (version) {
        case CURL_HTTP_VERSION_1_0: return 10;
        case CURL_HTTP_VERSION_1_1: return 11;
        case CURL_HTTP_VERSION_2_0: return 20;
        case CURL_HTTP_VERSION_3: return 30;
        default: return 0;
    }
}

// Requests that have become done, for a main thread that sleeps until one
// does. Never destroyed: the I/O thread may publish while exit runs.
struct Completions {
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t count = 0;  // guarded by mutex

    static Completions& Instance() {
        static auto* completions = new Completions();
        return *completions;
    }
};

}  // namespace

void Complete(Transfer& t, CURLcode code) {
    long status = 0;
    long version = 0;
    if (t.easy) {
        curl_easy_getinfo(t.easy.get(), CURLINFO_RESPONSE_CODE, &status);
        curl_easy_getinfo(t.easy.get(), CURLINFO_HTTP_VERSION, &version);
    }
    t.responseCode.store(status, std::memory_order_relaxed);
    t.httpVersion = HttpVersionNumber(version);
    // An answer without a body byte still decides what a resumed file keeps.
    if (code == CURLE_OK && t.easy && !t.begun && t.fd >= 0 && t.kept.load(std::memory_order_relaxed) > 0 &&
        !BeginBody(&t)) {
        code = CURLE_WRITE_ERROR;
    }
    t.easy.reset();
    t.headers.reset();
    if (code == CURLE_OK && status >= 400) {
        Publish(t, WebRequest::Result::ProtocolError, StatusError(status, t.reason));
    } else if (code == CURLE_OK) {
        Publish(t, WebRequest::Result::Success, std::nullopt);
    } else if (t.fileErrno != 0) {
        Publish(t, WebRequest::Result::DataProcessingError,
                "cannot write " + t.bodyFile + ": " + std::strerror(t.fileErrno));
    } else if (t.tooLarge) {
        Publish(t, WebRequest::Result::DataProcessingError,
                "Response body larger than " + std::to_string(t.maxBytes) + " bytes");
    } else if (!t.rangeError.empty()) {
        Publish(t, WebRequest::Result::DataProcessingError, t.rangeError);
    } else {
        std::string text = t.curlError[0] ? std::string(t.curlError) : curl_easy_strerror(code);
        Publish(t, Classify(code), std::move(text));
    }
}

void Publish(Transfer& t, WebRequest::Result result, std::optional<std::string> error) {
    if (t.fd >= 0) {
        if (close(t.fd) != 0 && result == WebRequest::Result::Success) {
            result = WebRequest::Result::DataProcessingError;
            error = "cannot write " + t.bodyFile + ": " + std::strerror(errno);
        }
        t.fd = -1;
    }
    const std::uint64_t kept = t.kept.load(std::memory_order_relaxed);
    t.resumedFrom = t.discard ? 0 : kept;
    t.bodyLength = t.discard ? 0 : kept + t.bodyBytes;
    if (t.digest && result == WebRequest::Result::Success) t.md5Hex = HexDigest(t.digest.get());
    t.digest.reset();
    t.started.store(true, std::memory_order_relaxed);
    t.result = result;
    t.error = std::move(error);
    // Moved, never copied: the handle reads the very buffer curl filled.
    t.body = std::make_shared<const std::string>(std::move(t.buffer));
    t.done.store(true, std::memory_order_release);
    auto& completions = Completions::Instance();
    {
        std::lock_guard<std::mutex> lock(completions.mutex);
        ++completions.count;
    }
    completions.changed.notify_all();
}

std::uint64_t CompletionCount() {
    auto& completions = Completions::Instance();
    std::lock_guard<std::mutex> lock(completions.mutex);
    return completions.count;
}

bool WaitForCompletion(std::uint64_t seen, std::chrono::steady_clock::duration timeout) {
    auto& completions = Completions::Instance();
    std::unique_lock<std::mutex> lock(completions.mutex);
    return completions.changed.wait_for(lock, timeout, [&] { return completions.count > seen; });
}

}  // namespace detail

}  // namespace engine

}  // namespace hotstart
