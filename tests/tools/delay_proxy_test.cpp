// The delaying proxy of the update benchmark, against plain sockets on
// 127.0.0.1: bytes through unchanged both ways, a half close passed on,
// the delay never shortened, and its bounds.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <random>
#include <string>
#include <thread>

#include "tools/delay_proxy.h"

using namespace hotstart;

using namespace hotstart::tool;
using namespace std::chrono_literals;

namespace {

// A blocking socket whose reads and writes give up after five seconds.
class Socket {
public:
    // Takes ownership of the descriptor and closes it in the destructor.
    explicit Socket(int fd) : fd_(fd) {
        timeval limit{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    }
    // Leaves -1 behind, so the moved-from object does not close the descriptor a second time.
    Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    int fd() const { return fd_; }

    static Socket Connect(int port) {
        Socket socket(::socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A failed connect is recorded but the socket is still returned, so the calling test goes
        // on to its own checks.
        EXPECT_EQ(::connect(socket.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        return socket;
    }
    bool SendAll(const std::string& bytes) {
        for (std::size_t sent = 0; sent < bytes.size();) {
            // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed
            // peer into an error return; without it SIGPIPE could end the whole test program.
            ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }
    // Everything up to the end of the stream; nullopt on an error or the time-out.
    std::optional<std::string> ReadToEnd() {
        std::string out;
        char buffer[65536];
        for (;;) {
            ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n == 0) return out;
            if (n < 0) return std::nullopt;
            out.append(buffer, static_cast<std::size_t>(n));
        }
    }
    // A stream that ends early also gives nullopt: with 4 bytes asked for and 2 received before
    // the end, the 2 are dropped.
    std::optional<std::string> ReadExactly(std::size_t size) {
        std::string out(size, '\0');
        for (std::size_t got = 0; got < size;) {
            ssize_t n = ::recv(fd_, out.data() + got, size - got, 0);
            if (n <= 0) return std::nullopt;
            got += static_cast<std::size_t>(n);
        }
        return out;
    }

private:
    int fd_;
};

// A server on 127.0.0.1 that serves one connection at a time with `serve`.
class Server {
public:
    template <class Serve>
    explicit Server(Serve serve) : listener_(::socket(AF_INET, SOCK_STREAM, 0)) {
        // The port stays 0, so the system picks a free one, which getsockname reads back below.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_.fd(), 8);
        socklen_t length = sizeof address;
        ::getsockname(listener_.fd(), reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        // Accepts a single connection, and the thread ends when serve returns. serve is captured
        // by copy because the constructor's parameter is gone by the time a client arrives;
        // whatever serve itself refers to must outlive this server.
        thread_ = std::thread([this, serve] {
            int fd = ::accept(listener_.fd(), nullptr, nullptr);
            if (fd >= 0) serve(Socket(fd));
        });
    }
    // The shutdown wakes an accept that is still waiting, so a server that no client reached can
    // end too. The join then waits for serve to return.
    ~Server() {
        ::shutdown(listener_.fd(), SHUT_RDWR);
        thread_.join();
    }
    int port() const { return port_; }

private:
    Socket listener_;
    int port_ = 0;
    std::thread thread_;
};

// Runs a proxy on its own thread; stops and joins it at the end.
class RunningProxy {
public:
    // The proxy is constructed before its thread starts, so port() can be used as soon as this
    // object exists.
    explicit RunningProxy(DelayProxyOptions options) : proxy_(options) {
        counts_ = std::async(std::launch::async, [this] { return proxy_.Run(); });
    }
    ~RunningProxy() { Stop(); }
    int port() const { return proxy_.port(); }
    // May be called more than once. get() leaves the future invalid, so a later call, such as the
    // destructor's after a test has stopped the proxy itself, returns the stored counts.
    DelayProxyCounts Stop() {
        if (!counts_.valid()) return last_;
        proxy_.Stop();
        // A run that has not ended within 10 seconds after Stop fails the test.
        EXPECT_EQ(counts_.wait_for(10s), std::future_status::ready);
        last_ = counts_.get();
        return last_;
    }

private:
    DelayProxy proxy_;
    std::future<DelayProxyCounts> counts_;
    DelayProxyCounts last_;
};

// The same seed gives the same bytes on every run, so a failure can be repeated. Each byte is the
// low 8 bits of one random number.
std::string RandomBytes(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (auto& c : bytes) c = static_cast<char>(random());
    return bytes;
}

}  // namespace

TEST(DelayProxy, PassesBytesBothWaysUnchangedAndTheEndOfEachStreamAfterThem) {
    // Large enough to fill the proxy's queue several times over.
    const std::string request = RandomBytes(3 << 20, 1);
    // 3 MiB go out and 24 MiB come back. Both strings and the promise are declared before the
    // server, whose thread uses them by reference.
    const std::string answer = RandomBytes(24 << 20, 2);
    std::promise<std::string> received;
    // The server answers only once the client's end has come through.
    Server server([&](Socket socket) {
        received.set_value(socket.ReadToEnd().value_or("<failed>"));
        socket.SendAll(answer);
    });
    RunningProxy proxy({.targetPort = server.port(), .oneWayDelay = 20ms});

    Socket client = Socket::Connect(proxy.port());
    // The half close that follows ends only the sending side. The server's ReadToEnd returns when
    // that end reaches it, while the client can still receive the answer.
    ASSERT_TRUE(client.SendAll(request));
    ::shutdown(client.fd(), SHUT_WR);
    std::optional<std::string> back = client.ReadToEnd();
    ASSERT_TRUE(back);
    // Compared inside EXPECT_TRUE so that a mismatch prints the size and not megabytes of random
    // bytes.
    EXPECT_TRUE(*back == answer) << back->size() << " bytes back";
    auto sent = received.get_future();
    // The wait is bounded, so a request that never arrived whole fails here instead of hanging in
    // get().
    ASSERT_EQ(sent.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(sent.get() == request);

    const DelayProxyCounts counts = proxy.Stop();
    EXPECT_EQ(counts.connections, 1u);
    EXPECT_EQ(counts.bytesToTarget, request.size());
    EXPECT_EQ(counts.bytesFromTarget, answer.size());
}

TEST(DelayProxy, ARoundTripTakesAtLeastTheDelayBothWays) {
    // Echoes 4 bytes at a time until the client closes or a read fails, which also lets the
    // server's thread end.
    Server server([](Socket socket) {
        for (;;) {
            auto message = socket.ReadExactly(4);
            if (!message || !socket.SendAll(*message)) return;
        }
    });
    RunningProxy proxy({.targetPort = server.port(), .oneWayDelay = 30ms});
    Socket client = Socket::Connect(proxy.port());
    // Three trips over one connection show that later messages are delayed as well, not just the
    // first.
    for (int i = 0; i < 3; ++i) {
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(client.SendAll("ping"));
        EXPECT_EQ(client.ReadExactly(4), "ping");
        // 30 ms out and 30 ms back make 60 ms at least. There is no upper bound, because a busy
        // machine may take longer.
        EXPECT_GE(std::chrono::steady_clock::now() - start, 60ms) << "round trip " << i;
    }
}

TEST(DelayProxy, AClientBeyondTheLimitOrWithoutATargetIsClosed) {
    Server server([](Socket socket) { socket.ReadToEnd(); });
    {
        // With room for one connection, the first client uses it up and has to stay open while the
        // second arrives.
        RunningProxy proxy({.targetPort = server.port(), .oneWayDelay = 1ms, .maxConnections = 1});
        Socket first = Socket::Connect(proxy.port());
        ASSERT_TRUE(first.SendAll("x"));
        std::this_thread::sleep_for(50ms);  // the first is accepted before the second arrives
        Socket second = Socket::Connect(proxy.port());
        // An empty string means an orderly end of the stream; a reset or a time-out would give
        // nullopt and fail.
        EXPECT_EQ(second.ReadToEnd(), "") << "closed at once";
        ::shutdown(first.fd(), SHUT_WR);
        const DelayProxyCounts counts = proxy.Stop();
        // The refused client is counted in refused alone and does not raise connections.
        EXPECT_EQ(counts.connections, 1u);
        EXPECT_EQ(counts.refused, 1u);
    }
    // A port nothing listens on: the proxy's own port, taken and let go.
    int unused = 0;
    {
        // Run is never called on this one, so its target port is not contacted; constructing it is
        // enough to obtain a port number.
        DelayProxy probe({.targetPort = 1});
        unused = probe.port();
    }
    RunningProxy proxy({.targetPort = unused, .oneWayDelay = 1ms});
    Socket client = Socket::Connect(proxy.port());
    std::optional<std::string> read = client.ReadToEnd();
    EXPECT_TRUE(!read || read->empty()) << "closed or reset";
    // A client whose target cannot be reached counts as refused, the same counter as for one over
    // the limit.
    EXPECT_EQ(proxy.Stop().refused, 1u);
}

TEST(DelayProxy, StopsByItselfAndRefusesBadOptions) {
    Server server([](Socket socket) { socket.ReadToEnd(); });
    // Uses DelayProxy directly, since RunningProxy would call Stop, and here the 1 s maxRunTime
    // alone has to end the run. The proxy is declared before the future, whose destructor waits
    // for the thread that uses it.
    DelayProxy proxy({.targetPort = server.port(), .oneWayDelay = 1ms, .maxRunTime = 1s});
    auto run = std::async(std::launch::async, [&] { return proxy.Run(); });
    Socket client = Socket::Connect(proxy.port());
    // The client stays open and silent throughout, so the limit has to hold with a live
    // connection. The 10 s leave room for a slow machine.
    ASSERT_EQ(run.wait_for(10s), std::future_status::ready) << "ran past its limit with a connection open";
    EXPECT_EQ(run.get().connections, 1u);
    EXPECT_EQ(client.ReadToEnd(), "") << "closed when the proxy stopped";

    // Values just outside what is accepted, such as 0 for a port, a count or a run time, next to
    // plain excesses like 70000, where ports end at 65535.
    const DelayProxyOptions bad[] = {
        {.targetPort = 0},
        {.targetPort = 70000},
        {.listenPort = -1, .targetPort = 80},
        {.targetPort = 80, .oneWayDelay = -1ms},
        {.targetPort = 80, .maxConnections = 0},
        {.targetPort = 80, .maxRunTime = 0s},
    };
    for (const auto& options : bad) {
        try {
            // The constructor itself must refuse, before any Run. Reaching the next line is a
            // failure, and so is an exception of another type, which this catch lets through to
            // the test framework.
            DelayProxy refused(options);
            ADD_FAILURE() << "accepted";
        } catch (const DelayProxyError& error) {
            EXPECT_EQ(error.failure(), DelayProxyFailure::Usage) << error.what();
        }
    }
}
