#pragma once
// The HTTP stack under the web requests. The engine's own is libcurl; a host
// that must use the platform's (a phone's system stack, with its proxies,
// certificates and radio policy) gives one of its own:
//
//   class PlatformTransport : public engine::WebTransport {
//   public:
//       std::shared_ptr<engine::WebExchange> Start(engine::WebExchangeRequest request,
//                                                  std::shared_ptr<engine::WebExchangeSink> sink) override {
//           auto call = std::make_shared<PlatformCall>(std::move(request), std::move(sink));
//           call->Send();   // returns at once; the platform calls back on its threads
//           return call;    // PlatformCall : WebExchange, Cancel() cancels the call
//       }
//   };
//   engine::WebRequest::UseTransport(std::make_shared<PlatformTransport>());
//
// and then, from the platform's callbacks, in this order:
//   sink->OnActivity(0)            while the status line and headers arrive (optional)
//   sink->OnHead(head)             once, for the final answer (after redirects and 1xx)
//   sink->OnBody(bytes) ...        the body as it arrives, decoded
//   sink->OnEnd(std::nullopt)      or sink->OnEnd(WebExchangeFailure{...}), once
// A false from OnActivity, OnHead or OnBody means the engine refuses the
// answer (too large, a file that cannot be written, a range it did not ask
// for): end the exchange and call OnEnd with any failure; the engine reports
// its own reason.
//
// What stays the engine's whatever the transport: lanes and their order,
// the stall limit, body files, resume and its range answers, the MD5 digest,
// the byte limits (also of decoded bytes), the outcome and its texts, and
// the hand-over to the main thread. What is the transport's: connections
// and their reuse, TLS and its certificate check, the connect time limit,
// redirects, and decoding a compressed answer.
//
// Threads (see also WebRequest):
//   Start    runs on the engine's request thread, never the main thread. It
//            must return at once (no network wait) and must not call the
//            sink itself; the calls come later, on any thread of the
//            transport's.
//   sink     the calls for one exchange come one at a time, in the order
//            above, never two at once. Each returns quickly: it writes to
//            memory or a file, it never waits on the network or the main
//            thread. Calls for different exchanges may run at the same time.
//   Cancel   may come from any engine thread at any time, also after OnEnd
//            and more than once. After Cancel, sink calls are ignored (they
//            return false); the transport ends the exchange and releases
//            its sink soon, with or without OnEnd.
// A transport is only ever asked for http:// and https:// addresses;
// file:// and plain paths are read by the engine's own.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "hotstart/export.h"

namespace hotstart {

namespace engine {

using WebHeaders = std::vector<std::pair<std::string, std::string>>;

// One request as the transport sends it.
struct WebExchangeRequest {
    // http:// or https://, the query included.
    std::string url;
    // "GET" or "POST".
    std::string method = "GET";
    // Sent as given (e.g. "Range", "If-Range", "Content-Type"), after the
    // transport's own (Host, User-Agent, Accept-Encoding).
    WebHeaders headers;
    std::string body;
    // Setting up the connection (TCP, and TLS for https) may take this long;
    // past it the exchange ends as a Connection failure.
    double connectTimeoutSeconds = 10;
    // PEM file of the CAs to trust instead of the system's. Empty: the
    // system's. Certificates are checked either way.
    std::string caFile;
    // Cleartext HTTP/2 without asking first (a transport that cannot may
    // speak HTTP/1.1).
    bool http2PriorKnowledge = false;
    // Ask for a compressed answer (gzip, and what else the transport
    // decodes) and give the body to OnBody decoded.
    bool decompress = false;
    // The body goes to a file and may be large: larger reads are welcome.
    bool large = false;
    // Follow redirects: at most this many, and only to http and https.
    int maxRedirects = 32;
};

// The final answer's status line and headers.
struct WebAnswerHead {
    // The HTTP status; 0 for an answer without one (a local file).
    long status = 0;
    // The server's reason phrase, as sent (HTTP/2 sends none).
    std::string reason;
    // 10, 11, 20 or 30; 0 where there is none.
    int httpVersion = 0;
    // The announced length of the body as sent (compressed, for a
    // compressed answer); -1 when none was announced.
    std::int64_t contentLength = -1;
    // Every header of the final answer, in the order received.
    WebHeaders headers;
};

struct WebExchangeFailure {
    enum class Kind {
        Connection,  // no answer, or it broke off: refused, unreachable, the connect time limit, reset
        Protocol,    // the server spoke wrongly: a malformed answer, too many redirects
        Data,        // the answer could not be decoded (a broken compressed body)
    };
    Kind kind = Kind::Connection;
    // For error(): the stack's own description, e.g. "Connection refused".
    std::string text;
};

// The engine's side of one exchange. Any transport thread, one call at a time.
class HOTSTART_API WebExchangeSink {
public:
    virtual ~WebExchangeSink() = default;
    // Bytes of the answer arrived (status line, headers, or body bytes as
    // sent, `wireBodyBytes` of them so far); keeps the stall limit from
    // ending a slow but moving answer, and bounds a compressed one on the wire.
    virtual bool OnActivity(std::uint64_t wireBodyBytes) = 0;
    virtual bool OnHead(const WebAnswerHead& head) = 0;
    virtual bool OnBody(std::span<const std::uint8_t> bytes) = 0;
    // The exchange ended: nullopt when the answer arrived whole (whatever its
    // status), else why it did not.
    virtual void OnEnd(std::optional<WebExchangeFailure> failure) = 0;
};

// A running exchange, as the transport keeps it.
class HOTSTART_API WebExchange {
public:
    virtual ~WebExchange() = default;
    virtual void Cancel() = 0;
};

class HOTSTART_API WebTransport {
public:
    virtual ~WebTransport() = default;
    virtual std::shared_ptr<WebExchange> Start(WebExchangeRequest request, std::shared_ptr<WebExchangeSink> sink) = 0;
};

}  // namespace engine

}  // namespace hotstart
