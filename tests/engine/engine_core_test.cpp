#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hotstart/engine/application.h"
#include "hotstart/engine/engine.h"
#include "hotstart/engine/gui.h"
#include "hotstart/engine/log.h"
#include "hotstart/engine/preferences.h"
#include "hotstart/engine/web_request.h"
#include "support/kept_frame.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

using namespace hotstart;

using namespace engine;

namespace {

// Shared by the hooks of all components here, so its order is the order of calls across objects.
// It outlives each test, which is why the fixture clears it.
std::vector<std::string> trace;

// Turns each hook call into one "tag.Hook" entry. The tests leave the tag at "r", so entries of
// two recorders in one test could not be told apart.
class Recorder : public Behaviour {
public:
    std::string tag = "r";
    void Awake() override { trace.push_back(tag + ".Awake"); }
    void Start() override { trace.push_back(tag + ".Start"); }
    void Update() override { trace.push_back(tag + ".Update"); }
    void OnDestroy() override { trace.push_back(tag + ".OnDestroy"); }
};

// Adds no hooks, so it can own coroutines without leaving entries in the trace.
class Host : public Behaviour {};

struct EngineTest : ::testing::Test {
    void SetUp() override { trace.clear(); }
    Engine engine;
    Host* host = SceneObject::Create("host")->AddComponent<Host>();
    void Frames(int n, float dt = 0.1f) {
        for (int i = 0; i < n; ++i) engine.Tick(dt);
    }
    // The player's loop on the steady clock, capped at `fps`, until a
    // routine quits it (30 s at most).
    void RunCapped(int fps) {
        Application::set_targetFrameRate(fps);
        engine.Run(30.0);
        Application::set_targetFrameRate(-1);
    }
};

// Counts down; the routine waiting on it keeps waiting while MoveNext is true.
class Countdown : public Enumerator {
public:
    explicit Countdown(int n) : left(n) {}
    // Counts down before it compares: Countdown(3) returns true with 2 left, true with 1 left,
    // then false with 0 left. A start value of 1 or less ends on the first call.
    bool MoveNext() override {
        ++calls;
        return --left > 0;
    }
    int left;
    // Includes the call made at the moment of the yield, not only those made by later frames.
    int calls = 0;
};

}  // namespace

// Awake runs inside AddComponent, before any Tick. Start waits for the first frame and comes just
// before that frame's Update.
TEST_F(EngineTest, HooksRunInFrameOrderAndStartOnlyOnce) {
    auto* a = SceneObject::Create("a")->AddComponent<Recorder>();
    EXPECT_EQ(trace, (std::vector<std::string>{"r.Awake"}));
    Frames(2);
    EXPECT_EQ(trace, (std::vector<std::string>{"r.Awake", "r.Start", "r.Update", "r.Update"}));
    // With the component disabled the third frame adds nothing, so the trace stays at its four
    // entries.
    a->set_enabled(false);
    Frames(1);
    EXPECT_EQ(trace.size(), 4u);
}

TEST_F(EngineTest, DestroyTakesEffectAtTheEndOfTheFrame) {
    auto* go = SceneObject::Create("doomed");
    auto* r = go->AddComponent<Recorder>();
    // The refs are taken while both objects live. After the destruction the raw pointers go and r
    // may no longer be used, but the refs can still be asked and read as null.
    ObjRef<Recorder> ref(r);
    ObjRef<SceneObject> objRef(go);
    Object::Destroy(go);
    EXPECT_TRUE(ref) << "still alive until the frame ends";
    Frames(1);
    EXPECT_FALSE(ref);
    EXPECT_FALSE(objRef);
    EXPECT_EQ(ref.get(), nullptr);
    EXPECT_EQ(trace.back(), "r.OnDestroy");
    // Updated in the frame it was doomed, never again.
    EXPECT_EQ(std::count(trace.begin(), trace.end(), "r.Update"), 1);
    // A second frame shows that the update count stays at 1 once the object is gone.
    Frames(1);
    EXPECT_EQ(std::count(trace.begin(), trace.end(), "r.Update"), 1);
}

