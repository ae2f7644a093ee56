/*
 * Collects log lines in one process-wide, bounded list and draws the part of it that is scrolled
 * into view. Log is the single way in for callers and for the engine-log handler: on the main
 * thread it appends at once, on another thread it parks the line in a mutex-guarded queue that
 * DrainQueued later empties into the list. The list has no lock of its own, so appends to it rely
 * on the thread id that Awake stores. Each line's pixel height is kept beside its text, which lets
 * the window skip hidden lines without measuring them again.
 */
#include "diagnostics/DebugManager.h"

#include <atomic>
#include <charconv>
#include <thread>

#include "hotstart/config/AOTConst.h"

namespace hotstart {

// [SECTION] the ring of lines

void ConsoleLines::push_back(std::string line) {
    // Whole text lines: the label's height in the headless layout.
    const float height = DebugManager::kLineHeight * float(1 + std::count(line.begin(), line.end(), '\n'));
    // Evicting before the append keeps the size within capacity_. With a capacity of 3 and lines
    // a, b, c, pushing d leaves b, c, d and adds one to dropped_.
    if (lines_.size() >= capacity_) {
        lines_.pop_front();
        heights_.pop_front();
        ++dropped_;
    }
    // Moves the text away, so the height has to be computed before this. Both deques are pushed
    // and popped in pairs: index i must mean the same line in each.
    lines_.push_back(std::move(line));
    heights_.push_back(height);
}

void ConsoleLines::clear() {
    lines_.clear();
    heights_.clear();
    dropped_ = 0;
}

void ConsoleLines::set_capacity(std::size_t capacity) {
    // A capacity of 0 would make push_back pop from an empty deque, which is undefined behaviour.
    capacity_ = std::max<std::size_t>(capacity, 1);
    while (lines_.size() > capacity_) {
        lines_.pop_front();
        heights_.pop_front();
        ++dropped_;
    }
}

// [SECTION] lines from other threads

namespace {

// Set while the library loads, and again by each console's Awake.
std::atomic<std::thread::id> mainThread{std::this_thread::get_id()};

// lines may be touched only while mutex is held.
struct Queue {
    std::mutex mutex;
    std::vector<std::string> lines;
};
Queue& Queued() {
    static Queue* queue = new Queue();  // never destroyed: threads may log during exit
    return *queue;
}

bool OnMainThread() { return std::this_thread::get_id() == mainThread.load(std::memory_order_relaxed); }

}  // namespace

bool DebugManager::DebugInfo = false;
int DebugManager::DebugCount = 0;
ConsoleLines DebugManager::errorInfoList;

void DebugManager::Log(std::string str) {
    if (!OnMainThread()) {
        Queue& queue = Queued();
        std::lock_guard<std::mutex> lock(queue.mutex);
        // Bounded like the list: what the list would drop is not kept.
        if (queue.lines.size() >= errorInfoList.capacity()) {
            // Keeps the newest lines by shifting the rest down. Lines lost here are not counted in
            // dropped().
            queue.lines.erase(queue.lines.begin());
        }
        queue.lines.push_back(std::move(str));
        return;
    }
    // Lines queued before this call go in first, so they stay ahead of the one logged now.
    DrainQueued();
    errorInfoList.push_back(std::move(str));
}

void DebugManager::DrainQueued() {
    std::vector<std::string> lines;
    {
        Queue& queue = Queued();
        std::lock_guard<std::mutex> lock(queue.mutex);
        if (queue.lines.empty()) return;
        // The swap empties the queue under the lock; the appends then run after it is released, so
        // logging threads wait only for the swap.
        lines.swap(queue.lines);
    }
    for (auto& line : lines) errorInfoList.push_back(std::move(line));
}

std::size_t DebugManager::QueuedCount() {
    Queue& queue = Queued();
    std::lock_guard<std::mutex> lock(queue.mutex);
    return queue.lines.size();
}

// Only switching on counts and clears; switching off leaves the lines in the list. A line still
// queued by another thread survives the clear and lands below the number at the next drain.
void DebugManager::Switch() {
    DebugInfo = !DebugInfo;
    if (DebugInfo) {
        ++DebugCount;
        errorInfoList.clear();
        errorInfoList.push_back(std::to_string(DebugCount));
    }
}

// [SECTION] the component

void DebugManager::Awake() {
    mainThread.store(std::this_thread::get_id(), std::memory_order_relaxed);
    // Checked when it was set (1 to 100000).
    if (auto setting = AOTConst::Setting("consoleMaxLines")) {
        // from_chars leaves its target untouched when it can't parse a number, so the default
        // stands in that case.
        std::size_t lines = ConsoleLines::kDefaultCapacity;
        std::from_chars(setting->data(), setting->data() + setting->size(), lines);
        errorInfoList.set_capacity(lines);
    }
    // Never unsubscribed: the handler touches only process-wide data.
    engine::Debug::logMessageReceived().Subscribe(&DebugManager::HandleErrorLog);
}

void DebugManager::Update() { DrainQueued(); }

void DebugManager::HandleErrorLog(const std::string& logString, const std::string& stackTrace,
                                  engine::LogType type) {
    if (type != engine::LogType::Error && type != engine::LogType::Exception) return;
    std::string line;
    line.reserve(logString.size() + stackTrace.size() + 3);
    line += logString;
    line += '\n';
    line += stackTrace;
    // A one-line message with a one-line trace now holds three line feeds, so push_back gives the
    // entry 4 x 20 = 80 pixels.
    line += "\n\n";
    // Goes through Log, not straight to the list, so that a call on another thread is queued.
    Log(std::move(line));
}

void DebugManager::OnGUI() {
    engine::GuiLayout::Space(100);
    if (engine::GuiLayout::Button("ShowError")) {
        DebugInfo = !DebugInfo;
    } else if (engine::GuiLayout::Button("Clear")) {
        errorInfoList.clear();
    }
    if (DebugInfo) {
        errorInfoWindowRect = engine::GuiLayout::Window(
            1, errorInfoWindowRect, [this](int id) { DebugErrorWindow(id); }, "Debug Error Window");
    }
}

void DebugManager::DebugErrorWindow(int windowID) {
    errorInfoPos = engine::GuiLayout::BeginScrollView(errorInfoPos, false, true, 1000, kViewHeight);
    // Closes both groups in reverse order on every way out, an exception included. The instance is
    // made only after BeginVertical, so it cannot close a group that was never opened.
    struct Close {
        ~Close() {
            engine::GuiLayout::EndVertical();
            engine::GuiLayout::EndScrollView();
        }
    };
    constexpr float kTopSpace = 30;
    engine::GuiLayout::Space(kTopSpace);
    engine::GuiLayout::BeginVertical();
    Close close;
    // Only the lines in view are labels; those above and below are one space
    // each, of their height, so the scroll view keeps its extent.
    const float top = errorInfoPos.y - kTopSpace;
    const float bottom = top + kViewHeight;
    const std::size_t count = errorInfoList.size();
    std::size_t i = 0;
    float y = 0;
    while (i < count && y + errorInfoList.height(i) <= top) y += errorInfoList.height(i++);
    if (y > 0) engine::GuiLayout::Space(y);
    for (; i < count && y < bottom; ++i) {
        engine::GuiLayout::Label(errorInfoList[i], 800);
        y += errorInfoList.height(i);
    }
    // The space above, the labels and this space add up to the height of all lines, whatever the
    // scroll position.
    float below = 0;
    for (; i < count; ++i) below += errorInfoList.height(i);
    if (below > 0) engine::GuiLayout::Space(below);
}

}  // namespace hotstart
