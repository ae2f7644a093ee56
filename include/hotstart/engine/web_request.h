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
//   // A manifest in a body file, asked for compressed (a text in memory
//   // with a maxBytes is by default):
//   engine::WebRequest::Get(url, {.bodyFile = part, .maxBytes = 64 << 20, .compressed = true});
//
//   // A large file straight to disk, queued behind the others of lane 1:
//   engine::WebRequest::Get(url, {.bodyFile = "data/a.bin.part", .lane = 1});
//
//   // Six at once on lane 2, each continuing what an earlier try left in its
//   // file, hashed as it arrives:
//   engine::WebRequest::Get(url, {.bodyFile = part, .lane = 2, .laneConcurrency = 6,
//                                 .resume = true, .ifRange = etagOfTheFirstAnswer, .md5 = true});
//   ... request->md5(), request->bodyLength(), request->etag() once done
//
//   // Instead of polling in a loop: sleep until something ends.
//   auto seen = engine::WebRequest::CompletionCount();
//   ... poll the requests ...; if nothing ended:
//   engine::WebRequest::WaitForCompletion(seen, std::chrono::milliseconds(16));
//
// URLs: "http://", "https://", "file://", or a plain path, read from disk; a
// relative plain path is taken under Application::streamingAssetsPath() as
// it is when the request is made. Redirects are followed (up to 32), but only
// to http and https, so a server can never make the client read a local file.
//
// States of a request (the main thread sees each change on its next poll):
//   waiting   (lane requests only) made, held back until its lane has room;
//             started() false; nothing has reached the network
//   running   handed to the transport; started() true; isDone() false, result()
//             InProgress, error() nullopt, the body reads empty,
//             responseCode() 0 until the status line arrives
//   done      isDone() true; result() and error() tell the outcome; the body
//             is complete and immutable (also the body of an error status);
//             etag(), lastModified(), md5(), bodyLength() are readable
//   disposed  after Dispose(): the body is released; isDone() true; a
//             transfer cut short reads ConnectionError, "Request aborted"
// Dropping the last handle disposes the request. A request without a lane
// is running as soon as it is made.
//
// Outcomes:
//   Success              the transfer ended and any HTTP status is below 400
//   ProtocolError        HTTP status 400 or above; error() is
//                        "HTTP/1.1 {code} {reason phrase}", e.g. "HTTP/1.1 404 Not Found"
//   ConnectionError      no answer (refused, unreachable, a missing file,
//                        aborted, a time limit passed: see Limits); error()
//                        is the transport's description (curl's) or the limit's text
//   DataProcessingError  the answer could not be taken in (a body past
//                        Options::maxBytes or too large to hold, a body file
//                        that cannot be written, a broken content encoding,
//                        a range answer for other bytes than asked); error()
//                        says why
//
// Connections: kept and reused between requests. Over HTTPS the server is
// asked for HTTP/2 (ALPN) and, where it speaks it, the requests to it share
// one connection; requests wait for that connection rather than opening
// others. Cleartext HTTP/2 is used only with http2PriorKnowledge.
// Certificates are always checked, against the system's CAs or a CA file.
//
// Threads: every transfer is started, limited in time and ended on one
// request thread, and its bytes are moved by a transport: libcurl on a thread
// of its own around one multi handle, or the host's (UseTransport,
// engine/web_transport.h). Both threads start with the first request and stop
// at exit. They only move bytes, into memory or a request's body file (and
// hash them when asked): they never call into the engine, and the main thread
// never touches a body before the request is done. Handles are for the main
// thread; so are the static setters.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "hotstart/export.h"

namespace hotstart {

namespace engine {

namespace detail {
struct Transfer;
}

class WebTransport;

class HOTSTART_API WebRequest {
public:
    enum class Result { InProgress, Success, ConnectionError, ProtocolError, DataProcessingError };

    // Name/value pairs, sent in this order as application/x-www-form-urlencoded.
    using FormFields = std::vector<std::pair<std::string, std::string>>;

