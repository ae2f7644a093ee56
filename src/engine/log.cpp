#include "hotstart/engine/log.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <typeinfo>
#include <vector>

namespace hotstart {

namespace engine {

// [SECTION] stack traces

namespace {

std::string Demangle(const char* symbol) {
    int status = 0;
    char* out = abi::__cxa_demangle(symbol, nullptr, nullptr, &status);
    if (status != 0 || !out) return symbol;
    std::string result(out);
    std::free(out);
    return result;
}

// A frame's line: the demangled function when the object exports it, the
// object and the call's offset from its load address otherwise (hidden
// functions, stripped programs), which addr2line resolves against the file.
std::string Symbolize(void* const* frames, int count) {
    std::string trace;
    for (int i = 0; i < count; ++i) {
        Dl_info info{};
        link_map* object = nullptr;
        // Return addresses point after the call; step back into it.
        void* address = static_cast<char*>(frames[i]) - 1;
        bool found = dladdr1(address, &info, reinterpret_cast<void**>(&object), RTLD_DL_LINKMAP) != 0;
        char buffer[48];
        if (found && info.dli_sname) {
            trace += Demangle(info.dli_sname);
        } else if (found && object && info.dli_fname && info.dli_fname[0]) {
            // l_addr is the load bias: the address less it is the one in the file.
            auto offset = reinterpret_cast<std::uintptr_t>(address) - std::uintptr_t(object->l_addr);
            std::snprintf(buffer, sizeof buffer, "(+0x%jx)", std::uintmax_t(offset));
            trace += info.dli_fname;
            trace += buffer;
        } else {
            std::snprintf(buffer, sizeof buffer, "%p", frames[i]);
            trace += buffer;
        }
        trace += '\n';
    }
    return trace;
}

}  // namespace

// Never inlined: the frames skipped are counted from the caller's, found by
// the return address into it, which an optimised build would otherwise fold
// into its own caller (and skip one frame of the code that logged). Found
// rather than counted: backtrace may be wrapped (the sanitizers' interceptor
// adds a frame in front).
__attribute__((noinline)) std::string CaptureStackTrace(int skip) {
    void* frames[64];
    int count = backtrace(frames, 64);
    void* caller = __builtin_return_address(0);
    int first = 0;
    while (first < count && frames[first] != caller) ++first;
    if (first == count) first = 1;  // this function's frame, then the caller's
    first += skip;
    if (first >= count) return {};
    return Symbolize(frames + first, count - first);
}

namespace {

// Set before main by the throw-site recorder when the program links it.
std::atomic<detail::ThrowSiteFrames> throwSiteFrames{nullptr};

// The frames recorded at the last throw of this thread; empty without the
// recorder or before the first throw.
std::string RecordedThrowSite() {
    detail::ThrowSiteFrames recorded = throwSiteFrames.load(std::memory_order_acquire);
    if (!recorded) return {};
    void* frames[48];
    int count = recorded(frames, 48);
    if (count < 2) return {};
    return Symbolize(frames, count);
}

}  // namespace

detail::ThrowSiteFrames detail::SetThrowSiteRecorder(ThrowSiteFrames frames) {
    return throwSiteFrames.exchange(frames, std::memory_order_acq_rel);
}

// Never inlined and never left by a jump: the fallback counts the caller's
// frame from this one.
#if defined(__clang__)
__attribute__((noinline, disable_tail_calls))
#else
__attribute__((noinline, optimize("no-optimize-sibling-calls")))
#endif
std::string ThrowSiteStackTrace() {
    std::string trace = RecordedThrowSite();
    if (trace.empty()) trace = CaptureStackTrace(1);
    return trace;
}

}  // namespace engine

namespace engine {

// [SECTION] sinks

const char* LogTypeName(LogType type) {
    switch (type) {
        case LogType::Error: return "error";
        case LogType::Assert: return "assert";
        case LogType::Warning: return "warning";
        case LogType::Log: return "info";
        case LogType::Exception: return "exception";
    }
    return "info";
}

int LogSeverity(LogType type) {
    switch (type) {
        case LogType::Log: return 0;
        case LogType::Warning: return 1;
        case LogType::Assert: return 2;
        case LogType::Error:
        case LogType::Exception: return 3;
    }
    return 3;
}

bool ParseLogType(std::string_view name, LogType& type) {
    for (LogType candidate : {LogType::Log, LogType::Warning, LogType::Assert, LogType::Error, LogType::Exception}) {
        if (name == LogTypeName(candidate)) return type = candidate, true;
    }
    return false;
}

namespace {
// "[type] message\n", then the stack trace for errors and exceptions when asked.
std::string FormatLine(LogType type, std::string_view message, std::string_view stack, bool withStack) {
    std::string line;
    line.reserve(message.size() + 40);
    line += '[';
    line += LogTypeName(type);
    line += "] ";
    line += message;
    line += '\n';
    if (withStack && !stack.empty() && (type == LogType::Error || type == LogType::Exception)) {
        line += stack;
    }
    return line;
}

void WriteLine(std::FILE* stream, LogType type, std::string_view message, std::string_view stack,
               bool withStack) {
    std::string line = FormatLine(type, message, stack, withStack);
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fflush(stream);
}

// "2027-01-01T20:06:36.123Z ": the wall clock in UTC, to the millisecond.
std::string TimeStamp() {
    const auto now = std::chrono::system_clock::now();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(ms % 1000));
    return buffer;
}

bool WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}
}  // namespace

StreamLogSink::StreamLogSink(std::FILE* stream, bool withStackTraces)
    : stream_(stream), withStackTraces_(withStackTraces) {}