// The object is destroyed while the engine is in the middle of calling its components, so the loop
// must cope with components that vanish under it.
TEST_F(EngineTest, DestroyImmediateInsideOwnUpdateIsSafe) {
    struct SelfDestroying : Component {
        void Update() override { Object::DestroyImmediate(sceneObject()); }
    };
    auto* go = SceneObject::Create("self");
    ObjRef<SceneObject> ref(go);
    go->AddComponent<SelfDestroying>();
    // Added after the destroying component, so its Update would be due later in the same frame.
    // The count of 0 shows it is skipped at once, not merely from the next frame on.
    go->AddComponent<Recorder>();
    Frames(2);
    EXPECT_FALSE(ref);
    EXPECT_EQ(std::count(trace.begin(), trace.end(), "r.Update"), 0);
}

TEST_F(EngineTest, SceneLoadKeepsOnlyPersistentObjects) {
    auto* keep = SceneObject::Create("keep");
    DontDestroyOnLoad(keep);
    // The child is not marked persistent itself; it survives only through its parent.
    auto* child = SceneObject::Create("child");
    child->SetParent(keep);
    ObjRef<SceneObject> drop(SceneObject::Create("drop"));
    int built = 0;
    // The builder runs inside LoadScene: built is already 1 when the call returns, with no Tick
    // between. The capture by reference is fine because the engine does not outlive this use of
    // it.
    engine.RegisterScene("next", [&] {
        ++built;
        SceneObject::Create("fromScene");
    });
    ASSERT_TRUE(engine.LoadScene("next"));
    EXPECT_FALSE(drop);
    EXPECT_TRUE(keep->IsAlive());
    EXPECT_TRUE(child->IsAlive()) << "children go with their persistent root";
    EXPECT_EQ(built, 1);
    EXPECT_NE(SceneObject::Find("fromScene"), nullptr);
    // The capture starts before the failing load, so the error naming the unknown scene is caught.
    // An unknown name is reported by a false result and a log entry, not by an exception.
    LogCapture log;
    EXPECT_FALSE(engine.LoadScene("missing"));
    EXPECT_TRUE(log.Contains(LogType::Error, "missing"));
}

TEST_F(EngineTest, RegistryCreatesComponentsByName) {
    ComponentRegistry::Register<Recorder>("Recorder");
    auto* go = SceneObject::Create("byName");
    // AddComponent by name gives a pointer to a base type; the cast proves that the registered
    // type was really built.
    EXPECT_NE(dynamic_cast<Recorder*>(go->AddComponent("Recorder")), nullptr);
    LogCapture log;
    EXPECT_EQ(go->AddComponent("NoSuchType"), nullptr);
    EXPECT_TRUE(log.Contains(LogType::Error, "NoSuchType"));
    // Registration goes through static calls, not through the fixture's engine, so the test takes
    // its entry out again.
    ComponentRegistry::Unregister("Recorder");
    EXPECT_FALSE(ComponentRegistry::Has("Recorder"));
}

TEST_F(EngineTest, FindObjectOfTypeSkipsInactiveAndDestroyed) {
    auto* inactive = SceneObject::Create("inactive");
    inactive->AddComponent<Recorder>();
    inactive->SetActive(false);
    EXPECT_EQ(engine.FindObjectOfType<Recorder>(), nullptr);
    auto* active = SceneObject::Create("active")->AddComponent<Recorder>();
    EXPECT_EQ(engine.FindObjectOfType<Recorder>(), active);
    // Destroys only the component; its scene object stays. The search then finds nothing, because
    // the one Recorder left sits on the inactive object.
    Object::DestroyImmediate(active);
    EXPECT_EQ(engine.FindObjectOfType<Recorder>(), nullptr);
}

// [SECTION] routines

TEST_F(EngineTest, FirstStepRunsInsideStartAndNullWaitsOneFrame) {
    // Holds the frame count at each step, so both the number of steps and their timing are checked
    // by one comparison.
    std::vector<std::uint64_t> frames;
    auto routine = [&]() -> Routine {
        frames.push_back(Time::frameCount());
        co_yield nullptr;
        frames.push_back(Time::frameCount());
        co_yield nullptr;
        frames.push_back(Time::frameCount());
    };
    // One frame passes first, so a step run inside StartCoroutine shows up as frame 1 and the two
    // later ones as 2 and 3.
    Frames(1);
    auto handle = host->StartCoroutine(routine());
    EXPECT_EQ(frames, (std::vector<std::uint64_t>{1}));
    EXPECT_TRUE(handle.running());
    // Frame 2 runs the second step. Frame 3 runs the third, which falls off the end of the
    // coroutine, so the handle stops running in that same frame.
    Frames(2);
    EXPECT_EQ(frames, (std::vector<std::uint64_t>{1, 2, 3}));
    EXPECT_FALSE(handle.running());
}

