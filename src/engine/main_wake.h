#pragma once
// Counts of ended work that the main thread sleeps on instead of polling:
// the web requests' completions (web_request_completion.cpp), and what its
// wait between frames wakes for, which is a web request that ended or a job
// a thread finished (Engine::Wake). Any thread.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace hotstart::engine::detail {

class EventCount {
public:
    void Signal() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++count_;
        }
        changed_.notify_all();
    }
    std::uint64_t Count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return count_;
    }
    // Sleeps until Count() passes `seen` or the time-out ends; true when it
    // passed.
    bool WaitPast(std::uint64_t seen, std::chrono::steady_clock::duration timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return count_ > seen; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t count_ = 0;  // guarded by mutex_
};

// The main thread's wait between frames. Never destroyed: threads may signal
// while exit runs.
inline EventCount& MainWake() {
    static auto* wake = new EventCount();
    return *wake;
}

}  // namespace hotstart::engine::detail