    // How a request is sent; Get(url) takes the defaults.
    struct Options {
        // Non-empty: the body is written to this file (created, or truncated,
        // when the transfer starts) as it arrives instead of being held in
        // memory; text() and bytes() stay empty, downloadProgress() counts as
        // usual. The body of an error status goes there too. The file is the
        // caller's: it stays after the request ends, whatever the outcome, and
        // is written no more once isDone() is true. A file that cannot be
        // opened or written ends the request as DataProcessingError.
        std::string bodyFile;
        // Non-zero: the requests of one lane start in the order they were
        // made, at most laneConcurrency of them at once; each waiting one
        // starts on the request thread the moment one before it ends, on a
        // connection the lane keeps where the server allows. Requests of
        // other lanes and of none run beside them.
        std::uint32_t lane = 0;
        // This request's own time limits; unset ones take the process-wide
        // defaults (SetDefaultLimits) as they are when the request is made.
        std::optional<double> connectTimeoutSeconds;
        std::optional<double> stallSeconds;
        // Non-zero: the most body bytes taken in (an error status's body
        // too; for a resumed body the whole file counts). An announced
        // Content-Length above it ends the request before a byte is written;
        // a body without one ends the moment it would pass the limit, so a
        // body file never grows past it. Either way the result is
        // DataProcessingError, "Response body larger than {N} bytes". Zero: a
        // body in memory is bounded by 1 GiB (the same error), one in a file
        // is not bounded.
        std::uint64_t maxBytes = 0;
        // Set: the query of the address is taken when the transfer starts
        // (for a request of a lane, when its turn comes, not when it was
        // made), and appended as "?" + text ("&" + text when the address has
        // a query already). The cache-busting time stamp uses it, so that a
        // file fetched late in a long download still carries a fresh one.
        // WARNING: it runs on the request thread, so it must be thread-safe and
        // quick (no engine calls, nothing that waits); it may run after the
        // request's handle was dropped, never after the request is done, and
        // its captures are released on the request thread.
        std::function<std::string()> queryAtStart;
        // How many requests of the lane run at once (at least 1). The lane
        // takes the value of each request as it reaches the lane, so the
        // requests of one lane should agree on it.
        std::uint32_t laneConcurrency = 1;
        // With a lane: this request waits ahead of the lane's queued ones
        // (the next to start when a running one ends) instead of behind
        // them; a retry uses it, so it is not held up by the queued window.
        bool laneFront = false;
        // With a bodyFile: continue the file from its current length. The
        // request asks "Range: bytes={length}-", with "If-Range: {ifRange}"
        // when ifRange is set (the ETag or Last-Modified of the answer that
        // began the file, as etag()/lastModified() gave it), so that a file
        // that changed on the server comes whole instead of patched.
        // WARNING: without ifRange a changed file would be patched onto the
        // old part; only a caller that checks the whole file afterwards (the
        // diff download checks its MD5) may resume without one. Then:
        //   206 from {length}  the body is appended; resumedFrom() = length
        //   200 (range ignored, or the file changed)
        //                      the file starts over with this body
        //   416 (nothing there to continue, e.g. the file shrank)
        //                      the request is sent again without a range, once,
        //                      and the file starts over
        //   206 from elsewhere DataProcessingError "range answer from byte
        //                      {X}, asked for {length}"; the file is emptied
        //   400 or above       ProtocolError as usual; the file is kept as it
        //                      was (the error body is not written), so a later
        //                      try may resume it
        // Never is a whole body appended to a partial one. An empty or
        // missing file starts over as without resume.
        bool resume = false;
        std::string ifRange;
        // Hash the body with MD5 as it arrives, on the transport's thread; for a
        // resumed file the bytes already there are read and hashed first, so
        // md5() covers the whole file. Costs no second read by the caller.
        // NOTE: that first read runs on the transport's thread and may hold
        // up its other transfers meanwhile (a few milliseconds for a part of
        // a few MiB).
        bool md5 = false;
        // PEM file of the CAs to trust for https instead of the system's
        // (a server with a certificate of its own). Empty: the default
        // (SetDefaultTransport). Certificates are checked either way.
        std::string caFile;
        // Speak HTTP/2 on cleartext http:// without asking first (for servers
        // known to offer it, like nginx with "listen ... http2"). Unset: the
        // default (SetDefaultTransport). https always asks by ALPN.
        // WARNING: with libcurl before 8.0 (Debian 12 has 7.88) such requests
        // share no connection: libcurl breaks a reused one, so each opens
        // its own. Over TLS the requests multiplex with any libcurl.
        std::optional<bool> http2PriorKnowledge;
        // Ask an http(s) server to compress the answer ("Accept-Encoding:
        // gzip", and zstd where libcurl decodes it); the body, its length,
        // its MD5 and maxBytes are then of the decoded bytes, so a body
        // that decodes past maxBytes (a compression bomb) ends at the limit
        // as DataProcessingError, whatever its compressed size. Not while a
        // body file is resumed: a range would count compressed bytes.
        // Unset: on for a body held in memory with a maxBytes of its own
        // (the texts a client fetches: version file, manifest, version
        // check), off for the rest (bundles are compressed already, and are
        // fetched as they are).
        std::optional<bool> compressed;
    };

