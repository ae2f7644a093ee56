/*
 * Drives TimeMgr through engine ticks and checks which handler ran in which update, when timers
 * leave the table, and how exceptions, clearing and time scale affect the walk. Handlers made by
 * Record append "label@update" to one shared list, so a single comparison checks order, timing and
 * the absence of extra calls. A new timer is first pending and joins the table in the next update,
 * so the counts and the effect of Remove depend on whether an update has run in between.
 */
#include <gtest/gtest.h>

#include <any>
#include <string>
#include <vector>

#include "hotstart/engine/engine.h"
#include "hotstart/services/TimeMgr.h"
#include "support/log_capture.h"

using namespace hotstart;

using namespace engine;

namespace {

struct TimerMgrTest : ::testing::Test {
    Engine engine;
    TimeMgr* timers = nullptr;
    // The update (1, 2, ...) of each call, by label.
    std::vector<std::string> calls;
    int update = 0;

    TimerMgrTest() {
        timers = SceneObject::Create("timers")->AddComponent<TimeMgr>();
        timers->Init();
    }
    // The label is copied into the handler, but the update number is read when the handler runs.
    // The handler keeps this fixture's address, so it must not run after the fixture is gone.
    TimeMgr::TimerHandler Record(std::string label) {
        return [this, label](const std::any&) { calls.push_back(label + "@" + std::to_string(update)); };
    }
    // The counter goes up before the tick, so calls made in the first tick are labelled 1. The
    // default step of 0.25 is exact in binary floating point, so four steps make exactly 1.0 and
    // the expected update numbers don't hang on rounding.
    void Updates(int n, float dt = 0.25f) {
        for (int i = 0; i < n; ++i) {
            ++update;
            engine.Tick(dt);
        }
    }
};

}  // namespace

