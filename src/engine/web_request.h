#pragma once
// Web requests: HTTP(S) GET and form POST, file:// and plain-path reads, sent
// in the background and polled from the main thread.
//
//   auto request = engine::WebRequest::Get("http://127.0.0.1:8080/res_version.bytes");
//   ... once a frame:
//   if (!request->isDone()) return;              // downloadProgress() meanwhile
//   if (auto error = request->error()) { log *error; }
//   else use(request->text());                   // or bytes(), sharedBytes()
//   request->Dispose();                          // also aborts a running transfer
//
//   engine::WebRequest::PostForm(url, {{"pfid", "kya"}, {"chid", "1"}});
//
//   // Every request is bounded in time (see Limits); one may set its own:
//   engine::WebRequest::Get(url, {.stallSeconds = 0.5});
//
//   // At most 64 KiB, with the cache-busting stamp taken when it starts:
//   engine::WebRequest::Get(url, {.lane = 1, .maxBytes = 64 << 10, .queryAtStart = &Stamp});
//
//   // A large file straight to disk, queued behind the others of lane 1:
//   engine::WebRequest::Get(url, {.bodyFile = "data/a.bin.part", .lane = 1});
//
// URLs: "http://", "https://", "file://", or a plain path, read from disk; a
// relative plain path is taken under Application::streamingAssetsPath() as
// it is when the request is made. Redirects are followed (up to 32), but only
// to http and https, so a server can never make the client read a local file.
//
// States of a request (the main thread sees each change on its next poll):
//   running   made by Get/PostForm and handed to the I/O thread at once;
//             isDone() false, result() InProgress, error() nullopt, the body
//             reads empty, responseCode() 0 until the status line arrives
//   done      isDone() true; result() and error() tell the outcome; the body
//             is complete and immutable (also the body of an error status)
//   disposed  after Dispose(): the body is released; isDone() true; a
//             transfer cut short reads ConnectionError, "Request aborted"
// Dropping the last handle disposes the request.
//
// Outcomes:
//   Success              the transfer ended and any HTTP status is below 400
//   ProtocolError        HTTP status 400 or above; error() is
//                        "HTTP/1.1 {code} {reason phrase}", e.g. "HTTP/1.1 404 Not Found"
//   ConnectionError      no answer (refused, unreachable, a missing file,
//                        aborted, a time limit passed: see Limits); error()
//                        is curl's description or the limit's text
//   DataProcessingError  the answer could not be taken in (a body past
//                        Options::maxBytes or too large to hold, a body file
//                        that cannot be written, a broken content encoding);
//                        error() says why
//
// Threads: every transfer runs on one I/O thread around one curl multi handle
// (connections are kept and reused between requests). The thread starts with
// the first request and stops at exit. It only moves bytes, into memory or a
// request's body file: it never calls into the engine, and the main thread
// never touches a body before the request is done. Handles are for the main
// thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace engine {

namespace detail {
struct Transfer;
}

class WebRequest {
public:
    enum class Result { InProgress, Success, ConnectionError, ProtocolError, DataProcessingError };

    // Name/value pairs, sent in this order as application/x-www-form-urlencoded.
    using FormFields = std::vector<std::pair<std::string, std::string>>;

