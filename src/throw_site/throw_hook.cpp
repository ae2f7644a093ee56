// The throw-site recorder (target hotstart::throw_site). Every C++ throw of
// the program passes through here first, so exceptions caught by the frame
// loop can be logged with the stack of the code that threw, not the loop's.
// It registers itself with the log before main; a program that does not link
// it logs the catch site instead. Declares __cxa_throw itself: <cxxabi.h>
// gives it a different exception declaration.
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdlib>
#include <cstring>

#include "hotstart/engine/log.h"

namespace std {
class type_info;
}

namespace {
struct ThrowSite {
    void* frames[48];
    int count = 0;
    void* thrower = nullptr;  // the return address into the code that threw
};
thread_local ThrowSite lastThrow;

// The recorded frames from the code that threw on: the hook's own frame and
// any in front of it (the sanitizers wrap backtrace) are left out.
int RecordedThrowFrames(void** frames, int capacity) {
    int first = 0;
    while (first < lastThrow.count && lastThrow.frames[first] != lastThrow.thrower) ++first;
    if (first == lastThrow.count) first = lastThrow.count > 0 ? 1 : 0;
    int n = lastThrow.count - first < capacity ? lastThrow.count - first : capacity;
    std::memcpy(frames, lastThrow.frames + first, sizeof(void*) * std::size_t(n));
    return n;
}

const bool registered = (hotstart::engine::detail::SetThrowSiteRecorder(&RecordedThrowFrames), true);
}  // namespace

extern "C" {
// Named by the target's link options (--undefined), so the linker takes this
// object from the archive whether or not the program's own code throws.
extern const bool hotstart_throw_site_recorder;
const bool hotstart_throw_site_recorder = registered;

using CxaThrow = void (*)(void*, std::type_info*, void (*)(void*));
[[noreturn]] __attribute__((visibility("default"))) void __cxa_throw(void* thrown, std::type_info* type,
                                                                   void (*destructor)(void*)) {
    static CxaThrow next = reinterpret_cast<CxaThrow>(dlsym(RTLD_NEXT, "__cxa_throw"));
    lastThrow.count = backtrace(lastThrow.frames, 48);
    lastThrow.thrower = __builtin_return_address(0);
    next(thrown, type, destructor);
    std::abort();
}
}
