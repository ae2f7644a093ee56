// [SECTION] descriptors and sockets
// [SECTION] connections
// [SECTION] the event loop

#include "tools/delay_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <queue>
#include <unordered_map>
#include <utility>
#include <vector>

namespace hotstart::tool {

// [SECTION] descriptors and sockets

namespace {

using Clock = std::chrono::steady_clock;

// Owns one descriptor and closes it exactly once. The moves make the class non-copyable, so two
// objects never close the same number; -1 means that nothing is held.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    // Closes the descriptor held so far before taking the other's. The self check keeps an object
    // assigned to itself from closing what it is about to keep.
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            Close();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~Fd() { Close(); }
    int get() const { return fd_; }
    void Close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// Reads errno for its message, so it has to follow the failed call directly, before another call
// can overwrite the value.
[[noreturn]] void FailErrno(const char* what) {
    throw DelayProxyError(DelayProxyFailure::Failure, fmt::format("{}: {}", what, std::strerror(errno)));
}

sockaddr_in Loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Small writes must not wait for more: a delayed link already adds the
// time the benchmark is about.
void NoDelay(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

constexpr std::size_t kReadBytes = 64 * 1024;

}  // namespace

// [SECTION] connections

namespace {

// Bytes read from one side at one time, due at the other side at `due`; an
// empty chunk marked `end` stands for the end of the stream.
struct Chunk {
    Clock::time_point due;
    std::vector<char> bytes;
    // How much of `bytes` has been sent. A send may take only part of a chunk, and the next
    // attempt goes on from here.
    std::size_t written = 0;
    bool end = false;
};

// One socket of a connection and what epoll last said about it. The flags must outlive the event
// that set them, because an edge is reported once while Move may have to stop early, for a full
// queue or a chunk not yet due.
struct Side {
    Fd fd;
    bool readable = false;  // edge-triggered: set by an event, cleared by EAGAIN
    bool writable = false;
    bool ended = false;     // this side's stream has ended (read 0)
};

// One direction: from `from` to `to`, through `queue`.
struct Direction {
    std::deque<Chunk> queue;
    // Bytes in `queue` that are not sent yet: raised by each read, lowered by each send. An end
    // chunk adds nothing, so the end can always be queued.
    std::size_t queued = 0;
    bool delivered = false;  // the end has been passed on
    // Due time of the head chunk last entered in `dues`. The starting max() equals no real due
    // time, so the first chunk is always entered.
    Clock::time_point scheduled = Clock::time_point::max();
};

// Owned by the `connections` map and destroyed by Close. After a Close no reference to it may be
// used, which is what the false results of Pump and Move tell their callers.
struct Connection {
    std::uint64_t id = 0;
    Side client;
    Side target;
    bool connected = false;  // to the target
    Direction up;            // client -> target
    Direction down;          // target -> client
};

}  // namespace

struct DelayProxy::State {
    DelayProxyOptions options;
    Fd listener;
    Fd epoll;
    Fd timer;
    Fd wake;
    int port = 0;
    std::unordered_map<std::uint64_t, std::unique_ptr<Connection>> connections;
    std::uint64_t nextId = 1;
    DelayProxyCounts counts;
    // When a direction of a connection has its first byte due; entries of
    // connections that are gone are skipped.
    struct Due {
        Clock::time_point at;
        std::uint64_t id;
        // Together with std::greater this turns the priority queue around, so that top() is the
        // earliest due time and not the latest.
        bool operator>(const Due& other) const { return at > other.at; }
    };
    std::priority_queue<Due, std::vector<Due>, std::greater<>> dues;
    // One read buffer for every connection. That works because one thread does all reading and
    // Move copies the bytes into a chunk before it reads again.
    std::vector<char> buffer = std::vector<char>(kReadBytes);

    // epoll data: 0 listener, 1 timer, 2 wake; a connection's sides are
    // id * 2 + 1 (client) and id * 2 + 2 (target), above 2 for id >= 1.
    static constexpr std::uint64_t kListener = 0, kTimer = 1, kWake = 2;

    void Watch(int fd, std::uint64_t tag, std::uint32_t events) {
        epoll_event event{};
        event.events = events;
        event.data.u64 = tag;
        if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, fd, &event) != 0) FailErrno("epoll_ctl");
    }

