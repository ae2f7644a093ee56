/*
 * Checks the coroutine table and its timing by running small routines on a real engine and
 * counting their steps. Starting a routine runs its first step at once, and later steps come from
 * engine.Tick, called through Frames, so n frames after the start an endless routine has made n +
 * 1 steps. Names are entered in and removed from a static table, while the manager that drives the
 * routines is an object in the fixture's engine. Several tests watch the gap between the two: an
 * entry may go before its routine has ended, or outlast it.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "hotstart/engine/engine.h"
#include "hotstart/services/CoroutineMgr.h"
#include "support/log_capture.h"

using namespace hotstart;

using namespace engine;

namespace {

// Each step adds one to *steps, then waits a frame; `count` steps in all.
Routine Steps(int* steps, int count) {
    // The routine ends one resumption after its last step. With a count of 3, the start makes step
    // 1, frames 1 and 2 make steps 2 and 3, and frame 3 leaves the loop.
    for (int i = 0; i < count; ++i) {
        ++*steps;
        co_yield nullptr;
    }
}

Routine Forever(int* steps) {
    for (;;) {
        ++*steps;
        co_yield nullptr;
    }
}

Routine Sleeper(float seconds) { co_yield WaitForSeconds{seconds}; }

// A wait the test opens by hand. The counter shows how often the scheduler asked, which tells a
// routine that is polled from one that is left alone.
class Gate : public IYieldObject {
public:
    bool open = false;
    int asked = 0;
    bool IsDone() override {
        ++asked;
        return open;
    }
};

// Waits on the gate, then counts one step.
Routine ThroughGate(std::shared_ptr<Gate> gate, int* after) {
    // The pointer is taken by value, so the coroutine frame shares ownership of the gate across
    // the wait while the test keeps its own pointer to open it.
    co_yield gate;
    ++*after;
}

Routine Inner(std::vector<std::string>* trace, int steps) {
    for (int i = 0; i < steps; ++i) {
        trace->push_back("inner" + std::to_string(i));
        co_yield nullptr;
    }
}

Routine Outer(std::vector<std::string>* trace, int innerSteps) {
    trace->push_back("outer begins");
    // Yields the inner routine instead of looping over it, so the scheduler runs it to its end
    // before resuming here.
    co_yield Inner(trace, innerSteps);
    trace->push_back("outer ends");
}

Routine WaitsUntil(bool* ready, int* after) {
    // The flag is read through the pointer at each evaluation, so the test can change it while the
    // routine waits.
    co_yield WaitUntil{[ready] { return *ready; }};
    ++*after;
}

Routine WaitsOnNested(bool* ready, int* after) {
    // A full run adds two to the counter, one from the nested routine and one from the line below.
    co_yield WaitsUntil(ready, after);
    ++*after;
}

Routine ThrowsOnSecondStep(int* steps) {
    ++*steps;
    co_yield nullptr;
    ++*steps;
    // Thrown on the first frame after the start, so it surfaces inside a tick and not inside
    // StartCoroutine.
    throw std::runtime_error("step failed");
}

// Starts a routine under its own name from its first step.
Routine Replacer(int* steps) {
    // Replaces the table entry of the very routine that is running this line. The 100 added after
    // the yield makes any further step of the replaced routine stand out in the count.
    CoroutineMgr::StartCoroutine(Forever(steps), "self");
    co_yield nullptr;
    *steps += 100;
}

struct CoroutineMgrTest : ::testing::Test {
    Engine engine;
    // The default of 0.1 s a frame is what the delay tests reckon with.
    void Frames(int n, float dt = 0.1f) {
        for (int i = 0; i < n; ++i) engine.Tick(dt);
    }
};

}  // namespace

TEST_F(CoroutineMgrTest, NamedRoutineIsRegisteredUntilItsLastStep) {
    int steps = 0;
    auto handle = CoroutineMgr::StartCoroutine(Steps(&steps, 3), "walk");
    EXPECT_EQ(steps, 1) << "the first step runs inside the start";
    EXPECT_TRUE(handle.running());
    Frames(2);
    EXPECT_EQ(steps, 3);
    // All three steps are done, but the routine is still suspended at its last yield; the entry
    // goes when the third frame resumes it to its end.
    EXPECT_TRUE(CoroutineMgr::HasCoroutine("walk"));
    Frames(1);
    EXPECT_FALSE(CoroutineMgr::HasCoroutine("walk"));
    EXPECT_FALSE(handle.running());
}

TEST_F(CoroutineMgrTest, StartedBeforeTheFirstFrameIsOwnedByTheManagerAndRuns) {
    int steps = 0;
    CoroutineMgr::StartCoroutine(Forever(&steps), "early");
    // The test creates no such object: the first start made the manager, and made it persistent.
    auto* manager = SceneObject::Find("CoroutineMgr");
    ASSERT_NE(manager, nullptr);
    EXPECT_TRUE(manager->persistent());
    Frames(2);
    EXPECT_EQ(steps, 3);
    EXPECT_TRUE(CoroutineMgr::HasCoroutine("early"));
}

TEST_F(CoroutineMgrTest, OperationsOnUnknownNamesChangeNothing) {
    int steps = 0;
    CoroutineMgr::StartCoroutine(Forever(&steps), "known");
    CoroutineMgr::StopCoroutine("unknown");
    CoroutineMgr::SuspendCoroutine("unknown");
    CoroutineMgr::ResumeCoroutine("unknown");
    EXPECT_FALSE(CoroutineMgr::HasCoroutine("unknown"));
    Frames(2);
    EXPECT_EQ(steps, 3);
    EXPECT_EQ(CoroutineMgr::coroutineCount(), 1u);
}

TEST_F(CoroutineMgrTest, StoppedRoutineMakesNoFurtherStep) {
    std::vector<std::string> trace;
    int steps = 0;
    auto handle = CoroutineMgr::StartCoroutine(Forever(&steps), "loop");
    auto nested = CoroutineMgr::StartCoroutine(Outer(&trace, 5), "nested");
    Frames(1);
    // Stopping takes the name out of the table at once. The routine itself ends when it is next
    // resumed, which is why its handle is checked a frame later.
    CoroutineMgr::StopCoroutine("loop");
    CoroutineMgr::StopCoroutine("nested");
    EXPECT_FALSE(CoroutineMgr::HasCoroutine("loop"));
    Frames(1);
    EXPECT_EQ(steps, 2);
    EXPECT_FALSE(handle.running());
    EXPECT_TRUE(nested.running()) << "the wrapper waits for the nested routine";
    // The start gave inner0 and the two frames so far gave inner1 and inner2. These three give
    // inner3 and inner4 and then end the inner routine, after which the stopped outer one is not
    // continued.
    Frames(3);
    EXPECT_FALSE(nested.running());
    EXPECT_EQ(trace, (std::vector<std::string>{"outer begins", "inner0", "inner1", "inner2", "inner3", "inner4"}))
        << "the nested routine runs to its end; the stopped routine makes no step after it";
}

TEST_F(CoroutineMgrTest, StopAllEmptiesTheTableAndSparesDeferredCalls) {
    int first = 0, second = 0;
    std::vector<std::string> calls;
    CoroutineMgr::StartCoroutine(Forever(&first), "a");
    // Started without a name, yet it is stopped along with the named one.
    CoroutineMgr::StartCoroutine(Forever(&second));
    CoroutineMgr::CallNextFrame([&] { calls.push_back("next"); });
    CoroutineMgr::CallEndOfFrame([&] { calls.push_back("end"); });
    CoroutineMgr::StopAllCoroutines();
    EXPECT_EQ(CoroutineMgr::coroutineCount(), 0u);
    Frames(2);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);
    EXPECT_EQ(calls, (std::vector<std::string>{"next", "end"}));
}

TEST_F(CoroutineMgrTest, DestroyedOwnerEndsTheRoutine) {
    int steps = 0;
    auto* owner = SceneObject::Create("window");
    CoroutineMgr::StartCoroutine(Forever(&steps), "owned", owner);
    Frames(1);
    // Destroying the owner does not touch the table. The next frame finds the owner gone and ends
    // the routine, so the count stays at 2: one step from the start and one from the first frame.
    Object::DestroyImmediate(owner);
    EXPECT_TRUE(CoroutineMgr::HasCoroutine("owned")) << "leaves at its next resumption";
    Frames(2);
    EXPECT_EQ(steps, 2);
    EXPECT_FALSE(CoroutineMgr::HasCoroutine("owned"));
}

TEST_F(CoroutineMgrTest, SuspendedRoutineHoldsUntilResumed) {
    int steps = 0;
    CoroutineMgr::StartCoroutine(Forever(&steps), "paused");
    CoroutineMgr::SuspendCoroutine("paused");
    Frames(3);
    EXPECT_EQ(steps, 1);
    EXPECT_TRUE(CoroutineMgr::HasCoroutine("paused"));
    CoroutineMgr::ResumeCoroutine("paused");
    Frames(2);
    EXPECT_EQ(steps, 3);
}

TEST_F(CoroutineMgrTest, PendingYieldObjectIsAskedOncePerFrame) {
    auto gate = std::make_shared<Gate>();
    int after = 0;
    CoroutineMgr::StartCoroutine(ThroughGate(gate, &after), "gate");
    Frames(3);
    // The start does not ask the gate; each of the three frames asks once.
    EXPECT_EQ(gate->asked, 3);
    EXPECT_EQ(after, 0);
    gate->open = true;
    // The frame that finds the gate open also resumes the routine, so the step and the removal
    // from the table both happen in this one frame.
    Frames(1);
    EXPECT_EQ(after, 1);
    EXPECT_FALSE(CoroutineMgr::HasCoroutine("gate"));
}

TEST_F(CoroutineMgrTest, YieldObjectDoneAtOnceAdvancesOnTheNextFrame) {
    auto gate = std::make_shared<Gate>();
    gate->open = true;
    int after = 0;
    CoroutineMgr::StartCoroutine(ThroughGate(gate, &after), "open");
    EXPECT_EQ(after, 0);
    // Even an open gate costs a frame, because the start hands the routine over to the scheduler
    // without asking.
    EXPECT_EQ(gate->asked, 0);
    Frames(1);
    EXPECT_EQ(after, 1);
}

TEST_F(CoroutineMgrTest, SuspendedOnAPendingYieldObjectAdvancesAfterResumeAndDone) {
    auto gate = std::make_shared<Gate>();
    int after = 0;
    CoroutineMgr::StartCoroutine(ThroughGate(gate, &after), "both");
    CoroutineMgr::SuspendCoroutine("both");
    gate->open = true;
    Frames(2);
    EXPECT_EQ(after, 0) << "done, but suspended";
    EXPECT_EQ(gate->asked, 0) << "a suspended routine does not ask";
    CoroutineMgr::ResumeCoroutine("both");
    // Closed again before any frame runs. Having been open during the suspension must not count;
    // the gate is asked afresh after the resume.
    gate->open = false;
    Frames(2);
    EXPECT_EQ(after, 0) << "resumed, but not done";
    gate->open = true;
    Frames(1);
    EXPECT_EQ(after, 1);
}

TEST_F(CoroutineMgrTest, NestedRoutinesRunThroughTheWrapper) {
    std::vector<std::string> trace;
    CoroutineMgr::StartCoroutine(Outer(&trace, 2), "outer");
    EXPECT_EQ(trace, (std::vector<std::string>{"outer begins", "inner0"}));
    // Frame 1 gives inner1. Frame 2 ends the inner routine and carries the outer one on within the
    // same frame.
    Frames(2);
    EXPECT_EQ(trace, (std::vector<std::string>{"outer begins", "inner0", "inner1", "outer ends"}));
    Frames(1);
    EXPECT_FALSE(CoroutineMgr::HasCoroutine("outer"));
}

TEST_F(CoroutineMgrTest, SuspendedOnAnEndedWaitWaitsFrameByFrame) {
    // An ended condition or nested routine cannot be waited on again; the
    // suspended routine is looked at once a frame instead.
    struct Case {
        const char* name;
        Routine (*routine)(bool*, int*);
        int stepsAfterResume;
    } cases[] = {
        {"condition", &WaitsUntil, 1},
        {"nested routine", &WaitsOnNested, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool ready = false;
        int after = 0;
        CoroutineMgr::StartCoroutine(c.routine(&ready, &after), c.name);
        Frames(1);
        CoroutineMgr::SuspendCoroutine(c.name);
        ready = true;
        Frames(3);
        // This is 0 for the condition. It is 1 for the nested case, because suspending the outer
        // routine does not hold back the inner one, which makes its own step once the flag is set.
        const int whileSuspended = after;
        CoroutineMgr::ResumeCoroutine(c.name);
        Frames(2);
        EXPECT_EQ(after - whileSuspended, 1) << "the suspended routine made no step of its own";
        EXPECT_EQ(after, c.stepsAfterResume);
        EXPECT_FALSE(CoroutineMgr::HasCoroutine(c.name));
    }
}

TEST_F(CoroutineMgrTest, SameNameStopsTheEarlierRoutine) {
    LogCapture log;
    int first = 0, second = 0;
    CoroutineMgr::StartCoroutine(Forever(&first), "job");
    // A name clash does not refuse the newcomer: the earlier routine is stopped, one error is
    // logged and the new one runs. After three frames the counts are 1 and 1 + 3 = 4.
    CoroutineMgr::StartCoroutine(Forever(&second), "job");
    EXPECT_EQ(log.Count(LogType::Error, "job, 失败!"), 1);
    Frames(3);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 4);
    EXPECT_TRUE(CoroutineMgr::HasCoroutine("job")) << "the stopped routine leaves the newer entry alone";
}

TEST_F(CoroutineMgrTest, RoutineReplacedFromItsOwnStepLeavesTheNewEntry) {
    LogCapture log;
    int steps = 0;
    // The inner start finishes before this outer one returns, so the outer one must not put its
    // own routine back under the name. The new routine counts 1 here and 2 more in the two frames.
    CoroutineMgr::StartCoroutine(Replacer(&steps), "self");
    EXPECT_EQ(log.Count(LogType::Error, "self, 失败!"), 1);
    EXPECT_TRUE(CoroutineMgr::HasCoroutine("self"));
    Frames(2);
    EXPECT_EQ(steps, 3) << "the replaced routine made no further step; the new one runs";
    EXPECT_TRUE(CoroutineMgr::HasCoroutine("self"));
}

TEST_F(CoroutineMgrTest, TwoDelayCallsInOneFrameBothRun) {
    LogCapture log;
    std::vector<std::string> calls;
    CoroutineMgr::DelayCall(0.25f, [&] { calls.push_back("first"); });
    CoroutineMgr::DelayCall(0.15f, [&] { calls.push_back("second"); });
    // Two entries show that the calls were filed under different names; a shared name would have
    // stopped the first and logged an error.
    EXPECT_EQ(CoroutineMgr::coroutineCount(), 2u);
    Frames(4);
    EXPECT_EQ(calls, (std::vector<std::string>{"second", "first"}));
    EXPECT_EQ(log.Count("失败"), 0);
    EXPECT_EQ(CoroutineMgr::coroutineCount(), 0u);
}

TEST_F(CoroutineMgrTest, DeferredCallsRunInTheirFrames) {
    std::vector<std::string> trace;
    struct Scheduler : Behaviour {
        std::vector<std::string>* trace = nullptr;
        void Record(const char* what) { trace->push_back(what + std::string("@") + std::to_string(Time::frameCount())); }
        void Update() override {
            // Everything is scheduled from inside frame 1, so the frame numbers in the trace can
            // be counted from there.
            if (Time::frameCount() != 1) return;
            CoroutineMgr::CallEndOfFrame([this] { Record("end"); });
            CoroutineMgr::CallNextFrame([this] { Record("next"); });
            CoroutineMgr::DelayCall(0.25f, [this] { Record("delay"); });
            // An empty action is accepted in all three calls. The delay still takes a table entry
            // and gives it back when its time is up.
            CoroutineMgr::DelayCall(0.25f, nullptr);
            CoroutineMgr::CallEndOfFrame(nullptr);
            CoroutineMgr::CallNextFrame(nullptr);
        }
        void OnGUI() override {
            if (Time::frameCount() == 1) Record("gui");
        }
    };
    SceneObject::Create("scheduler")->AddComponent<Scheduler>()->trace = &trace;
    Frames(5);
    // End-of-frame calls come after OnGUI. The delay of 0.25 s begins in frame 1: 0.1 s has passed
    // by frame 2, 0.2 s by frame 3 and 0.3 s by frame 4, where it runs.
    EXPECT_EQ(trace, (std::vector<std::string>{"gui@1", "end@1", "next@2", "delay@4"}));
    EXPECT_EQ(CoroutineMgr::coroutineCount(), 0u) << "the delay without action also ended";
}

TEST_F(CoroutineMgrTest, EveryStartBeyondAThousandRecordsIsReported) {
    LogCapture log;
    // The table is measured before the new entry is added, so start 1001 sees 1000 records and
    // passes, while the next sees 1001 and is reported. No frame runs here, so no sleeper leaves.
    for (int i = 0; i < 1001; ++i) CoroutineMgr::StartCoroutine(Sleeper(100), "r" + std::to_string(i));
    EXPECT_EQ(log.Count(LogType::Error, "Coroutine数量太多!"), 0);
    int steps = 0;
    CoroutineMgr::StartCoroutine(Forever(&steps), "one more");
    CoroutineMgr::StartCoroutine(Forever(&steps), "and another");
    EXPECT_EQ(log.Count(LogType::Error, "Coroutine数量太多!"), 2);
    EXPECT_EQ(steps, 2) << "both still started";
    EXPECT_EQ(CoroutineMgr::coroutineCount(), 1003u);
}

TEST_F(CoroutineMgrTest, FailedStepKeepsItsEntryUntilStopped) {
    LogCapture log;
    int steps = 0;
    bool errorCalled = false;
    auto handle = CoroutineMgr::StartCoroutine(ThrowsOnSecondStep(&steps), "fails", nullptr,
                                               [&] { errorCalled = true; });
    // The first frame throws. The second shows that the failed routine is not resumed again, since
    // the count stays at 2 and the exception is logged once.
    Frames(2);
    EXPECT_EQ(steps, 2);
    EXPECT_FALSE(handle.running());
    EXPECT_EQ(log.Count(LogType::Exception, "step failed"), 1);
    // The exception ends the routine but skips the removal of its name, so the entry stays until
    // someone stops it. The error callback is not run for an exception either.
    EXPECT_TRUE(CoroutineMgr::HasCoroutine("fails"));
    EXPECT_FALSE(errorCalled);
    CoroutineMgr::StopCoroutine("fails");
    EXPECT_FALSE(CoroutineMgr::HasCoroutine("fails"));
}

TEST_F(CoroutineMgrTest, DestroyedManagerEndsEverything) {
    int steps = 0;
    std::vector<std::string> calls;
    CoroutineMgr::StartCoroutine(Forever(&steps), "a");
    CoroutineMgr::CallNextFrame([&] { calls.push_back("next"); });
    // Destroying the manager empties the table at once and drops the deferred calls too, unlike
    // StopAllCoroutines, which spares them.
    Object::DestroyImmediate(CoroutineMgr::Instance()->sceneObject());
    EXPECT_EQ(CoroutineMgr::coroutineCount(), 0u);
    Frames(2);
    EXPECT_EQ(steps, 1);
    EXPECT_TRUE(calls.empty());
    // The next start makes a fresh manager that runs it.
    CoroutineMgr::StartCoroutine(Forever(&steps), "b");
    Frames(1);
    // One step from the first routine, one from the second start and one from its frame.
    EXPECT_EQ(steps, 3);
}

TEST_F(CoroutineMgrTest, DuplicateManagerLeavesTheTableAlone) {
    int steps = 0;
    CoroutineMgr::StartCoroutine(Forever(&steps), "kept");
    // Held through an ObjRef because the object is destroyed during the frames; the reference then
    // tests false, where a raw pointer would dangle.
    ObjRef<SceneObject> other = SceneObject::Create("second");
    // Removing this second manager must not clear the table the way destroying the real one does.
    other->AddComponent<CoroutineMgr>();
    Frames(2);
    EXPECT_FALSE(other) << "the duplicate's object is removed";
    EXPECT_TRUE(CoroutineMgr::HasCoroutine("kept"));
    EXPECT_EQ(steps, 3);
}
