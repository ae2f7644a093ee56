/*
 * Step numbers the durable steps, may kill the process at a chosen one and may log each. All calls
 * share one Trace, built on the first call from the environment. One mutex covers numbering, kill
 * and write, so log lines stand in number order.
 */
#include "util/StepTrace.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>

namespace hotstart::StepTrace {

namespace {

const char* KindName(Kind kind) {
    switch (kind) {
        case Kind::Create: return "create";
        case Kind::Write: return "write";
        case Kind::Flush: return "flush";
        case Kind::Rename: return "rename";
        case Kind::Unlink: return "unlink";
        case Kind::MakeFolder: return "mkdir";
    }
    return "?";
}

struct Trace {
    Trace() {
        if (const char* stop = std::getenv("HOTSTART_STOP_AT_STEP"); stop && *stop) {
            stopAt = std::strtoull(stop, nullptr, 10);
        }
        if (const char* log = std::getenv("HOTSTART_STEP_LOG"); log && *log) {
            // O_APPEND adds to a log that already exists, so the lines of several processes can
            // collect in one file.
            fd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        }
        // An unset or non-numeric stop leaves stopAt at 0, which matches no step, as numbering
        // starts at 1.
        on = stopAt > 0 || fd >= 0;
    }
    bool on = false;
    unsigned long long stopAt = 0;
    int fd = -1;
    std::atomic<unsigned long long> count{0};
    std::mutex lines;
};

Trace& TheTrace() {
    static Trace trace;
    return trace;
}

}  // namespace

void Step(Kind kind, std::string_view path, std::string_view to) {
    Trace& trace = TheTrace();
    if (!trace.on) return;
    // Callers read errno after the step's own call.
    const int savedErrno = errno;
    std::lock_guard lock(trace.lines);
    const unsigned long long number = ++trace.count;
    if (number == trace.stopAt) raise(SIGKILL);
    if (trace.fd >= 0) {
        std::string line = std::to_string(number) + " " + KindName(kind) + " " + std::string(path);
        if (!to.empty()) line += " " + std::string(to);
        line += '\n';
        // One write of a whole line, so a kill never leaves half of one.
        (void)!write(trace.fd, line.data(), line.size());
    }
    errno = savedErrno;
}

}  // namespace hotstart::StepTrace