    void Accept();
    void Close(Connection& connection, bool refused = false);
    void OnEvent(std::uint64_t tag, std::uint32_t events);
    // Reads what may be read, writes what is due; false when the connection
    // was closed.
    bool Pump(Connection& connection);
    bool Move(Connection& connection, Side& from, Side& to, Direction& direction, std::uint64_t& counted);
    void Schedule(Connection& connection, Direction& direction);
    void ArmTimer(Clock::time_point end);
};

// Options are checked before a descriptor is opened, so a usage error touches no port. Clients
// that connect between listen and Run wait in the kernel's backlog. If a later step throws, the Fd
// members close what was opened.
DelayProxy::DelayProxy(const DelayProxyOptions& options) : state_(std::make_unique<State>()) {
    if (options.targetPort <= 0 || options.targetPort > 65535 || options.listenPort < 0 ||
        options.listenPort > 65535) {
        throw DelayProxyError(DelayProxyFailure::Usage, "ports are 1 to 65535 (a listening port of 0: any)");
    }
    if (options.oneWayDelay.count() < 0 || options.maxConnections == 0 || options.queueBytes == 0 ||
        options.maxRunTime.count() <= 0) {
        throw DelayProxyError(DelayProxyFailure::Usage,
                              "the delay must not be negative; connections, queue and run time above zero");
    }
    State& s = *state_;
    s.options = options;
    s.listener = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (s.listener.get() < 0) FailErrno("socket");
    int one = 1;
    ::setsockopt(s.listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address = Loopback(options.listenPort);
    if (::bind(s.listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        FailErrno(fmt::format("bind 127.0.0.1:{}", options.listenPort).c_str());
    }
    if (::listen(s.listener.get(), 128) != 0) FailErrno("listen");
    socklen_t length = sizeof address;
    ::getsockname(s.listener.get(), reinterpret_cast<sockaddr*>(&address), &length);
    // Read back from the socket, because with a listenPort of 0 the kernel chose the number.
    s.port = ntohs(address.sin_port);
    s.epoll = Fd(::epoll_create1(EPOLL_CLOEXEC));
    s.timer = Fd(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
    s.wake = Fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (s.epoll.get() < 0 || s.timer.get() < 0 || s.wake.get() < 0) FailErrno("epoll, timerfd or eventfd");
    // These three are level-triggered, unlike the sides of a connection: a client still in the
    // backlog or an unread timer is reported again by the next epoll_wait.
    s.Watch(s.listener.get(), State::kListener, EPOLLIN);
    s.Watch(s.timer.get(), State::kTimer, EPOLLIN);
    s.Watch(s.wake.get(), State::kWake, EPOLLIN);
}

DelayProxy::~DelayProxy() = default;

int DelayProxy::port() const { return state_->port; }

// Adds one to the eventfd's counter, which wakes epoll_wait in Run. The counter is never read
// back, so a Stop that comes before Run is kept and ends Run at its first wait; further calls
// change nothing.
void DelayProxy::Stop() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(state_->wake.get(), &one, sizeof one);
}

// Takes clients until the backlog is empty. Each `continue` lets the local Fd objects go out of
// scope, which closes the client and, where it was opened, the target socket.
void DelayProxy::State::Accept() {
    for (;;) {
        Fd client(::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (client.get() < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            if (errno == EINTR || errno == ECONNABORTED) continue;
            // Out of descriptors or memory: the client waits in the backlog.
            return;
        }
        if (connections.size() >= options.maxConnections) {
            ++counts.refused;
            continue;  // closed by Fd
        }
        Fd target(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (target.get() < 0) {
            ++counts.refused;
            continue;
        }
        NoDelay(client.get());
        NoDelay(target.get());
        sockaddr_in address = Loopback(options.targetPort);
        // On a non-blocking socket EINPROGRESS is the normal answer. The outcome arrives later as
        // an event on the target side, where OnEvent reads it.
        if (::connect(target.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
            errno != EINPROGRESS) {
            ++counts.refused;
            continue;
        }
        auto connection = std::make_unique<Connection>();
        connection->id = nextId++;
        connection->client.fd = std::move(client);
        connection->target.fd = std::move(target);
        const std::uint32_t events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
        // Connection 1 gets tags 3 and 4, connection 2 gets 5 and 6. Adding a descriptor also
        // reports the readiness it already has, so bytes that arrived before this call are not
        // missed.
        Watch(connection->client.fd.get(), connection->id * 2 + 1, events);
        Watch(connection->target.fd.get(), connection->id * 2 + 2, events);
        ++counts.connections;
        connections.emplace(connection->id, std::move(connection));
    }
}

void DelayProxy::State::Close(Connection& connection, bool refused) {
    // The connection was counted as served when it was accepted; a target that could not be
    // reached moves it to the other count.
    if (refused) {
        ++counts.refused;
        --counts.connections;
    }
    // Copied first, because erase takes its key by reference and destroys the connection that
    // holds it.
    const std::uint64_t id = connection.id;
    connections.erase(id);  // the descriptors close and leave the epoll set
}

void DelayProxy::State::OnEvent(std::uint64_t tag, std::uint32_t events) {
    // Undoes the tag arithmetic: tags 3 and 4 both give (3 - 1) / 2 = (4 - 1) / 2 = 1, and the odd
    // one is the client.
    auto found = connections.find((tag - 1) / 2);
    // An earlier event of the same batch may have closed this connection. Ids are not reused, so a
    // stale tag finds nothing and cannot hit a newer connection.
    if (found == connections.end()) return;
    Connection& connection = *found->second;
    Side& side = tag % 2 == 1 ? connection.client : connection.target;
    // Hang-ups and errors count as readable and writable too, so that the next read or send meets
    // the condition and handles it in one place.
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) side.readable = true;
    if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) side.writable = true;
    // The first writable event on the target means that the connect has finished, well or badly;
    // SO_ERROR tells which, with 0 for success.
    if (&side == &connection.target && !connection.connected && side.writable) {
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(side.fd.get(), SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0) {
            Close(connection, true);
            return;
        }
        connection.connected = true;
    }
    Pump(connection);
}

// Runs both directions after any event, because each side takes part in both: a writable client
// drains `down`, a readable one fills `up`. The connection closes only when both ends have been
// passed on, so one side may finish sending and still receive.
bool DelayProxy::State::Pump(Connection& connection) {
    if (!Move(connection, connection.client, connection.target, connection.up, counts.bytesToTarget)) return false;
    if (!Move(connection, connection.target, connection.client, connection.down, counts.bytesFromTarget)) {
        return false;
    }
    if (connection.up.delivered && connection.down.delivered) {
        Close(connection);
        return false;
    }
    return true;
}

bool DelayProxy::State::Move(Connection& connection, Side& from, Side& to, Direction& direction,
                             std::uint64_t& counted) {
    // The client is read from the start, so its first bytes collect in the queue and their delay
    // already runs; the target is read only once its connect has succeeded.
    const bool canRead = &from == &connection.client || connection.connected;
    // The limit is tested before a read, not after, so the last read may carry `queued` past it by
    // less than one buffer.
    auto mayRead = [&] { return canRead && from.readable && !from.ended && direction.queued < options.queueBytes; };
    // Reading stops at a full queue with bytes left in the socket, and no
    // event will say so again: once writing has drained the queue, read on.
    do {
        // Reads until EAGAIN, the end or a full queue. With edge triggering, clearing `readable`
        // earlier would leave bytes in the socket that no event announces.
        while (mayRead()) {
            ssize_t got = ::read(from.fd.get(), buffer.data(), buffer.size());
            if (got < 0 && errno == EINTR) continue;
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                from.readable = false;
                break;
            }
            if (got < 0) {
                Close(connection);
                return false;
            }
            Chunk chunk;
            // Stamped from a steady clock with one fixed delay, so due times never decrease along
            // the queue and looking at its head is enough. Bytes read at 100 ms with a delay of 25
            // ms are due at 125 ms.
            chunk.due = Clock::now() + options.oneWayDelay;
            // The end travels through the same queue as the data, so it cannot overtake bytes read
            // before it.
            chunk.end = got == 0;
            chunk.bytes.assign(buffer.data(), buffer.data() + got);
            direction.queued += static_cast<std::size_t>(got);
            direction.queue.push_back(std::move(chunk));
            if (got == 0) from.ended = true;
        }
        while (!direction.queue.empty() && direction.queue.front().due <= Clock::now() && connection.connected &&
               to.writable) {
            Chunk& chunk = direction.queue.front();
            // Shuts only the sending half, so the opposite direction keeps running until its own
            // end arrives.
            if (chunk.end) {
                ::shutdown(to.fd.get(), SHUT_WR);
                direction.delivered = true;
                direction.queue.pop_front();
                continue;
            }
            // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error, which closes this
            // connection; without it SIGPIPE would end the process by default.
            ssize_t sent = ::send(to.fd.get(), chunk.bytes.data() + chunk.written,
                                  chunk.bytes.size() - chunk.written, MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR) continue;
            if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                to.writable = false;
                break;
            }
            if (sent < 0) {
                Close(connection);
                return false;
            }
            // If 40,000 of 65,536 bytes are taken, the chunk stays at the head and the next send
            // offers the remaining 25,536.
            chunk.written += static_cast<std::size_t>(sent);
            direction.queued -= static_cast<std::size_t>(sent);
            counted += static_cast<std::uint64_t>(sent);
            if (chunk.written == chunk.bytes.size()) direction.queue.pop_front();
        }
    } while (mayRead());
    Schedule(connection, direction);
    return true;
}

void DelayProxy::State::Schedule(Connection& connection, Direction& direction) {
    // Once per chunk at the head, even one already due: it may have fallen
    // due just after the writing stopped looking. One that waits for its
    // side to take bytes fires the timer once and then waits for the event.
    if (direction.queue.empty()) return;
    const auto due = direction.queue.front().due;
    // Move ends here after every event; without this test a head chunk that is still waiting would
    // be entered again each time.
    if (due == direction.scheduled) return;
    direction.scheduled = due;
    dues.push(Due{due, connection.id});
}

// Arms for the earlier of the run's end and the first due time of a living connection. Entries of
// closed connections are dropped only once they reach the top.
void DelayProxy::State::ArmTimer(Clock::time_point end) {
    Clock::time_point at = end;
    while (!dues.empty() && !connections.contains(dues.top().id)) dues.pop();
    if (!dues.empty() && dues.top().at < at) at = dues.top().at;
    // Passed on as an absolute CLOCK_MONOTONIC time, the clock behind steady_clock on Linux.
    // 5,250,000,000 ns becomes 5 s and 250,000,000 ns.
    const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
    itimerspec due{};
    // Zero disarms; a time already past fires at once.
    due.it_value.tv_sec = static_cast<time_t>(since / 1000000000);
    due.it_value.tv_nsec = static_cast<long>(since % 1000000000);
    if (due.it_value.tv_sec == 0 && due.it_value.tv_nsec == 0) due.it_value.tv_nsec = 1;
    if (::timerfd_settime(timer.get(), TFD_TIMER_ABSTIME, &due, nullptr) != 0) FailErrno("timerfd_settime");
}

// [SECTION] the event loop

DelayProxyCounts DelayProxy::Run() {
    State& s = *state_;
    const auto end = Clock::now() + s.options.maxRunTime;
    epoll_event events[64];
    for (bool stopped = false; !stopped && Clock::now() < end;) {
        // Armed anew on every pass, since the last one may have changed the earliest due time. As
        // `end` is the latest it can be set to, the wait below needs no timeout of its own.
        s.ArmTimer(end);
        int count = ::epoll_wait(s.epoll.get(), events, 64, -1);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) FailErrno("epoll_wait");
        for (int i = 0; i < count; ++i) {
            const std::uint64_t tag = events[i].data.u64;
            if (tag == State::kListener) {
                s.Accept();
            } else if (tag == State::kTimer) {
                std::uint64_t expirations;
                [[maybe_unused]] auto got = ::read(s.timer.get(), &expirations, sizeof expirations);
            } else if (tag == State::kWake) {
                // Only marks the stop: the rest of this batch and the chunks already due are still
                // handled before the loop ends.
                stopped = true;
            } else {
                s.OnEvent(tag, events[i].events);
            }
        }
        // Taken once, so entries that Pump adds with a later due time wait for the next pass. Each
        // entry is popped before Pump runs, because Pump may push new ones.
        const auto now = Clock::now();
        while (!s.dues.empty() && s.dues.top().at <= now) {
            const std::uint64_t id = s.dues.top().id;
            s.dues.pop();
            if (auto found = s.connections.find(id); found != s.connections.end()) s.Pump(*found->second);
        }
    }
    // Closes every socket; bytes still queued are dropped.
    s.connections.clear();
    return s.counts;
}

}  // namespace hotstart::tool
