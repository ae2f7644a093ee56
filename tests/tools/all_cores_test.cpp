// OnAllCores: every item once, results taken on the calling thread, and a
// failure that stops the rest and is the same whichever thread met it.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tools/all_cores.h"

using hotstart::tool::OnAllCores;

TEST(OnAllCoresTest, EveryItemRunsOnceAndIsTakenOnTheCallingThread) {
    constexpr std::size_t kItems = 5000;
    // Atomics can be neither copied nor moved, so the vector gets its full size here and is not
    // resized later.
    std::vector<std::atomic<int>> runs(kItems);
    std::vector<int> taken(kItems, 0);
    const auto caller = std::this_thread::get_id();
    OnAllCores(
        kItems, [&](std::size_t i) { runs[i].fetch_add(1); },
        [&](std::size_t i) {
            EXPECT_EQ(std::this_thread::get_id(), caller);
            // A count of 1 at this point shows that the item's job ran before its result was
            // taken. taken itself is a plain int, since this callback stays on the calling thread.
            EXPECT_EQ(runs[i].load(), 1) << "taken before its job ended";
            ++taken[i];
        });
    for (std::size_t i = 0; i < kItems; ++i) {
        EXPECT_EQ(runs[i].load(), 1) << i;
        EXPECT_EQ(taken[i], 1) << i;
    }
    // With zero items neither callback may run, and the call still has to return.
    OnAllCores(0, [](std::size_t) { FAIL(); }, [](std::size_t) { FAIL(); });
}

TEST(OnAllCoresTest, TheLowestFailingItemsErrorIsRethrownAndTheRestStop) {
    constexpr std::size_t kItems = 100000;
    std::atomic<std::size_t> ran{0};
    try {
        OnAllCores(
            kItems,
            [&](std::size_t i) {
                ran.fetch_add(1);
                // Item 3 fails slowly, later items quickly: the error of the
                // lowest item wins whichever thread got there first.
                if (i == 3) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    throw std::runtime_error("item 3");
                }
                // Items 5 to 39 throw at once while item 3 is still asleep, so several errors
                // compete. Items 0, 1, 2 and 4 pass, which makes 3 the lowest failing item.
                if (i >= 5 && i < 40) throw std::runtime_error("item " + std::to_string(i));
            },
            [](std::size_t) {});
        FAIL() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "item 3");
    }
    EXPECT_LT(ran.load(), kItems) << "items went on after a failure";
}

TEST(OnAllCoresTest, AnExceptionFromTheCallerStopsTheWorkersAndComesBack) {
    constexpr std::size_t kItems = 100000;
    std::atomic<std::size_t> ran{0};
    std::size_t taken = 0;
    EXPECT_THROW(OnAllCores(
                     kItems,
                     [&](std::size_t) {
                         ran.fetch_add(1);
                         // 100000 pauses of 10 microseconds add up to at least a second of job
                         // time, so many items are still waiting when the caller throws.
                         std::this_thread::sleep_for(std::chrono::microseconds(10));
                     },
                     [&](std::size_t) {
                         // The tenth call counts first and then throws; an eleventh would leave
                         // taken at 11.
                         if (++taken == 10) throw std::logic_error("stop");
                     }),
                 std::logic_error);
    EXPECT_EQ(taken, 10u) << "items taken after the caller failed";
    EXPECT_LT(ran.load(), kItems);
}
