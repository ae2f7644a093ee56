#include "util/WorkerPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace hotstart;

namespace {

TEST(WorkerPool, RunsEveryJobPosted) {
    std::atomic<int> ran{0};
    {
        WorkerPool pool(3);
        for (int i = 0; i < 1000; ++i) pool.Post([&ran] { ran.fetch_add(1); });
        for (int i = 0; i < 5000 && ran.load() < 1000; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(ran.load(), 1000);
}

// What a routine stopped midway relies on: the job it shares state with has
// finished when the pool is gone, and no queued job starts afterwards.
TEST(WorkerPool, DestructionWaitsForTheRunningJobAndDropsTheQueued) {
    std::atomic<bool> started{false}, finished{false};
    std::atomic<int> queuedRan{0};
    {
        WorkerPool pool(1);
        pool.Post([&] {
            started = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            finished = true;
        });
        for (int i = 0; i < 10; ++i) pool.Post([&queuedRan] { queuedRan.fetch_add(1); });
        while (!started.load()) std::this_thread::yield();
    }
    EXPECT_TRUE(finished.load());
    EXPECT_EQ(queuedRan.load(), 0);
}

}  // namespace
