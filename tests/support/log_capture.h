#pragma once
// Captures engine log lines for a test's lifetime, instead of printing them.
//
//   LogCapture log;                       // stderr sink off, capture on
//   ... code under test ...
//   EXPECT_TRUE(log.Contains(hotstart::engine::LogType::Error, "refused"));
//   EXPECT_EQ(log.Count("GameLanch Awake"), 1);
//   EXPECT_NE(ResolveStackTrace(log.lines()[0].stackTrace).find("Parse"), std::string::npos);

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "hotstart/engine/log.h"

struct CapturedLine {
    hotstart::engine::LogType type;
    std::string message;
    std::string stackTrace;
};

class LogCapture {
public:
    explicit LogCapture(bool alsoPrint = false);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    const std::vector<CapturedLine>& lines() const;
    // Lines whose message contains the text (of any type, or of one type).
    int Count(std::string_view text) const;
    int Count(hotstart::engine::LogType type, std::string_view text) const;
    bool Contains(std::string_view text) const { return Count(text) > 0; }
    bool Contains(hotstart::engine::LogType type, std::string_view text) const { return Count(type, text) > 0; }
    // Messages in order, of the given type (all when omitted).
    std::vector<std::string> Messages() const;
    std::vector<std::string> Messages(hotstart::engine::LogType type) const;
    void Clear();

private:
    class Sink;
    std::shared_ptr<Sink> sink_;
};

// The trace with each frame the log gave as "object(+0xoffset)" (a function
// its object does not export) replaced by what addr2line names there: the
// function, then the functions inlined into it, one a line, innermost first.
// Other frames stay as they are.
std::string ResolveStackTrace(const std::string& trace);
