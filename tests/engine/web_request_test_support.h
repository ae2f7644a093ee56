#pragma once
// What the web request tests share: bounded waits without the frame loop, a
// closed port and a body of known bytes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <thread>

#include "hotstart/engine/web_request.h"

namespace web_request_test {

// Polls without the frame loop; bounded so that a hung transfer fails the
// test instead of hanging it.
inline bool WaitDone(const hotstart::engine::WebRequest& request, int polls = 5000) {
    for (int i = 0; i < polls && !request.isDone(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return request.isDone();
}

template <class Predicate>
bool WaitFor(Predicate predicate, int polls = 5000) {
    for (int i = 0; i < polls && !predicate(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return predicate();
}

// A port on 127.0.0.1 that nothing listens on.
inline int ClosedPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

inline std::string BinaryBody(std::size_t size) {
    std::string body(size, '\0');
    for (std::size_t i = 0; i < size; ++i) body[i] = char((i * 7 + i / 256) & 0xff);
    return body;
}

}  // namespace web_request_test