TEST_F(EngineTest, UnstartedRoutineDoesNothingUntilStarted) {
    int steps = 0;
    auto make = [&]() -> Routine {
        ++steps;
        co_return;
    };
    // Calling the lambda only creates the coroutine in its suspended state; its body has not
    // begun, however many frames pass.
    Routine r = make();
    Frames(2);
    EXPECT_EQ(steps, 0);
    // The routine is moved into the host, and its first step runs before StartCoroutine returns.
    host->StartCoroutine(std::move(r));
    EXPECT_EQ(steps, 1);
}

TEST_F(EngineTest, NestedRoutineRunsToItsEndBeforeTheParentResumes) {
    std::vector<std::string> order;
    auto inner = [&]() -> Routine {
        order.push_back("inner1@" + std::to_string(Time::frameCount()));
        co_yield nullptr;
        order.push_back("inner2@" + std::to_string(Time::frameCount()));
    };
    auto outer = [&]() -> Routine {
        order.push_back("outer1");
        // The nested routine starts at once, within the parent's own step, which is why "inner1@0"
        // appears before any Tick.
        co_yield inner();
        order.push_back("outer2@" + std::to_string(Time::frameCount()));
    };
    host->StartCoroutine(outer());
    EXPECT_EQ(order, (std::vector<std::string>{"outer1", "inner1@0"}));
    Frames(1);
    // The parent resumes in the same pass in which the nested routine ends.
    EXPECT_EQ(order, (std::vector<std::string>{"outer1", "inner1@0", "inner2@1", "outer2@1"}));
}

TEST_F(EngineTest, EnumeratorAdvancesOncePerFrameAndResumesInTheFrameItFinishes) {
    Countdown countdown(3);
    std::uint64_t resumedAt = 0;
    auto routine = [&]() -> Routine {
        // Yields a pointer, so the test and the engine work on the same counter. The counter lives
        // in the test body and so outlasts the routine's use of it.
        co_yield &countdown;
        resumedAt = Time::frameCount();
    };
    host->StartCoroutine(routine());
    EXPECT_EQ(countdown.calls, 1) << "tested once when yielded";
    Frames(1);
    EXPECT_EQ(countdown.calls, 2);
    EXPECT_EQ(resumedAt, 0u);
    // The third call returns false, and the routine goes on in this very frame, 2, without waiting
    // for another.
    Frames(1);
    EXPECT_EQ(countdown.calls, 3);
    EXPECT_EQ(resumedAt, 2u);
    // Once finished, the enumerator is not asked again: the count stays at 3 through three more
    // frames.
    Frames(3);
    EXPECT_EQ(countdown.calls, 3);
}

TEST_F(EngineTest, SecondsAreScaledGameTime) {
    std::uint64_t resumedAt = 0;
    auto routine = [&]() -> Routine {
        co_yield WaitForSeconds{1.0f};
        resumedAt = Time::frameCount();
    };
    host->StartCoroutine(routine());
    // Each 0.5 s tick now counts as 0.25 s. Three ticks give 0.75 s and the fourth gives 1.0 s;
    // these values are exact in binary, so the limit is met without rounding error.
    Time::set_timeScale(0.5f);
    Frames(3, 0.5f);  // 0.75 s of game time
    EXPECT_EQ(resumedAt, 0u);
    Frames(1, 0.5f);  // 1.0 s
    EXPECT_EQ(resumedAt, 4u);
}

TEST_F(EngineTest, EndOfFrameResumesAfterTheGuiPassOfTheSameFrame) {
    struct GuiMark : Component {
        void OnGUI() override { trace.push_back("gui@" + std::to_string(Time::frameCount())); }
    };
    SceneObject::Create("gui")->AddComponent<GuiMark>();
    struct Starter : Behaviour {
        void Update() override {
            // Starts the routine in the second frame only, so one frame without it comes first and
            // one follows.
            if (Time::frameCount() != 2) return;
            // The closure is a temporary that dies after this statement. That is allowed here
            // because it captures nothing the coroutine could still need.
            StartCoroutine([]() -> Routine {
                trace.push_back("step1");
                co_yield WaitForEndOfFrame{};
                trace.push_back("eof@" + std::to_string(Time::frameCount()));
                co_yield WaitForEndOfFrame{};
                trace.push_back("eof@" + std::to_string(Time::frameCount()));
            }());
        }
    };
    SceneObject::Create("s")->AddComponent<Starter>();
    Frames(3);
    // The second wait begins at the end of frame 2 and must last until the end of frame 3. If it
    // were served in the pass that resumed the first, "eof@2" would appear twice.
    EXPECT_EQ(trace, (std::vector<std::string>{"gui@1", "step1", "gui@2", "eof@2", "gui@3", "eof@3"}));
}

