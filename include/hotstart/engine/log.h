#pragma once
// The engine log.
//
//   engine::Debug::Log("loaded");                 // information
//   engine::Debug::LogError(fmt::format(...));    // error
//   auto id = engine::Debug::logMessageReceived().Subscribe(
//       [](const std::string& message, const std::string& stack, engine::LogType type) {});
//
// Every message goes, in this order, to each sink that takes its level
// (stderr by default, the player's log file, test capture; see
// LogSink::SetMinimumLevel) and then to the log-message event with the
// message, a demangled stack trace of the caller and the type. Sinks and
// handlers run on the thread that logs; the system logs from the main thread.
// A handler that logs again is not re-entered (the nested message reaches the
// sinks only), so a console that reports its own errors cannot loop.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "hotstart/engine/event.h"
#include "hotstart/export.h"

namespace hotstart {

namespace engine {

enum class LogType { Error = 0, Assert = 1, Warning = 2, Log = 3, Exception = 4 };

HOTSTART_API const char* LogTypeName(LogType type);

// How severe a message is, for a sink's filter: information 0, warning 1,
// assertion 2, error and exception 3.
HOTSTART_API int LogSeverity(LogType type);

// The type named by "info", "warning", "assert", "error" or "exception"
// (LogTypeName's words); false for anything else.
HOTSTART_API bool ParseLogType(std::string_view name, LogType& type);

class HOTSTART_API LogSink {
public:
    virtual ~LogSink() = default;
    virtual void Write(LogType type, std::string_view message, std::string_view stackTrace) = 0;

    // Messages less severe than `level` are not written to this sink (the
    // log-message event still sees them). Every message at first.
    void SetMinimumLevel(LogType level) { minimumSeverity_.store(LogSeverity(level), std::memory_order_relaxed); }
    bool Takes(LogType type) const { return LogSeverity(type) >= minimumSeverity_.load(std::memory_order_relaxed); }

private:
    std::atomic<int> minimumSeverity_{0};
};

// Writes "[type] message" lines, the stack trace only for errors and exceptions.
class HOTSTART_API StreamLogSink : public LogSink {
public:
    explicit StreamLogSink(std::FILE* stream, bool withStackTraces = false);
    void Write(LogType type, std::string_view message, std::string_view stackTrace) override;

private:
    std::FILE* stream_;
    bool withStackTraces_;
};

// Appends "TIME [type] message" lines to a file (TIME in UTC,
// "2027-01-01T20:06:36.123Z"), one write per message, so the log survives a
// crash.
//
// The file is never written through a link: a symbolic link at the path, a
// file with a second name (a hard link), another user's file or anything but
// a regular file is removed and a new file created in its place, with the
// line "a link where a file belongs is removed, not followed: PATH" (or "...
// a file that is not the log's own is removed: PATH") as its first line and
// on the other sinks.
//
// Size: once a message would take the file past `maxBytes`, the file becomes
// PATH.1 (replacing the one before) and a new one is started, so the log
// takes at most about twice `maxBytes` on disk.
class HOTSTART_API FileLogSink : public LogSink {
public:
    static constexpr std::uint64_t kDefaultMaxBytes = 8u << 20;

    explicit FileLogSink(const std::string& path, std::uint64_t maxBytes = kDefaultMaxBytes);
    ~FileLogSink() override;
    FileLogSink(const FileLogSink&) = delete;
    FileLogSink& operator=(const FileLogSink&) = delete;
    bool IsOpen() const { return fd_ >= 0; }
    void Write(LogType type, std::string_view message, std::string_view stackTrace) override;

private:
    // Opens the path afresh (O_NOFOLLOW, O_APPEND), replacing what is not the
    // log's own; the reason when something was replaced.
    std::optional<std::string> Open();
    void Rotate();

    std::string path_;
    std::uint64_t maxBytes_;
    std::uint64_t size_ = 0;
    int fd_ = -1;
};

using LogMessageEvent = Event<const std::string&, const std::string&, LogType>;

class HOTSTART_API Debug {
public:
    static void Log(std::string_view message);
    static void LogWarning(std::string_view message);
    static void LogError(std::string_view message);
    static void LogException(const std::exception& error);
    static void LogException(std::exception_ptr error);
    static void Write(LogType type, std::string_view message);
    // Writes with a stack trace taken elsewhere (an exception's throw site).
    static void Write(LogType type, std::string_view message, const std::string& stackTrace);

    static LogMessageEvent& logMessageReceived();

    // The stderr sink is installed at start; tests replace it with a capture.
    static void AddSink(std::shared_ptr<LogSink> sink);
    static void RemoveSink(const std::shared_ptr<LogSink>& sink);
    static void ClearSinks();
    static void ResetDefaultSinks();
};

// A demangled stack trace of the caller, one frame a line, skipping `skip`
// frames above the caller. A frame whose function the object does not export
// is given as the object and the offset of the call in it,
// "/opt/game/libhotstart.so.0.2(+0x1a2b3)", which `addr2line -f -C -e` turns
// into the function and the line.
HOTSTART_API std::string CaptureStackTrace(int skip = 0);

// The stack trace recorded when the exception in flight (or last caught on
// this thread) was thrown, in a program that links the throw-site recorder
// (target hotstart::throw_site); otherwise, or when none was recorded, the
// caller's: the catch site.
HOTSTART_API std::string ThrowSiteStackTrace();

namespace detail {
// The throw-site recorder registers itself here: `frames` copies the frames
// of the last throw on the calling thread, from the code that threw on, and
// returns how many it copied.
// Returns the one registered before (null: none).
using ThrowSiteFrames = int (*)(void** frames, int capacity);
HOTSTART_API ThrowSiteFrames SetThrowSiteRecorder(ThrowSiteFrames frames);
}  // namespace detail

}  // namespace engine

}  // namespace hotstart
