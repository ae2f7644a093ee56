/*
 * Post queues a job under the mutex and wakes one thread; Run takes the front job and calls it
 * with the lock released, so a job may itself call Post.
 */
#include "util/WorkerPool.h"

#include <algorithm>

#include "hotstart/engine/engine.h"

namespace hotstart {

WorkerPool::WorkerPool(unsigned threads) {
    threads_.reserve(std::max(1u, threads));
    for (unsigned i = 0; i < std::max(1u, threads); ++i) threads_.emplace_back([this] { Run(); });
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        jobs_.clear();
    }
    wake_.notify_all();
    for (auto& thread : threads_) thread.join();
}

void WorkerPool::Post(std::function<void()> job) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
}

unsigned WorkerPool::ThreadsFor(unsigned wanted) {
    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    // With 8 cores, 10 wanted threads become 7; with 1 or 2 cores the answer is 1. The max above
    // covers hardware_concurrency returning 0 for an unknown count.
    unsigned spare = cores > 2 ? cores - 1 : 1;
    return std::clamp(wanted, 1u, spare);
}

void WorkerPool::Run() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            // Tested before the queue is touched, so a stopping pool starts no further job.
            if (stopping_) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        job();
        // What the job reported is taken in between frames, not a frame later.
        engine::Engine::Wake();
    }
}

}  // namespace hotstart