TEST_F(EngineTest, WaitUntilIsTestedEachFrame) {
    bool ready = false;
    bool resumed = false;
    // A capturing lambda must outlive its coroutine: its captures live in it.
    auto waiter = [&]() -> Routine {
        // The predicate reads ready by reference, so the change made between two ticks is seen by
        // the next test of it.
        co_yield WaitUntil{[&] { return ready; }};
        resumed = true;
    };
    host->StartCoroutine(waiter());
    Frames(2);
    EXPECT_FALSE(resumed);
    ready = true;
    Frames(1);
    EXPECT_TRUE(resumed);
}

// External linkage, so the program's dynamic symbols name them.
HOTSTART_KEEP_FRAME void ThrowFromNamedFunction(const char* what) { throw std::runtime_error(what); }

TEST_F(EngineTest, ThrowingStepEndsOnlyItsRoutineAndIsLoggedWithTheThrowSite) {
    LogCapture log;
    int otherSteps = 0;
    auto thrower = []() -> Routine {
        // Yields once before throwing, so the exception arises inside a Tick and not inside
        // StartCoroutine.
        co_yield nullptr;
        ThrowFromNamedFunction("step failed");
    };
    auto other = [&]() -> Routine {
        for (;;) {
            ++otherSteps;
            co_yield nullptr;
        }
    };
    auto failing = host->StartCoroutine(thrower());
    host->StartCoroutine(other());
    // The other routine makes one step when started and one in each of three frames, giving 4,
    // although its neighbour throws in the first of them.
    Frames(3);
    EXPECT_FALSE(failing.running());
    EXPECT_EQ(otherSteps, 4);
    auto exceptions = log.Messages(LogType::Exception);
    ASSERT_EQ(exceptions.size(), 1u);
    EXPECT_NE(exceptions[0].find("std::runtime_error: step failed"), std::string::npos);
    const std::string& stack = log.lines().back().stackTrace;
    // rfind with position 0 matches only at the start of the text: the first frame of the trace
    // must be the throwing function itself, not the loop that caught the exception.
    EXPECT_EQ(stack.rfind("ThrowFromNamedFunction(char const*)\n", 0), 0u) << stack;
}

TEST_F(EngineTest, ThrowingHookIsLoggedAndTheLoopGoesOn) {
    struct Bad : Component {
        void Update() override { throw std::logic_error("bad update"); }
    };
    LogCapture log;
    // The throwing component is created first. It is logged in both frames, so it is not switched
    // off after a failure, and the Recorder still gets both of its updates.
    SceneObject::Create("bad")->AddComponent<Bad>();
    auto* r = SceneObject::Create("good")->AddComponent<Recorder>();
    Frames(2);
    EXPECT_EQ(log.Count(LogType::Exception, "bad update"), 2);
    EXPECT_EQ(std::count(trace.begin(), trace.end(), "r.Update"), 2);
    (void)r;
}

TEST_F(EngineTest, RoutinesEndWithTheirBehaviour) {
    int steps = 0;
    auto* owner = SceneObject::Create("owner")->AddComponent<Host>();
    auto forever = [&]() -> Routine {
        for (;;) {
            ++steps;
            co_yield nullptr;
        }
    };
    auto handle = owner->StartCoroutine(forever());
    Frames(1);
    // Destroy is requested between frames 1 and 2. The steps are one at the start, one in frame 1
    // and one in frame 2; frames 3 and 4 add none.
    Object::Destroy(owner->sceneObject());
    Frames(3);
    EXPECT_FALSE(handle.running());
    // The doomed owner still lives through frame 2, so its routine steps there.
    EXPECT_EQ(steps, 3);
}

namespace {
// An operation its owner finishes: MoveNext only tests.
class Operation : public Enumerator {
public:
    bool MoveNext() override { return !done; }
    bool OnlyTests() const override { return true; }
    bool done = false;
};
}  // namespace

