#pragma once
// The on-screen error console.
//
//   go->AddComponent<DebugManager>();   // subscribes to the engine log
//   DebugManager::Switch();             // window on, fresh list headed "1"
//
// The list, the window switch and the open count are process-wide and exist
// without a component; a component captures every engine error and exception
// (message, a line feed, the stack trace, two line feeds) and draws the
// "ShowError"/"Clear" buttons and, while on, the "Debug Error Window" through
// the immediate GUI.
//
// Bounds: the list keeps the newest lines only (setting consoleMaxLines,
// 1000 by default; the oldest go first), and the window draws only the lines
// in its scroll view's 600 pixels (a line is 20 pixels a text line), the
// others as space, so a frame costs the same at 10 lines or at 50,000 logged.
//
// Threads: the list belongs to the main thread (the thread that created the
// first console, or that loaded the library before one exists). Log from any
// other thread queues the line; the main thread appends the queue, in order,
// at its next Log and in every frame's Update of a console.

#include <algorithm>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "hotstart/engine/behaviour.h"
#include "hotstart/engine/gui.h"
#include "hotstart/engine/log.h"

namespace hotstart {

// The console's lines, oldest first, at most `capacity` of them.
class ConsoleLines {
public:
    static constexpr std::size_t kDefaultCapacity = 1000;
    using const_iterator = std::deque<std::string>::const_iterator;
    using iterator = const_iterator;
    using value_type = std::string;

    // Appends; at capacity the oldest line goes first.
    void push_back(std::string line);
    void clear();
    std::size_t size() const { return lines_.size(); }
    bool empty() const { return lines_.empty(); }
    const std::string& operator[](std::size_t index) const { return lines_[index]; }
    const_iterator begin() const { return lines_.begin(); }
    const_iterator end() const { return lines_.end(); }
    // A smaller capacity drops the oldest lines at once. At least 1.
    void set_capacity(std::size_t capacity);
    std::size_t capacity() const { return capacity_; }
    // Lines dropped for the capacity since the last clear.
    std::size_t dropped() const { return dropped_; }
    // The drawn height of each line, in pixels, kept as lines come.
    float height(std::size_t index) const { return heights_[index]; }

    bool operator==(const std::vector<std::string>& other) const {
        return lines_.size() == other.size() && std::equal(lines_.begin(), lines_.end(), other.begin());
    }

private:
    std::deque<std::string> lines_;
    std::deque<float> heights_;
    std::size_t capacity_ = kDefaultCapacity;
    std::size_t dropped_ = 0;
};

class DebugManager : public engine::Behaviour {
public:
    static constexpr float kLineHeight = 20;   // pixels per line of text
    static constexpr float kViewHeight = 600;  // the scroll view's height

    static bool DebugInfo;
    static int DebugCount;
    static ConsoleLines errorInfoList;

    engine::Rect errorInfoWindowRect{80, 20, 800, 2000};

    static void Log(std::string str);
    static void Switch();

    void Awake() override;
    void Update() override;
    void OnGUI() override;

    // Appends the lines other threads queued; main thread only.
    static void DrainQueued();
    // Lines queued by other threads and not yet appended.
    static std::size_t QueuedCount();

    engine::Vector2 scrollPosition() const { return errorInfoPos; }

private:
    static void HandleErrorLog(const std::string& logString, const std::string& stackTrace, engine::LogType type);
    void DebugErrorWindow(int windowID);

    engine::Vector2 errorInfoPos{0, 0};
};

}  // namespace hotstart