    // How a GET is sent; Get(url) takes the defaults.
    struct Options {
        // Non-empty: the body is written to this file (created, or truncated,
        // when the transfer starts) as it arrives instead of being held in
        // memory; text() and bytes() stay empty, downloadProgress() counts as
        // usual. The body of an error status goes there too. The file is the
        // caller's: it stays after the request ends, whatever the outcome, and
        // is written no more once isDone() is true. A file that cannot be
        // opened or written ends the request as DataProcessingError.
        std::string bodyFile;
        // Non-zero: the requests of one lane run one after another, in the
        // order they were made; each starts on the I/O thread the moment the
        // one before it ends, on the same connection where the server keeps
        // it open. Requests of other lanes and of none run beside them.
        std::uint32_t lane = 0;
        // This request's own time limits; unset ones take the process-wide
        // defaults (SetDefaultLimits) as they are when the request is made.
        std::optional<double> connectTimeoutSeconds;
        std::optional<double> stallSeconds;
        // Non-zero: the most body bytes taken in (an error status's body
        // too). An announced Content-Length above it ends the request before
        // a byte is written; a body without one ends the moment it would pass
        // the limit, so a body file never grows past it. Either way the
        // result is DataProcessingError, "Response body larger than {N}
        // bytes". Zero: a body in memory is bounded by 1 GiB (the same error),
        // one in a file is not bounded.
        std::uint64_t maxBytes = 0;
        // Set: the query of the address is taken when the transfer starts
        // (for a request of a lane, when its turn comes, not when it was
        // made), and appended as "?" + text ("&" + text when the address has
        // a query already). The cache-busting time stamp uses it, so that a
        // file fetched late in a long download still carries a fresh one.
        // WARNING: it runs on the I/O thread, so it must be thread-safe and
        // quick (no engine calls, nothing that waits); it may run after the
        // request's handle was dropped, never after the request is done.
        std::function<std::string()> queryAtStart;
    };

    // Every request is bounded in time, so that a server that stalls ends the
    // request as a ConnectionError instead of holding it forever:
    //   connect  setting up the connection (TCP, and TLS for https) takes
    //            longer than this; error() is curl's text, e.g.
    //            "Connection timed out after 10001 milliseconds"
    //   stall    no byte of the answer (status, headers or body) arrives for
    //            this long, counted from the start of the transfer and from
    //            every byte received; error() is "no data for {N} s"
    //            (N as set, e.g. "no data for 15 s", "no data for 0.5 s")
    // Fractions of a second are allowed. A value that is not above zero is a
    // programming error (asserted).
    struct Limits {
        double connectTimeoutSeconds = 10;
        double stallSeconds = 15;
    };
    // Main thread; applies to requests made afterwards. The launcher sets
    // them from its settings at start.
    static void SetDefaultLimits(Limits limits);
    static Limits DefaultLimits();

    static std::shared_ptr<WebRequest> Get(std::string url);
    static std::shared_ptr<WebRequest> Get(std::string url, Options options);
    static std::shared_ptr<WebRequest> PostForm(std::string url, const FormFields& fields);
    static std::shared_ptr<WebRequest> PostForm(std::string url, const FormFields& fields, Options options);

    ~WebRequest();
    WebRequest(const WebRequest&) = delete;
    WebRequest& operator=(const WebRequest&) = delete;

    const std::string& url() const { return url_; }
    bool isDone() const;
    // Whether the transfer has been handed to the network: false while it
    // waits for the requests before it on its lane. True once done.
    bool started() const;
    // Fraction of the announced length received so far; 0 while the length
    // is unknown, 1 once done (whatever the outcome).
    float downloadProgress() const;
    Result result() const;
    // The HTTP status of the final answer; 0 before it arrives and for files.
    long responseCode() const;
    // nullopt while running and after success; otherwise the reason.
    std::optional<std::string> error() const;

    // The body, unchanged; empty until done and after Dispose. The reference
    // stays valid until Dispose.
    const std::string& text() const;
    std::span<const std::uint8_t> bytes() const;
    // The same body, shared without a copy: it outlives Dispose for whoever
    // keeps it (a bundle loaded from it). Null until done and after Dispose.
    std::shared_ptr<const std::string> sharedBytes() const;

    // Aborts a running transfer and releases the body. Safe to call twice.
    void Dispose();

    // Stops the I/O thread: running transfers end as aborted, later requests
    // end at once as ConnectionError. Runs by itself at exit; the player may
    // call it earlier for an orderly shutdown.
    static void Shutdown();

private:
    struct Token {};

public:
    WebRequest(Token, std::string url);

private:
    static std::shared_ptr<WebRequest> Send(std::string url, bool post, std::string form, Options options);
    const detail::Transfer* finished() const;

    std::string url_;
    std::shared_ptr<detail::Transfer> transfer_;
    bool disposed_ = false;
    bool abortedByDispose_ = false;
    Result disposedResult_ = Result::ConnectionError;
    long disposedCode_ = 0;
    std::optional<std::string> disposedError_;
};

const char* WebRequestResultName(WebRequest::Result result);

}  // namespace engine
