#pragma once
// A few threads that run posted jobs in the order they were posted, for work
// the main thread must not wait for (hashing, flushing files).
//
//   WorkerPool pool(2);
//   pool.Post([state] { state->result = Hash(state->path); state->done.store(true, std::memory_order_release); });
//
// A job reports back through state it shares with the poster (an atomic flag
// the main thread polls); the pool knows nothing of results, but wakes the
// engine's wait between frames after each job (Engine::Wake), so that a
// routine waiting on one goes on at once. Jobs must not throw. Destroying
// the pool drops the jobs not yet started and waits for the running ones.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace hotstart {

class WorkerPool {
public:
    explicit WorkerPool(unsigned threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    void Post(std::function<void()> job);

    // The threads a pool of this machine should have for `wanted` parallel
    // jobs: at least one, at most one fewer than the cores (the main thread
    // and the network thread keep theirs) unless that leaves none.
    static unsigned ThreadsFor(unsigned wanted);

private:
    void Run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;  // guarded by mutex_
    bool stopping_ = false;                   // guarded by mutex_
    std::vector<std::thread> threads_;
};

}  // namespace hotstart