// Between frames only the waits on operations and routines are tested
// again, after the completion hooks; a stepping enumerator, WaitUntil, a
// frame and seconds keep their frame steps, and what a resumed routine waits
// on next follows the usual rules.
TEST_F(EngineTest, BetweenFramesOnlyEndedOperationsAndRoutinesResume) {
    Operation operation, later;
    Countdown countdown(3);
    bool ready = false;
    auto waitsOnOperation = [&]() -> Routine {
        co_yield &operation;
        trace.push_back("operation ended");
        co_yield nullptr;
        trace.push_back("next frame");
    };
    auto parent = [&]() -> Routine {
        co_yield [&]() -> Routine {
            co_yield &later;
            trace.push_back("nested ended");
        }();
        trace.push_back("parent resumed");
    };
    // Named: a coroutine reads its captures through the closure object,
    // which must outlive it.
    auto waitsOnCountdown = [&]() -> Routine {
        co_yield &countdown;
        trace.push_back("countdown ended");
    };
    auto waitsUntilReady = [&]() -> Routine {
        co_yield WaitUntil{[&] { return ready; }};
        trace.push_back("until ended");
    };
    host->StartCoroutine(waitsOnOperation());
    auto handle = host->StartCoroutine(parent());
    auto waitsOnHandle = [&]() -> Routine {
        co_yield handle;
        trace.push_back("handle ended");
    };
    host->StartCoroutine(waitsOnCountdown());
    host->StartCoroutine(waitsUntilReady());
    host->StartCoroutine(waitsOnHandle());
    auto hook = engine.AddCompletionHook([&] {
        trace.push_back("hook");
        return false;
    });
    Frames(1);
    trace.clear();

    EXPECT_FALSE(engine.ContinueBetweenFrames()) << "nothing ended";
    operation.done = true;
    ready = true;
    EXPECT_TRUE(engine.ContinueBetweenFrames());
    EXPECT_EQ(trace, (std::vector<std::string>{"hook", "hook", "operation ended"}));
    EXPECT_EQ(countdown.calls, 2) << "a stepping enumerator is not stepped between frames";
    later.done = true;
    trace.clear();
    EXPECT_TRUE(engine.ContinueBetweenFrames());
    EXPECT_EQ(trace, (std::vector<std::string>{"hook", "nested ended", "parent resumed", "handle ended"}));
    trace.clear();
    EXPECT_FALSE(engine.ContinueBetweenFrames());
    engine.RemoveCompletionHook(hook);
    trace.clear();
    Frames(1);
    EXPECT_EQ(trace, (std::vector<std::string>{"next frame", "countdown ended", "until ended"}));
}

// With a frame cap, transfers that end within a frame let their routines go
// on at once: a chain of file reads runs in the frame it began, not one read
// a frame.
TEST_F(EngineTest, ACappedLoopGoesOnBetweenFramesWhenTransfersEnd) {
    TempDir dir;
    const std::string path = dir.str() + "/read.txt";
    { std::ofstream(path) << "bytes"; }
    struct Transfer : Operation {
        std::shared_ptr<WebRequest> request;
        bool MoveNext() override { return !request->isDone(); }
    };
    std::vector<std::uint64_t> frames;
    // The lambda outlives the routine: a coroutine reads its captures
    // through the closure object.
    auto reads = [&]() -> Routine {
        for (int i = 0; i < 5; ++i) {
            Transfer transfer;
            transfer.request = WebRequest::Get(path);
            co_yield &transfer;
            EXPECT_EQ(transfer.request->text(), "bytes");
            frames.push_back(Time::frameCount());
        }
        engine.RequestQuit(0);
    };
    host->StartCoroutine(reads());
    RunCapped(1);
    EXPECT_EQ(frames, (std::vector<std::uint64_t>(5, 1))) << "every read ended in the first frame's wait";
}