    // Every request is bounded in time, so that a server that stalls ends the
    // request as a ConnectionError instead of holding it forever:
    //   connect  setting up the connection (TCP, and TLS for https) takes
    //            longer than this; error() is curl's text, e.g.
    //            "Connection timeout after 10001 ms"
    //   stall    no byte of the answer (status, headers or body) arrives for
    //            this long, counted from the start of the transfer and from
    //            every byte received; error() is "no data for {N} s"
    //            (N as set, e.g. "no data for 15 s", "no data for 0.5 s")
    // Fractions of a second are allowed. A value that is not above zero is a
    // programming error (asserted).
    // The most streams one HTTP/2 connection carries at once, whatever the
    // server announces (its SETTINGS_MAX_CONCURRENT_STREAMS bounds them too).
    static constexpr std::uint32_t kMaxStreams = 256;

    struct Limits {
        double connectTimeoutSeconds = 10;
        double stallSeconds = 15;
    };
    // Main thread; applies to requests made afterwards. The launcher sets
    // them from its settings at start.
    static void SetDefaultLimits(Limits limits);
    static Limits DefaultLimits();

    // How connections are made when a request does not say.
    struct Transport {
        std::string caFile;                // empty: the system's CAs
        bool http2PriorKnowledge = false;  // cleartext HTTP/2 without asking
    };
    // Main thread; applies to requests made afterwards.
    static void SetDefaultTransport(Transport transport);
    static Transport DefaultTransport();

    // The HTTP stack for http and https requests made afterwards: the
    // host's own (a platform's system stack), or libcurl again with null.
    // file:// and plain paths are always read by the built-in one. What the
    // engine keeps and what a transport must do: engine/web_transport.h.
    // Main thread.
    static void UseTransport(std::shared_ptr<WebTransport> transport);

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
    // waits for room on its lane. True once done.
    bool started() const;
    // Fraction of the announced length received so far (for a resumed body,
    // of the whole file); 0 while the length is unknown, 1 once done
    // (whatever the outcome).
    float downloadProgress() const;
    // Body bytes this transfer has taken in so far (not those a resumed file
    // held before it); readable at any time, for a progress that follows the
    // bytes. Drops back to 0 when a resumed file starts over.
    std::uint64_t receivedBytes() const;
    Result result() const;
    // The HTTP status of the final answer; 0 before it arrives and for files.
    long responseCode() const;
    // nullopt while running and after success; otherwise the reason.
    std::optional<std::string> error() const;

    // Of the final answer, once done (nullopt before, and when the server
    // sent none): its validators, for a later resume's ifRange.
    std::optional<std::string> etag() const;
    std::optional<std::string> lastModified() const;
    // The HTTP version of the final answer once done: 10, 11, 20 or 30; 0
    // before and for files.
    int httpVersion() const;
    // Where the body continued a resumed file, once done: its length before
    // this transfer; 0 when the body started from the beginning.
    std::uint64_t resumedFrom() const;
    // With Options::md5, once done with Success: the lowercase hex MD5 of
    // the whole body (for a body file, of the file's content, resumed part
    // included). nullopt without md5, while running and after a failure.
    std::optional<std::string> md5() const;
    // Once done: the length of the whole body taken in (for a body file, of
    // the file, resumed part included); 0 while running.
    std::uint64_t bodyLength() const;

    // The body, unchanged; empty until done and after Dispose. The reference
    // stays valid until Dispose.
    const std::string& text() const;
    std::span<const std::uint8_t> bytes() const;
    // The same body, shared without a copy: it outlives Dispose for whoever
    // keeps it (a bundle loaded from it). Null until done and after Dispose.
    std::shared_ptr<const std::string> sharedBytes() const;

    // Aborts a running transfer and releases the body. Safe to call twice.
    void Dispose();

    // Requests that have become done so far, in the whole process (each
    // counts once, also when aborted). Any thread.
    static std::uint64_t CompletionCount();
    // Sleeps until CompletionCount() passes `seen` or the time-out ends;
    // true when it passed. For a main thread that has nothing to do until a
    // request ends, instead of polling in a loop.
    static bool WaitForCompletion(std::uint64_t seen, std::chrono::steady_clock::duration timeout);

    // Stops the request thread and the built-in transport: running transfers
    // end as aborted, later requests end at once as ConnectionError. Runs by
    // itself at exit; the player may call it earlier for an orderly shutdown.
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
    Result disposedResult_ = Result::ConnectionError;
    long disposedCode_ = 0;
    std::optional<std::string> disposedError_;
};

HOTSTART_API const char* WebRequestResultName(WebRequest::Result result);

}  // namespace engine

}  // namespace hotstart
