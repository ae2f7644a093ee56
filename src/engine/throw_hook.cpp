// Every C++ throw passes through here first, so exceptions caught by the frame
// loop can be logged with the stack of the code that threw, not the loop's.
// Kept apart from the rest of the log: <cxxabi.h> declares __cxa_throw with a
// different exception declaration.
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdlib>
#include <cstring>

namespace std {
class type_info;
}

namespace {
struct ThrowSite {
    void* frames[48];
    int count = 0;
};
thread_local ThrowSite lastThrow;
}  // namespace

namespace hotstart::engine::detail {
int RecordedThrowFrames(void** frames, int capacity) {
    int n = lastThrow.count < capacity ? lastThrow.count : capacity;
    std::memcpy(frames, lastThrow.frames, sizeof(void*) * std::size_t(n));
    return n;
}
}  // namespace hotstart::engine::detail

extern "C" {
using CxaThrow = void (*)(void*, std::type_info*, void (*)(void*));
[[noreturn]] void __cxa_throw(void* thrown, std::type_info* type, void (*destructor)(void*)) {
    static CxaThrow next = reinterpret_cast<CxaThrow>(dlsym(RTLD_NEXT, "__cxa_throw"));
    lastThrow.count = backtrace(lastThrow.frames, 48);
    next(thrown, type, destructor);
    std::abort();
}
}
