#pragma once
// File descriptors for the util folder: one owner, one close, errors as
// std::system_error whose text is "<call>: <reason>".

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <system_error>

namespace util_internal {

[[noreturn]] inline void ThrowErrno(const char* call) {
    throw std::system_error(errno, std::generic_category(), call);
}

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            Reset();
            fd_ = other.Release();
        }
        return *this;
    }
    ~UniqueFd() { Reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int Release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void Reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Closes and reports the error a close can carry (a delayed write error).
    void Close() {
        int fd = Release();
        if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) ThrowErrno("close");
    }

private:
    int fd_ = -1;
};

inline UniqueFd OpenForReading(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) ThrowErrno("open");
    return UniqueFd(fd);
}

// Reads up to `size` bytes; fewer only at the end of the file.
inline std::size_t ReadSome(int fd, void* buffer, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t got = ::read(fd, static_cast<char*>(buffer) + done, size - done);
        if (got < 0) {
            if (errno == EINTR) continue;
            ThrowErrno("read");
        }
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

inline void WriteAll(int fd, const void* data, std::size_t size) {
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t put = ::write(fd, bytes, size);
        if (put < 0) {
            if (errno == EINTR) continue;
            ThrowErrno("write");
        }
        bytes += put;
        size -= static_cast<std::size_t>(put);
    }
}

}  // namespace util_internal