void StreamLogSink::Write(LogType type, std::string_view message, std::string_view stackTrace) {
    WriteLine(stream_, type, message, stackTrace, withStackTraces_);
}

FileLogSink::FileLogSink(const std::string& path, std::uint64_t maxBytes) : path_(path), maxBytes_(maxBytes) {
    if (auto replaced = Open()) {
        // This sink is not yet among the sinks: the line reaches the others
        // through the log, and this file directly.
        WriteAll(fd_, TimeStamp() + FormatLine(LogType::Warning, *replaced, {}, false));
        Debug::LogWarning(*replaced);
    }
}

FileLogSink::~FileLogSink() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> FileLogSink::Open() {
    constexpr int kFlags = O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    std::optional<std::string> replaced;
    fd_ = ::open(path_.c_str(), kFlags, 0644);
    if (fd_ < 0 && errno == ELOOP) {
        replaced = "a link where a file belongs is removed, not followed: " + path_;
    } else if (fd_ < 0 && errno == ENXIO) {
        replaced = "a file that is not the log's own is removed: " + path_;  // a FIFO nobody reads
    }
    struct stat info {};
    if (fd_ >= 0 && (::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1 ||
                     info.st_uid != ::geteuid())) {
        // A FIFO or device would block or leak the log; a second name or
        // another owner means the file is also someone else's.
        ::close(fd_);
        fd_ = -1;
        replaced = "a file that is not the log's own is removed: " + path_;
    }
    if (replaced) {
        ::unlink(path_.c_str());
        // O_EXCL: whatever appears at the name in between is not written through.
        fd_ = ::open(path_.c_str(), kFlags | O_EXCL, 0644);
    }
    if (fd_ >= 0) {
        // Blocking writes from here on; the non-blocking open only kept a FIFO from hanging it.
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
        size_ = ::fstat(fd_, &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
    }
    return replaced;
}

void FileLogSink::Rotate() {
    ::close(fd_);
    fd_ = -1;
    // rename replaces PATH.1 itself, a link there included, and never writes
    // through it. Where it cannot (a folder there), the old lines go: the cap
    // holds either way.
    if (::rename(path_.c_str(), (path_ + ".1").c_str()) != 0) ::unlink(path_.c_str());
    Open();
}

void FileLogSink::Write(LogType type, std::string_view message, std::string_view stackTrace) {
    if (fd_ < 0) return;
    std::string line = TimeStamp() + FormatLine(type, message, stackTrace, true);
    if (size_ > 0 && size_ + line.size() > maxBytes_) {
        Rotate();
        if (fd_ < 0) return;
    }
    if (WriteAll(fd_, line)) size_ += line.size();
}

// [SECTION] the log

namespace {
struct LogState {
    std::recursive_mutex mutex;
    std::vector<std::shared_ptr<LogSink>> sinks{std::make_shared<StreamLogSink>(stderr)};
    LogMessageEvent event;
    bool dispatching = false;
};
LogState& State() {
    static LogState* state = new LogState();  // never destroyed: logging works during exit
    return *state;
}

void Dispatch(LogType type, std::string_view message, const std::string& stack) {
    auto& state = State();
    std::lock_guard<std::recursive_mutex> lock(state.mutex);
    auto sinks = state.sinks;
    for (auto& sink : sinks) {
        if (sink->Takes(type)) sink->Write(type, message, stack);
    }
    if (state.dispatching) return;
    state.dispatching = true;
    struct Reset {
        bool& flag;
        ~Reset() { flag = false; }
    } reset{state.dispatching};
    state.event.Invoke(std::string(message), stack, type);
}
}  // namespace

void Debug::Write(LogType type, std::string_view message) {
    Dispatch(type, message, CaptureStackTrace(2));
}

void Debug::Write(LogType type, std::string_view message, const std::string& stackTrace) {
    Dispatch(type, message, stackTrace);
}

void Debug::Log(std::string_view message) { Dispatch(LogType::Log, message, CaptureStackTrace(1)); }
void Debug::LogWarning(std::string_view message) {
    Dispatch(LogType::Warning, message, CaptureStackTrace(1));
}
void Debug::LogError(std::string_view message) {
    Dispatch(LogType::Error, message, CaptureStackTrace(1));
}

void Debug::LogException(const std::exception& error) {
    std::string text = Demangle(typeid(error).name()) + ": " + error.what();
    std::string stack = RecordedThrowSite();
    if (stack.empty()) stack = CaptureStackTrace(1);
    Dispatch(LogType::Exception, text, stack);
}

void Debug::LogException(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        LogException(e);
    } catch (...) {
        Dispatch(LogType::Exception, "unknown exception", CaptureStackTrace(1));
    }
}

LogMessageEvent& Debug::logMessageReceived() { return State().event; }

void Debug::AddSink(std::shared_ptr<LogSink> sink) {
    auto& state = State();
    std::lock_guard<std::recursive_mutex> lock(state.mutex);
    state.sinks.push_back(std::move(sink));
}

void Debug::RemoveSink(const std::shared_ptr<LogSink>& sink) {
    auto& state = State();
    std::lock_guard<std::recursive_mutex> lock(state.mutex);
    std::erase(state.sinks, sink);
}

void Debug::ClearSinks() {
    auto& state = State();
    std::lock_guard<std::recursive_mutex> lock(state.mutex);
    state.sinks.clear();
}

void Debug::ResetDefaultSinks() {
    auto& state = State();
    std::lock_guard<std::recursive_mutex> lock(state.mutex);
    state.sinks.clear();
    state.sinks.push_back(std::make_shared<StreamLogSink>(stderr));
}

}  // namespace engine

}  // namespace hotstart