// A job another thread ends wakes the capped loop as a transfer does
// (Engine::Wake): a routine waiting for the next frame or its job goes on in
// the frame's wait; with nothing done it goes on at the next frame, whatever
// wakes the loop meanwhile.
TEST_F(EngineTest, NextFrameOrGoesOnWhenAJobEndsOrAtTheNextFrame) {
    std::atomic<bool> done{false};
    std::atomic<int> tests{0};
    std::vector<std::uint64_t> frames;
    std::thread job;
    auto waits = [&]() -> Routine {
        NextFrameOr soon([&] {
            ++tests;
            return done.load();
        });
        co_yield nullptr;  // into frame 1
        std::thread idle([] { Engine::Wake(); });
        co_yield soon.Begin();
        idle.join();
        frames.push_back(Time::frameCount());
        job = std::thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            done = true;
            Engine::Wake();
        });
        co_yield soon.Begin();
        frames.push_back(Time::frameCount());
        engine.RequestQuit(0);
    };
    host->StartCoroutine(waits());
    RunCapped(2);
    if (job.joinable()) job.join();
    EXPECT_EQ(frames, (std::vector<std::uint64_t>{2, 2})) << "the first wait ends with frame 2, the second in its wait";
    EXPECT_GE(tests.load(), 2) << "tested again when woken";
}

TEST_F(EngineTest, CurrentValueIsReadable) {
    struct Marker : YieldObject {
        int id = 7;
    };
    auto marker = std::make_shared<Marker>();
    // The marker is passed as a parameter, which is copied into the coroutine's own frame. A
    // capture would be lost together with the temporary closure.
    Routine r = [](std::shared_ptr<Marker> m) -> Routine {
        co_yield m;
        co_yield WaitForSeconds{2};
        co_yield std::string("anything");
    }(marker);
    EXPECT_TRUE(r.Current().IsNull());
    // Steps the routine by hand, with no host or frame loop. The yielded waits are then only
    // values to look at: the call after WaitForSeconds goes on at once.
    ASSERT_TRUE(r.MoveNext());
    ASSERT_NE(r.Current().As<Marker>(), nullptr);
    EXPECT_EQ(r.Current().As<Marker>()->id, 7);
    ASSERT_TRUE(r.MoveNext());
    EXPECT_EQ(r.Current().kind(), YieldValue::Kind::Seconds);
    EXPECT_EQ(r.Current().seconds(), 2.0f);
    ASSERT_TRUE(r.MoveNext());
    // A yielded value of a type with no meaning of its own is kept as std::any; the cast throws if
    // the stored type is not std::string.
    EXPECT_EQ(std::any_cast<std::string>(r.Current().other()), "anything");
    EXPECT_FALSE(r.MoveNext());
}

// [SECTION] log, gui, preferences

// External linkage, so the exported symbol table names it.
HOTSTART_KEEP_FRAME void LogFromNamedFunction() { Debug::LogError("boom"); }

TEST(EngineLog, EventCarriesDemangledStackTrace) {
    LogCapture log;
    std::string seenStack;
    // Starts as Log, so that reading Error later proves the subscriber was called.
    LogType seenType = LogType::Log;
    auto id = Debug::logMessageReceived().Subscribe([&](const std::string& m, const std::string& s, LogType t) {
        seenStack = s;
        seenType = t;
    });
    LogFromNamedFunction();
    // The subscriber refers to locals of this test, so it has to be removed before they go out of
    // scope.
    Debug::logMessageReceived().Unsubscribe(id);
    EXPECT_EQ(seenType, LogType::Error);
    EXPECT_NE(seenStack.find("LogFromNamedFunction()"), std::string::npos) << seenStack;
    // "_Z" begins a mangled C++ name under the Itanium ABI, so no frame of the whole trace may
    // contain it.
    EXPECT_EQ(seenStack.find("_Z"), std::string::npos) << "demangled";
}

// The stack is already unwound when the handler runs. A trace taken here starts in this function;
// only one recorded at the throw can show the function below it.
HOTSTART_KEEP_FRAME void CatchAndLogInNamedFunction() {
    try {
        ThrowFromNamedFunction("caught");
    } catch (const std::exception& error) {
        Debug::LogException(error);
    }
}

HOTSTART_KEEP_FRAME void CatchAndTraceInNamedFunction(std::string& trace) {
    try {
        ThrowFromNamedFunction("caught");
    } catch (const std::exception&) {
        trace = ThrowSiteStackTrace();
    }
}

