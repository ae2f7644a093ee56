/*
 * Collects engine log entries in memory for a test and turns unnamed stack frames into function
 * names. Constructing a capture registers its sink with the engine's Debug; from then on Write
 * appends each entry under the sink's mutex, and the counting, copying and clearing methods take
 * the same mutex. ResolveStackTrace works apart from the capture, on the text of one trace, and
 * starts addr2line once for each frame it has to look up.
 */
#include "support/log_capture.h"

#include <mutex>
#include <regex>
#include <sstream>

#include "support/process.h"

using namespace hotstart;

class LogCapture::Sink : public engine::LogSink {
public:
    // Both views are copied into strings, because the entry outlives the call that logged it.
    void Write(engine::LogType type, std::string_view message, std::string_view stackTrace) override {
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back({type, std::string(message), std::string(stackTrace)});
    }
    std::mutex mutex;
    std::vector<CapturedLine> lines;
};

LogCapture::LogCapture(bool alsoPrint) : sink_(std::make_shared<Sink>()) {
    // Clearing has to come before AddSink, or it would take the new sink out as well.
    if (!alsoPrint) engine::Debug::ClearSinks();
    engine::Debug::AddSink(sink_);
}

LogCapture::~LogCapture() { engine::Debug::ResetDefaultSinks(); }

const std::vector<CapturedLine>& LogCapture::lines() const { return sink_->lines; }

int LogCapture::Count(std::string_view text) const {
    std::lock_guard<std::mutex> lock(sink_->mutex);
    int n = 0;
    // Adds 0 or 1 for each line, so "na" counts once for "banana". An empty text matches every
    // line.
    for (auto& l : sink_->lines) n += l.message.find(text) != std::string::npos;
    return n;
}

int LogCapture::Count(engine::LogType type, std::string_view text) const {
    std::lock_guard<std::mutex> lock(sink_->mutex);
    int n = 0;
    for (auto& l : sink_->lines) n += l.type == type && l.message.find(text) != std::string::npos;
    return n;
}

std::vector<std::string> LogCapture::Messages() const {
    std::lock_guard<std::mutex> lock(sink_->mutex);
    std::vector<std::string> out;
    for (auto& l : sink_->lines) out.push_back(l.message);
    return out;
}

std::vector<std::string> LogCapture::Messages(engine::LogType type) const {
    std::lock_guard<std::mutex> lock(sink_->mutex);
    std::vector<std::string> out;
    for (auto& l : sink_->lines) {
        if (l.type == type) out.push_back(l.message);
    }
    return out;
}

void LogCapture::Clear() {
    std::lock_guard<std::mutex> lock(sink_->mutex);
    sink_->lines.clear();
}

std::string ResolveStackTrace(const std::string& trace) {
    // Matches only frames with nothing between "(" and "+": "lib.so(+0x1a2b)" gives "lib.so" and
    // "0x1a2b", while "lib.so(Parse+0x10)" does not match and is copied through.
    static const std::regex hidden(R"(^(.+)\(\+(0x[0-9a-f]+)\)$)");
    std::istringstream lines(trace);
    std::string resolved, line;
    while (std::getline(lines, line)) {
        std::smatch frame;
        if (!std::regex_match(line, frame, hidden)) {
            resolved += line + '\n';
            continue;
        }
        auto run = RunProcess({HOTSTART_ADDR2LINE, "-f", "-i", "-C", "-e", frame[1].str(), frame[2].str()}, 30.0);
        // Also taken on a time-out or a failed start, where exitCode stays -1. The frame is kept,
        // with the reason behind it.
        if (run.exitCode != 0) {
            resolved += line + " (addr2line failed: " + run.err + ")\n";
            continue;
        }
        // Pairs of lines: a function, then its file and line.
        std::istringstream answer(run.out);
        // The place is read only to keep the pairs in step; just the function goes into the
        // result.
        std::string function, place;
        while (std::getline(answer, function) && std::getline(answer, place)) resolved += function + '\n';
    }
    return resolved;
}
