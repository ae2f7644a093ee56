#pragma once
// One job per item, run on every core, with the caller's thread taking the
// results as they come.
//
//   std::vector<Digest> digests(files.size());
//   OnAllCores(files.size(),
//              [&](std::size_t i) { digests[i] = Hash(files[i]); },   // a worker thread
//              [&](std::size_t i) { Report(files[i], digests[i]); }); // the calling thread
//
// `job` runs on the workers, each item once, in no set order; it may write
// only its own item's state. `done` runs on the calling thread for every item
// whose job returned, in the order they finished, so it may keep totals and
// report progress without a lock. A job that throws stops the rest: the items
// not yet begun are never begun, and once the running ones end the exception
// of the lowest such item is rethrown (the same failure whichever thread got
// there first). An exception from `done` also stops the workers, and is
// rethrown once they have ended. No item is left running when this returns.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace hotstart::tool {

// The threads for `items` jobs: every core, but no more threads than items.
inline unsigned CoresFor(std::size_t items) {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    return static_cast<unsigned>(std::min<std::size_t>(cores, std::max<std::size_t>(items, 1)));
}

template <typename Job, typename Done>
void OnAllCores(std::size_t count, Job&& job, Done&& done) {
    if (count == 0) return;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::condition_variable finished;
    std::vector<std::size_t> ready;                          // guarded by mutex
    std::size_t failedAt = count;                            // guarded by mutex
    std::exception_ptr failure;                              // guarded by mutex
    unsigned running = CoresFor(count);                      // guarded by mutex

    // Each worker claims a run of neighbouring items: neighbours tend to
    // share a folder, and threads that write into one folder at once wait
    // for each other in the kernel.
    const std::size_t run = std::max<std::size_t>(1, count / (std::size_t(running) * 16));
    auto work = [&] {
        for (;;) {
            const std::size_t first = next.fetch_add(run, std::memory_order_relaxed);
            if (first >= count) break;
            for (std::size_t i = first; i < std::min(first + run, count); ++i) {
                if (stop.load(std::memory_order_relaxed)) break;
                try {
                    job(i);
                    std::lock_guard<std::mutex> lock(mutex);
                    ready.push_back(i);
                } catch (...) {
                    stop.store(true, std::memory_order_relaxed);
                    std::lock_guard<std::mutex> lock(mutex);
                    if (i < failedAt) {
                        failedAt = i;
                        failure = std::current_exception();
                    }
                }
                finished.notify_one();
            }
            if (stop.load(std::memory_order_relaxed)) break;
        }
        std::lock_guard<std::mutex> lock(mutex);
        --running;
        finished.notify_one();
    };
    std::vector<std::thread> threads;
    const unsigned wanted = running;
    threads.reserve(wanted);
    for (unsigned t = 0; t < wanted; ++t) {
        try {
            threads.emplace_back(work);
        } catch (...) {
            // Fewer threads than cores still get through every item.
            std::lock_guard<std::mutex> lock(mutex);
            running -= wanted - t;
            if (t == 0) {
                running = 0;
                failure = std::current_exception();
            }
            break;
        }
    }

    std::exception_ptr doneFailure;
    std::vector<std::size_t> taken;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex);
            finished.wait(lock, [&] { return !ready.empty() || running == 0; });
            taken.swap(ready);
            if (taken.empty() && running == 0) break;
        }
        for (std::size_t i : taken) {
            if (doneFailure) break;
            try {
                done(i);
            } catch (...) {
                doneFailure = std::current_exception();
                stop.store(true, std::memory_order_relaxed);
            }
        }
        taken.clear();
    }
    for (auto& thread : threads) thread.join();
    if (doneFailure) std::rethrow_exception(doneFailure);
    if (failure) std::rethrow_exception(failure);
}

}  // namespace hotstart::tool
