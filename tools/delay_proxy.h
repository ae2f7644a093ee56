#pragma once
// `hotstart-delay-proxy`: a TCP proxy on 127.0.0.1 that holds every byte for
// a fixed time in each direction, so that a client and a server on one
// machine talk over a link with a round trip of twice that time (the update
// benchmark's stand-in for a player far from its CDN edge). Bytes go through
// unchanged and in order, each direction on its own; the end of one side's
// stream is passed on after the same delay (a half close); a connection
// reset or an error on either side closes both.
//
//   DelayProxy proxy({.targetPort = 8080, .oneWayDelay = std::chrono::milliseconds(25)});
//   std::thread thread([&] { proxy.Run(); });   // until Stop or maxRunTime
//   connect to 127.0.0.1:proxy.port()
//   proxy.Stop();                                // from any thread or a signal handler
//   thread.join();
//
// States: listening (after the constructor: the port is bound, nothing is
// accepted yet), running (inside Run: each accepted connection gets its own
// connection to the target at once, and the client's first bytes wait in
// their queue until it is made), stopped (Run has returned; every
// connection is closed). Run is one thread with one epoll set and a timer
// armed for the earliest byte due; it never calls back.
//
// Bounded: at most maxConnections at once (another is closed as it is
// accepted), at most queueBytes held per direction (reading that side pauses
// until the queue drains, as a full link would push back), and Run returns
// after maxRunTime whatever is in flight.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "tools/tool_error.h"

namespace hotstart::tool {

enum class DelayProxyFailure : int { Failure = 1, Usage = 2 };
using DelayProxyError = ToolError<DelayProxyFailure>;

struct DelayProxyOptions {
    int listenPort = 0;  // 0: any free port
    int targetPort = 0;  // on 127.0.0.1
    std::chrono::microseconds oneWayDelay{0};
    std::size_t maxConnections = 256;
    std::size_t queueBytes = std::size_t{8} << 20;
    std::chrono::seconds maxRunTime{600};
};

struct DelayProxyCounts {
    std::uint64_t connections = 0;  // accepted and served
    std::uint64_t refused = 0;      // closed at once: too many, or the target did not answer
    std::uint64_t bytesToTarget = 0;
    std::uint64_t bytesFromTarget = 0;
};

class DelayProxy {
public:
    // Binds 127.0.0.1:listenPort; throws DelayProxyError (Usage for bad
    // options, Failure when the port cannot be bound).
    explicit DelayProxy(const DelayProxyOptions& options);
    ~DelayProxy();
    DelayProxy(const DelayProxy&) = delete;
    DelayProxy& operator=(const DelayProxy&) = delete;

    int port() const;
    // Serves until Stop or maxRunTime; throws DelayProxyError when the
    // event loop itself fails. Call once.
    DelayProxyCounts Run();
    // Async-signal-safe.
    void Stop();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace hotstart::tool
