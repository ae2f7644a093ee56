// A transfer's outcome (the result and error() texts the update depends on)
// and its hand-over to the main thread; the count of completions a main
// thread may sleep on.

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "engine/main_wake.h"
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

WebRequest::Result Classify(WebExchangeFailure::Kind kind) {
    switch (kind) {
        case WebExchangeFailure::Kind::Data: return WebRequest::Result::DataProcessingError;
        case WebExchangeFailure::Kind::Protocol: return WebRequest::Result::ProtocolError;
        case WebExchangeFailure::Kind::Connection: break;
    }
    return WebRequest::Result::ConnectionError;
}

// Requests that have become done, for a main thread that sleeps until one
// does. Never destroyed: the request thread may publish while exit runs.
EventCount& Completions() {
    static auto* completions = new EventCount();
    return *completions;
}

}  // namespace

void Complete(Transfer& t) {
    const long status = t.responseCode.load(std::memory_order_relaxed);
    // The engine's own reasons first: the transport ended the exchange
    // because the sink refused the answer.
    if (t.fileErrno != 0) {
        Publish(t, WebRequest::Result::DataProcessingError,
                "cannot write " + t.bodyFile + ": " + std::strerror(t.fileErrno));
    } else if (t.tooLarge) {
        Publish(t, WebRequest::Result::DataProcessingError,
                "Response body larger than " + std::to_string(t.maxBytes) + " bytes");
    } else if (!t.rangeError.empty()) {
        Publish(t, WebRequest::Result::DataProcessingError, t.rangeError);
    } else if (t.failure) {
        std::string text = t.failure->text.empty() ? "the transfer failed" : t.failure->text;
        Publish(t, Classify(t.failure->kind), std::move(text));
    } else if (!t.begun) {
        Publish(t, WebRequest::Result::ProtocolError, "the exchange ended without an answer");
    } else if (status >= 400) {
        Publish(t, WebRequest::Result::ProtocolError, StatusError(status, t.reason));
    } else {
        Publish(t, WebRequest::Result::Success, std::nullopt);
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
    t.sink.reset();
    t.exchange.reset();
    t.result = result;
    t.error = std::move(error);
    // Moved, never copied: the handle reads the very buffer the body filled.
    t.body = std::make_shared<const std::string>(std::move(t.buffer));
    t.done.store(true, std::memory_order_release);
    Completions().Signal();
    MainWake().Signal();
}

std::uint64_t CompletionCount() { return Completions().Count(); }

bool WaitForCompletion(std::uint64_t seen, std::chrono::steady_clock::duration timeout) {
    return Completions().WaitPast(seen, timeout);
}

}  // namespace detail

}  // namespace engine

}  // namespace hotstart