// The test links the throw-site recorder; taken away, the log and
// ThrowSiteStackTrace fall back to where the exception was caught.
TEST(EngineLog, AnExceptionShowsItsThrowSiteWithTheRecorderAndItsCatchSiteWithout) {
    // One expected first frame for each way of reading the trace, with the recorder present or
    // taken away.
    struct Case {
        bool recorder;
        const char* loggedFirst;  // the first frame of the logged exception's trace
        const char* tracedFirst;  // ... of ThrowSiteStackTrace() in the catch
    };
    const Case cases[] = {
        {true, "ThrowFromNamedFunction(char const*)\n", "ThrowFromNamedFunction(char const*)\n"},
        {false, "CatchAndLogInNamedFunction()\n", "CatchAndTraceInNamedFunction("},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.recorder ? "recorder" : "no recorder");
        // The setter returns the recorder it replaces, so setting null both switches it off and
        // hands over the one to restore.
        auto recorder = detail::SetThrowSiteRecorder(nullptr);
        ASSERT_NE(recorder, nullptr) << "test_engine links hotstart::throw_site";
        if (c.recorder) detail::SetThrowSiteRecorder(recorder);
        LogCapture log;
        CatchAndLogInNamedFunction();
        std::string traced;
        CatchAndTraceInNamedFunction(traced);
        // Restored before the checks, since a failing ASSERT leaves the test at once and would
        // otherwise leave later tests without a recorder.
        detail::SetThrowSiteRecorder(recorder);
        ASSERT_EQ(log.lines().size(), 1u);
        const std::string& logged = log.lines()[0].stackTrace;
        EXPECT_EQ(logged.rfind(c.loggedFirst, 0), 0u) << logged;
        // Holds in both cases: this function catches the exception and is also the caller of the
        // one that throws, so it is on either stack.
        EXPECT_NE(logged.find("CatchAndLogInNamedFunction()"), std::string::npos) << logged;
        EXPECT_EQ(traced.rfind(c.tracedFirst, 0), 0u) << traced;
        EXPECT_NE(traced.find("CatchAndTraceInNamedFunction("), std::string::npos) << traced;
        EXPECT_EQ(logged.find("ThrowFromNamedFunction") != std::string::npos, c.recorder) << logged;
        EXPECT_EQ(traced.find("ThrowFromNamedFunction") != std::string::npos, c.recorder) << traced;
    }
}

TEST(EngineGui, InjectedClickIsReportedOnceByThatButton) {
    // The click is queued before a pass exists and is used up by the first button with that text.
    // Pass one reports Cancel false, OK true; pass two reports false for both.
    Gui::InjectClick("OK");
    std::vector<bool> clicks;
    for (int pass = 0; pass < 2; ++pass) {
        Gui::BeginPass();
        GuiLayout::Space(10);
        clicks.push_back(GuiLayout::Button("Cancel"));
        clicks.push_back(GuiLayout::Button("OK"));
        Gui::EndPass();
    }
    EXPECT_EQ(clicks, (std::vector<bool>{false, true, false, false}));
    // A pass records the space as well as the two buttons, so OK is at index 2.
    ASSERT_EQ(Gui::LastPass().size(), 3u);
    EXPECT_EQ(Gui::LastPass()[2].text, "OK");
}

TEST(EnginePreferences, ValuesSurviveReopeningAndTypesAreKept) {
    TempDir dir;
    // Has to come before the first access, so that the values are stored in this test's own
    // folder.
    Application::set_persistentDataPath(dir.str());
    Preferences::SetInt("music_muted", 1);
    Preferences::SetFloat("music_volume", 0.3f);
    // Quotes and SQL text must come back unchanged, as plain data.
    Preferences::SetString("name", "it's \"quoted\"; DROP TABLE prefs;");
    // Closing makes the reads below open the store again instead of answering from what is still
    // held in memory.
    Preferences::Close();
    EXPECT_EQ(Preferences::GetInt("music_muted", 0), 1);
    EXPECT_FLOAT_EQ(Preferences::GetFloat("music_volume", 1.0f), 0.3f);
    EXPECT_EQ(Preferences::GetString("name"), "it's \"quoted\"; DROP TABLE prefs;");
    EXPECT_EQ(Preferences::GetInt("music_volume", 5), 5) << "another type gives the default";
    EXPECT_FLOAT_EQ(Preferences::GetFloat("missing", 0.75f), 0.75f);
    Preferences::DeleteKey("music_muted");
    EXPECT_FALSE(Preferences::HasKey("music_muted"));
    // The store is closed before the TempDir it lives in goes out of scope, and Reset then takes
    // back the path.
    Preferences::Close();
    Application::Reset();
}