TEST_F(TimerMgrTest, DelayIsReachedInTheFourthQuarterSecondUpdate) {
    struct Case {
        const char* name;
        bool withParam;
    } cases[] = {{"no param", false}, {"param", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        calls.clear();
        // Both cases share the fixture's manager, so the numbering restarts here to let each
        // expect "delay@4".
        update = 0;
        std::any seen;
        int called = 0;
        auto handler = [&](const std::any& param) {
            ++called;
            seen = param;
            calls.push_back("delay@" + std::to_string(update));
        };
        const int id = c.withParam ? timers->DelayDo(handler, std::any(std::string("gold")), 1.0f)
                                   : timers->DelayDo(handler, 1.0f);
        // Three steps give 0.75 s, still short of 1.0 s. The next three cover the due update and
        // two more in which a second call would show up.
        Updates(3);
        EXPECT_EQ(called, 0);
        Updates(3);
        EXPECT_EQ(calls, (std::vector<std::string>{"delay@4"}));
        EXPECT_EQ(timers->timerCount(), 0u) << "used up and gone";
        if (c.withParam) {
            ASSERT_EQ(seen.type(), typeid(std::string));
            EXPECT_EQ(std::any_cast<std::string>(seen), "gold");
        } else {
            EXPECT_FALSE(seen.has_value());
        }
        // The timer is already used up, so this checks that removing a stale id does no harm.
        timers->Remove(id);
        Updates(1);
        EXPECT_EQ(called, 1);
    }
}

TEST_F(TimerMgrTest, RepeatOfThreeCallsAtOnceThenEveryPeriod) {
    timers->Repeat(Record("r"), 3, 0.5f);
    Updates(8);
    // The first update's excess over the period counts towards the second call.
    EXPECT_EQ(calls, (std::vector<std::string>{"r@1", "r@2", "r@4"}));
    EXPECT_EQ(timers->timerCount(), 0u);
}

TEST_F(TimerMgrTest, EndlessRepeatRunsUntilRemoved) {
    // A count of 0 means no limit. The first wait is 0, so the first update already calls, and
    // each later step of 0.25 s covers one period: 20 updates, 20 calls.
    const int id = timers->Repeat(Record("e"), 0, 0.25f);
    Updates(20);
    EXPECT_EQ(calls.size(), 20u);
    timers->Remove(id);
    Updates(1);
    EXPECT_EQ(calls.size(), 20u);
    EXPECT_EQ(timers->timerCount(), 0u);
}

TEST_F(TimerMgrTest, PendingTimerIsNotFoundByRemove) {
    const int id = timers->DelayDo(Record("pending"), 0.25f);
    // No update has run since DelayDo, so the timer is still pending and Remove has no effect on
    // it.
    timers->Remove(id);
    Updates(1);
    EXPECT_EQ(calls, (std::vector<std::string>{"pending@1"}));
}

TEST_F(TimerMgrTest, FallingBehindCatchesUpOneCallPerUpdate) {
    timers->Repeat(Record("p"), 0, 0.5f, 0.5f);
    // The long step bypasses Updates, so its number is set by hand.
    update = 1;
    engine.Tick(1.6f);
    // The short steps add only 0.04 s in all, so the calls at updates 2 and 3 come from carried
    // time, and the fourth short step shows that no further call follows.
    Updates(4, 0.01f);
    // 2.1 s against a 1.0 s first wait, then 0.5 s periods: 1.1, 0.6, 0.1 carried.
    EXPECT_EQ(calls, (std::vector<std::string>{"p@1", "p@2", "p@3"}));
}

TEST_F(TimerMgrTest, ThrowingHandlerIsCalledAgainAndLaterTimersMissTheUpdate) {
    LogCapture log;
    int throwsLeft = 1;
    timers->DelayDo(
        [&](const std::any&) {
            calls.push_back("thrower@" + std::to_string(update));
            // Throws on the first call only, when the counter goes from 1 to 0. The throw ends the
            // walk, so "later" misses update 1, and the one-shot stays in the table to be called
            // again in update 2.
            if (throwsLeft-- > 0) throw std::runtime_error("handler failed");
        },
        0.0f);
    timers->Repeat(Record("later"), 0, 0.0f);
    Updates(2);
    EXPECT_EQ(calls, (std::vector<std::string>{"thrower@1", "thrower@2", "later@2"}));
    EXPECT_EQ(log.Count(LogType::Exception, "handler failed"), 1);
    Updates(1);
    EXPECT_EQ(calls.back(), "later@3") << "the one-shot is gone after its good call";
    EXPECT_EQ(timers->timerCount(), 1u);
}

TEST_F(TimerMgrTest, RemovalsCollectedBeforeAThrowAreAppliedLater) {
    LogCapture log;
    bool fail = true;
    const int first = timers->Repeat(Record("first"), 0, 0.0f);
    timers->Repeat(
        [&](const std::any&) {
            if (fail) throw std::runtime_error("handler failed");
        },
        0, 0.0f);
    Updates(1);
    // The timer joined the table in update 1, so this cancel takes effect: it is not called again,
    // though its entry outlives the update that throws.
    timers->Remove(first);
    Updates(1);  // collects the first, then throws
    EXPECT_EQ(timers->timerCount(), 2u);
    fail = false;
    Updates(1);
    EXPECT_EQ(timers->timerCount(), 1u);
    EXPECT_EQ(calls, (std::vector<std::string>{"first@1"}));
}

TEST_F(TimerMgrTest, SecondInitDiscardsEveryTimerAndRestartsIds) {
    timers->Repeat(Record("old"), 0, 0.0f);
    Updates(1);
    timers->DelayDo(Record("pending"), 0.0f);
    // One timer is in the table and one is pending at this point, so the counts below show that
    // both are dropped.
    timers->Init();
    EXPECT_EQ(timers->timerCount(), 0u);
    EXPECT_EQ(timers->pendingCount(), 0u);
    EXPECT_EQ(timers->DelayDo(Record("new"), 0.0f), 1);
    EXPECT_EQ(timers->DelayDo(Record("newer"), 0.0f), 2);
    Updates(1);
    EXPECT_EQ(calls, (std::vector<std::string>{"old@1", "new@2", "newer@2"}));
}

TEST_F(TimerMgrTest, HandlersMayCreateAndCancelTimers) {
    // The maker's handler captures both by reference, because the id of the later timer is known
    // only after the maker has been created.
    int later = 0, earlier = 0;
    earlier = timers->Repeat(Record("earlier"), 0, 0.0f);
    timers->DelayDo(
        [&](const std::any&) {
            calls.push_back("maker@" + std::to_string(update));
            timers->DelayDo(Record("made"), 0.0f);
            // The walk has not reached this timer yet, so it is dropped in the same update without
            // a call. The earlier one has already run, and its entry goes in the next update.
            timers->Remove(later);
            timers->Remove(earlier);
        },
        0.0f);
    later = timers->Repeat(Record("later"), 0, 0.0f);
    Updates(1);
    EXPECT_EQ(calls, (std::vector<std::string>{"earlier@1", "maker@1"}));
    EXPECT_EQ(timers->timerCount(), 1u) << "the earlier timer, passed before its cancel, is still there";
    EXPECT_EQ(timers->pendingCount(), 1u);
    Updates(1);
    EXPECT_EQ(calls.back(), "made@2");
    EXPECT_EQ(timers->timerCount(), 0u);
}

TEST_F(TimerMgrTest, TimersAreWalkedInCreationOrderAfterRemovals) {
    timers->Repeat(Record("a"), 0, 0.0f);
    const int b = timers->Repeat(Record("b"), 0, 0.0f);
    timers->Repeat(Record("c"), 0, 0.0f);
    Updates(1);
    timers->Remove(b);
    Updates(1);  // b leaves the table
    timers->DelayDo(Record("d"), 0.0f);
    Updates(1);
    EXPECT_EQ(calls, (std::vector<std::string>{"a@1", "b@1", "c@1", "a@2", "c@2", "a@3", "c@3", "d@3"}));
}

TEST_F(TimerMgrTest, ClearingFromAHandlerEndsTheWalkSafely) {
    struct Case {
        const char* name;
        bool init;
        // Each case creates three timers first, so the next id is 4 if numbering goes on and 1 if
        // it restarts.
        int idAfter;
    } cases[] = {{"RemoveAll", false, 4}, {"Init", true, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        timers->Init();
        calls.clear();
        int madeId = 0;
        timers->DelayDo(
            [&](const std::any&) {
                calls.push_back("clearer");
                if (c.init) timers->Init();
                else timers->RemoveAll();
                // Created after the clearing, so it is pending when the walk ends and runs in the
                // next update.
                madeId = timers->DelayDo(Record("made"), 0.0f);
            },
            0.0f);
        timers->Repeat(Record("never"), 0, 0.0f);
        timers->Repeat(Record("never"), 0, 0.0f);
        Updates(1);
        EXPECT_EQ(calls, (std::vector<std::string>{"clearer"}));
        EXPECT_EQ(timers->timerCount(), 0u);
        EXPECT_EQ(madeId, c.idAfter);
        Updates(1);
        EXPECT_EQ(calls.back(), "made@" + std::to_string(update));
    }
}

TEST_F(TimerMgrTest, GameTimeIsScaled) {
    timers->DelayDo(Record("scaled"), 0.5f);
    // At half scale a step counts as 0.125 s, so 0.5 s takes four updates instead of two.
    Time::set_timeScale(0.5f);
    Updates(3);
    EXPECT_TRUE(calls.empty());
    Updates(1);
    EXPECT_EQ(calls, (std::vector<std::string>{"scaled@4"}));
}

// Uses no fixture, because the fixture's constructor would already have called Init.
TEST(TimerMgr, UpdatesBeforeInitDoNothingAndTimersStartAfterIt) {
    Engine engine;
    auto* timers = SceneObject::Create("timers")->AddComponent<TimeMgr>();
    engine.Tick(0.25f);
    timers->Init();
    int called = 0;
    timers->DelayDo([&](const std::any&) { ++called; }, 0.0f);
    engine.Tick(0.25f);
    EXPECT_EQ(called, 1);
}
