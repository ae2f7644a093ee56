// `hotstart serve` as a process under what a developer's test throws at it:
// clients that trickle their headers, connections that say nothing, and
// ranges that are not in the file. Raw sockets on 127.0.0.1 play the
// clients, so each byte on the wire is the test's.
//
// [SECTION] the server process and raw clients
// [SECTION] slow and silent clients
// [SECTION] ranges

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "tools/serve.h"
#include "tools/tool_test_support.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

// [SECTION] the server process and raw clients

constexpr std::size_t kBundleSize = 200000;

// `hotstart serve` on a small site; killed (SIGTERM, then SIGKILL) at the end.
class ServeProcess {
public:
    ServeProcess(const fs::path& dir, std::vector<std::string> extra) {
        WriteFile(dir / "site/res_version.bytes", "7|3");
        WriteFile(dir / "site/7/ui/main.assetbundle", std::string(kBundleSize, 'b'));
        const fs::path portFile = dir / "port";
        std::vector<std::string> args = {HOTSTART_TOOL_PATH, "serve", "--root", (dir / "site").string(),
                                         "--port", "0", "--port-file", portFile.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        if (posix_spawn(&pid_, HOTSTART_TOOL_PATH, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        for (int i = 0; i < 1000 && pid_ > 0 && !(fs::exists(portFile) && fs::file_size(portFile) > 0); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (fs::exists(portFile) && fs::file_size(portFile) > 0) port_ = std::stoi(ReadWholeFile(portFile));
    }
    ~ServeProcess() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int status = 0;
        for (int i = 0; i < 500; ++i) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
    }
    int port() const { return port_; }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

int Connect(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Everything the server sends until it closes, or until `seconds` pass.
std::string ReadUntilClosed(int fd, double seconds, bool* closed = nullptr) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd poll_fd{fd, POLLIN, 0};
        if (poll(&poll_fd, 1, 50) <= 0) continue;
        char buffer[65536];
        ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) {
            if (closed) *closed = true;
            return text;
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
}

// One request on a fresh connection; the whole answer (the server closes).
std::string RawRequest(int port, const std::string& request) {
    int fd = Connect(port);
    if (fd < 0) return {};
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer = ReadUntilClosed(fd, 10);
    close(fd);
    return answer;
}

// [SECTION] slow and silent clients

// Sixteen clients that send their headers a byte at a time keep sending for
// the whole test; an ordinary client meanwhile gets every answer. (With a
// pool the size of the machine's cores, the slow ones held every worker and
// the others waited until they were done.)
TEST(ServeLoad, SlowHeaderClientsDoNotHoldUpTheOthers) {
    TempDir dir;
    ServeProcess serve(dir.path(), {});
    ASSERT_GT(serve.port(), 0);

    std::vector<int> slow;
    for (int i = 0; i < 16; ++i) {
        int fd = Connect(serve.port());
        ASSERT_GE(fd, 0);
        slow.push_back(fd);
    }
    std::atomic<bool> done{false};
    std::thread trickle([&] {
        const std::string headers = "GET /res_version.bytes HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
        for (std::size_t at = 0; !done; ++at) {
            for (int fd : slow) {
                char byte = at < headers.size() ? headers[at] : 'z';
                send(fd, &byte, 1, MSG_NOSIGNAL);
            }
            for (int i = 0; i < 10 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    // Let every slow client be taken in by a worker first.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    httplib::Client client("127.0.0.1", serve.port());
    client.set_connection_timeout(std::chrono::seconds(5));
    client.set_read_timeout(std::chrono::seconds(5));
    int answered = 0;
    for (int i = 0; i < 20; ++i) {
        auto response = i % 2 ? client.Get("/7/ui/main.assetbundle") : client.Get("/res_version.bytes");
        if (response && response->status == 200) ++answered;
        // A new connection each time: a fresh one must find a free worker too.
        client.stop();
    }
    done = true;
    trickle.join();
    for (int fd : slow) close(fd);
    EXPECT_EQ(answered, 20);
}

// A connection that sends nothing is closed after the read time-out; one
// that answered is closed once it stays idle for the keep-alive time-out.
TEST(ServeLoad, SilentAndIdleConnectionsAreClosed) {
    TempDir dir;
    ServeProcess serve(dir.path(), {"--read-timeout", "0.5", "--keep-alive-timeout", "1"});
    ASSERT_GT(serve.port(), 0);

    int silent = Connect(serve.port());
    ASSERT_GE(silent, 0);
    bool closed = false;
    EXPECT_EQ(ReadUntilClosed(silent, 8, &closed), "");
    EXPECT_TRUE(closed) << "a silent connection stayed open";
    close(silent);

    int idle = Connect(serve.port());
    ASSERT_GE(idle, 0);
    const std::string request = "GET /res_version.bytes HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    send(idle, request.data(), request.size(), MSG_NOSIGNAL);
    closed = false;
    std::string answer = ReadUntilClosed(idle, 8, &closed);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    EXPECT_TRUE(answer.ends_with("7|3")) << answer;
    EXPECT_TRUE(closed) << "an idle kept connection stayed open";
    close(idle);
}

// [SECTION] ranges

TEST(ServeLoad, ARangePastTheEndIsAnswered416) {
    TempDir dir;
    ServeProcess serve(dir.path(), {});
    ASSERT_GT(serve.port(), 0);
    std::string answer = RawRequest(serve.port(),
                                    "GET /7/ui/main.assetbundle HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=99999999-\r\n"
                                    "Connection: close\r\n\r\n");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 416")) << answer;
    EXPECT_NE(answer.find("Content-Range: bytes */200000\r\n"), std::string::npos) << answer;
    EXPECT_NE(answer.find("Content-Length: 0\r\n"), std::string::npos) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\n")) << "no body: " << answer;
}

struct RangeCase {
    const char* range;
    int status;
    const char* contentRange;  // "" for none
    std::size_t bodySize;
};

class ServeRanges : public ::testing::TestWithParam<RangeCase> {};

TEST_P(ServeRanges, AreCheckedAgainstTheFile) {
    const RangeCase& c = GetParam();
    TempDir dir;
    WriteFile(dir.path() / "site/7/ui/main.assetbundle", std::string(kBundleSize - 10, 'b') + "0123456789");
    hotstart::tool::ServeOptions options;
    options.root = dir.path() / "site";
    hotstart::tool::DevServer server(options);
    std::thread thread([&] { server.Run(); });
    httplib::Client client("127.0.0.1", server.port());
    auto response = client.Get("/7/ui/main.assetbundle", {{"Range", c.range}});
    server.Stop();
    thread.join();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->get_header_value("Content-Range"), c.contentRange);
    EXPECT_EQ(response->body.size(), c.bodySize);
    if (c.status == 206 && std::string_view(c.range) == "bytes=-10") EXPECT_EQ(response->body, "0123456789");
}

INSTANTIATE_TEST_SUITE_P(
    Serve, ServeRanges,
    ::testing::Values(RangeCase{"bytes=99999999-", 416, "bytes */200000", 0},
                      RangeCase{"bytes=200000-", 416, "bytes */200000", 0},
                      RangeCase{"bytes=-0", 416, "bytes */200000", 0},
                      RangeCase{"bytes=0-99999999", 206, "bytes 0-199999/200000", 200000},
                      RangeCase{"bytes=199990-", 206, "bytes 199990-199999/200000", 10},
                      RangeCase{"bytes=-10", 206, "bytes 199990-199999/200000", 10},
                      RangeCase{"bytes=-99999999", 206, "bytes 0-199999/200000", 200000},
                      RangeCase{"bytes=100-199", 206, "bytes 100-199/200000", 100},
                      RangeCase{"bytes=0-0,5-9", 200, "", 200000}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

}  // namespace
