#pragma once
// The one owner of a POSIX file descriptor: closed once, by the destructor
// or by Close, which reports the error a close can carry.
//
//   UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
//   if (!fd) ThrowErrno("open");
//   ... read(fd.get(), ...) ...
//   fd.Close();                                  // throws a delayed write error
//
// ThrowErrno throws std::system_error whose text is "<what>: <reason>".

#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace hotstart {

[[noreturn]] inline void ThrowErrno(const std::string& what, int error = errno) {
    throw std::system_error(error, std::generic_category(), what);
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
    // Closes and reports the error a close can carry (a delayed write error
    // on NFS or a full quota); EINTR still closed the descriptor.
    void Close(const std::string& what = "close") {
        int fd = Release();
        if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) ThrowErrno(what);
    }

private:
    int fd_ = -1;
};

}  // namespace hotstart
