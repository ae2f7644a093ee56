#pragma once
// Whole reads and writes on a descriptor for the util folder; errors as
// std::system_error whose text is "<call>: <reason>".

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <system_error>

#include "util/UniqueFd.h"

namespace hotstart {

namespace util_internal {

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

}  // namespace hotstart
