// The frame loop, the routine scheduler and object bookkeeping.
//
// [SECTION] engine lifetime
// [SECTION] frame steps
// [SECTION] routine scheduler
// [SECTION] objects and destruction
// [SECTION] scenes, hooks, time
#include "hotstart/engine/engine.h"

#include <algorithm>
#include <cassert>
#include <thread>

#include "engine/main_wake.h"
#include "hotstart/engine/application.h"
#include "hotstart/engine/gui.h"
#include "hotstart/engine/log.h"

namespace hotstart {

namespace engine {

namespace {
// The engine that Time and Engine::Current() refer to. A new engine remembers the previous one and
// puts it back when it ends, so nested engines must end in reverse order of creation.
Engine* current = nullptr;

void LogCaught(std::exception_ptr error) { Debug::LogException(error); }
// Rounds between two frames after one ended transfer, at most.
constexpr int kRoundsBetweenFrames = 64;
}  // namespace

void Engine::Wake() { detail::MainWake().Signal(); }

// [SECTION] engine lifetime

Engine::Engine(EngineOptions options)
    : options_(options), startedAt_(std::chrono::steady_clock::now()), previous_(current) {
    current = this;
}

Engine::~Engine() {
    // Objects first (their behaviours stop their routines), then the routine
    // frames, then the memory.
    for (std::size_t i = 0; i < objects_.size(); ++i) {
        // Indexed, with the size read each round, because a destroy hook may add objects and move
        // the vector's storage; such late objects are visited too.
        if (objects_[i] && objects_[i]->IsAlive() && !objects_[i]->parent()) {
            Object::DestroyImmediate(objects_[i].get());
        }
    }
    // Marked before the frames are torn down, so code that runs during the teardown sees these
    // routines as ended.
    for (auto& record : routines_) record->finished = true;
    routines_.clear();
    releasedComponents_.clear();
    releasedObjects_.clear();
    objects_.clear();
    // Restored last, since destructors run above may still ask for the current engine.
    current = previous_;
}

Engine& Engine::Current() {
    // The check is an assert only; where no engine may be running, test HasCurrent first, as the
    // Time functions do.
    assert(current && "no engine is running");
    return *current;
}

bool Engine::HasCurrent() { return current != nullptr; }

// [SECTION] frame steps

void Engine::Tick(float dt) {
    inFrame_ = true;
    ++frameCount_;
    unscaledDeltaTime_ = dt;
    // With a time scale of 0.5, a dt of 0.02 advances game time by 0.01 while the unscaled delta
    // stays 0.02. A scale of 0 freezes time_, but not the manual real time below.
    deltaTime_ = dt * timeScale_;
    time_ += deltaTime_;
    if (options_.manualClock) realTime_ += dt;

    // step_ tells BeginWait how far the frame has come, so the numbers must keep rising and
    // end-of-frame routines must stay at 6. Starts precede updates so that a new component gets
    // both in one frame.
    step_ = 1;
    RunStarts();
    step_ = 2;
    RunUpdates();
    step_ = 3;
    ResumeRoutines(false);
    step_ = 4;
    RunFrameHooks(dt);
    step_ = 5;
    RunGui();
    step_ = 6;
    ResumeRoutines(true);
    // Comes last because it frees objects and compacts the lists that the earlier steps walk by
    // index.
    step_ = 7;
    ApplyDestroys();
    step_ = 0;
    inFrame_ = false;
}

// Until the next frame is due, what an ended transfer or job lets go on goes
// on at once instead of a frame later; the first rounds start what the frame
// asked for.
void Engine::WaitForFrame(std::chrono::steady_clock::time_point next) {
    std::uint64_t seen = 0;
    do {
        // Read before the rounds, so a signal that arrives while they run is seen by WaitPast and
        // not lost.
        seen = detail::MainWake().Count();
        // Bounded: a routine that waits on what it just finished itself gets
        // the next frame.
        for (int round = 0; round < kRoundsBetweenFrames && !quitRequested_ && ContinueBetweenFrames(); ++round) {
        }
    } while (!quitRequested_ && detail::MainWake().WaitPast(seen, next - std::chrono::steady_clock::now()));
    // Returns at once when the frame has already used up its time.
    if (!quitRequested_) std::this_thread::sleep_until(next);
}

int Engine::Run(std::optional<double> maxSeconds) {
    using clock = std::chrono::steady_clock;
    auto last = clock::now();
    const auto began = last;
    while (!quitRequested_) {
        auto frameStart = clock::now();
        // Taken before Tick, so a transfer that ends during the frame also cuts the uncapped wait
        // short.
        const std::uint64_t wakes = detail::MainWake().Count();
        double dt = std::chrono::duration<double>(frameStart - last).count();
        // Set to the real start, not the clamped one: after a stall of 2 seconds Tick gets 0.33
        // and the remainder is dropped, not caught up later.
        last = frameStart;
        // A long stall (a debugger, a slow disk) is not one huge game step.
        Tick(float(std::min(dt, 1.0 / 3.0)));
        // Tested after Tick, so even a limit of 0 runs one frame unless a quit was requested
        // before.
        if (maxSeconds && std::chrono::duration<double>(clock::now() - began).count() >= *maxSeconds) break;
        int fps = Application::targetFrameRate();
        if (fps > 0) {
            // Counted from the start of the frame, so the tick's own time is included: at 60 fps a
            // 10 ms tick leaves about 6.7 ms to wait.
            WaitForFrame(frameStart + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(1.0 / fps)));
        } else {
            // Uncapped is never a busy spin: the frame waits, at most a
            // millisecond, for a transfer or a job to end (what an update
            // waits on).
            detail::MainWake().WaitPast(wakes, std::chrono::milliseconds(1));
        }
    }
    return exitCode_;
}

void Engine::RequestQuit(int code) {
    // The first request wins; a later one can't change the exit code. A frame under way still runs
    // to its end, since Run tests the flag only between frames.
    if (quitRequested_) return;
    quitRequested_ = true;
    exitCode_ = code;
}

// An exception ends this one call and is logged; the walk goes on with the next component.
void Engine::SafeCall(const char* hook, Component* c, void (Component::*fn)()) {
    try {
        (c->*fn)();
    } catch (...) {
        LogCaught(std::current_exception());
    }
}

// Visits the alive, enabled components of active objects that existed when
// the walk began (objects and components added meanwhile wait for the next
// frame); stops on an object as soon as it is destroyed.
template <class Visit>
void Engine::ForEachComponent(Visit&& visit) {
    const std::size_t objectCount = objects_.size();
    for (std::size_t i = 0; i < objectCount; ++i) {
        // Slots are read by index because a hook may grow the vector. A slot is null once
        // ReleaseObject has emptied it, and the object itself lives on until ApplyDestroys, so the
        // pointer stays valid even if its own hook destroys it.
        SceneObject* o = objects_[i].get();
        if (!o || !o->IsAlive() || !o->activeInHierarchy()) continue;
        const std::size_t componentCount = o->components_.size();
        for (std::size_t j = 0; j < componentCount && o->IsAlive(); ++j) {
            Component* c = o->components_[j].get();
            if (c && c->IsAlive() && c->enabled()) visit(c);
        }
    }
}

void Engine::RunStarts() {
    ForEachComponent([this](Component* c) {
        if (c->started_) return;
        // Set before the call, so a Start that throws is not tried again.
        c->started_ = true;
        SafeCall("Start", c, &Component::Start);
    });
}

void Engine::RunUpdates() {
    ForEachComponent([this](Component* c) {
        // A component enabled by another one's Update has not had its Start yet and waits for the
        // next frame.
        if (c->started_) SafeCall("Update", c, &Component::Update);
    });
}

void Engine::RunFrameHooks(float dt) {
    const std::size_t count = frameHooks_.size();
    for (std::size_t i = 0; i < count && i < frameHooks_.size(); ++i) {
        // Copied, because the hook may add hooks, which moves the vector's storage, or remove
        // itself, which clears the stored function while it runs. Removed hooks stay as empty
        // entries and are skipped.
        auto hook = frameHooks_[i].second;
        if (!hook) continue;
        try {
            hook(dt);
        } catch (...) {
            LogCaught(std::current_exception());
        }
    }
}

void Engine::RunGui() {
    Gui::BeginPass();
    ForEachComponent([this](Component* c) {
        if (c->started_) SafeCall("OnGUI", c, &Component::OnGUI);
    });
    Gui::EndPass();
    for (std::size_t i = 0; i < guiHooks_.size(); ++i) {
        auto hook = guiHooks_[i].second;
        if (!hook) continue;
        try {
            hook();
        } catch (...) {
            LogCaught(std::current_exception());
        }
    }
}

// [SECTION] routine scheduler

RoutineHandle Engine::StartRoutine(Behaviour* owner, Routine routine) {
    auto record = std::make_shared<RoutineRecord>();
    record->top = std::move(routine);
    // The stack holds plain pointers: the lowest is the record's own routine, those above are the
    // nested ones it waits for. The routine must already be in its final place in the record when
    // its address is taken.
    record->stack.push_back(&record->top);
    record->owner = owner;
    // Lets the scheduler ask whether the owner is alive without touching the owner, which may be
    // freed by then.
    if (owner) record->ownerLife = owner->life();
    if (owner && !owner->IsAlive()) {
        Debug::LogError("StartCoroutine: the behaviour is destroyed");
        record->finished = true;
        return RoutineHandle(record);
    }
    // Listed before its first step, so that a step which stops its owner's routines finds this one
    // too. That step runs now, before the caller gets the handle.
    routines_.push_back(record);
    Advance(*record);
    return RoutineHandle(record);
}

void Engine::StopRoutine(const RoutineHandle& handle) {
    // Only marks the record. A routine may stop itself from its own step, and its frame must not
    // be freed while it runs; ApplyDestroys removes it later.
    if (handle.record()) handle.record()->finished = true;
}

void Engine::StopRoutinesOf(const Behaviour* owner) {
    for (auto& record : routines_) {
        if (record->owner == owner) record->finished = true;
    }
}

std::size_t Engine::routineCount() const {
    return std::count_if(routines_.begin(), routines_.end(), [](auto& r) { return !r->finished; });
}

void Engine::BeginWait(RoutineRecord& record) {
    record.yieldFrame = frameCount_;
    const YieldValue& value = record.stack.back()->Current();
    record.wait = value.kind();
    // Measured in scaled time: 0.5 seconds yielded at time 2.0 resume in the first later frame
    // whose time is at least 2.5.
    if (record.wait == YieldValue::Kind::Seconds) record.resumeAt = double(time_) + value.seconds();
    // Here resumeAt holds a frame number. Yielded from an Update in frame 10 it is 10, and step 6
    // of that frame resumes it; yielded from step 6 itself or between frames it is 11.
    if (record.wait == YieldValue::Kind::EndOfFrame) {
        // Yielded before this frame's end-of-frame step: that step resumes it.
        record.resumeAt = double((inFrame_ && step_ < 6) ? frameCount_ : frameCount_ + 1);
    }
}

// Runs the innermost routine until something really has to wait, then records the wait and returns
// true. False means that the whole routine has ended, by finishing, being stopped or throwing.
bool Engine::Advance(RoutineRecord& record) {
    try {
        while (!record.finished) {
            Routine* routine = record.stack.back();
            if (!routine->MoveNext()) {
                record.stack.pop_back();
                if (record.stack.empty()) {
                    record.finished = true;
                    return false;
                }
                continue;  // the parent resumes in the same pass
            }
            if (record.finished) return false;  // stopped by its own step
            const YieldValue& value = routine->Current();
            switch (value.kind()) {
                case YieldValue::Kind::Nested:
                    // The nested routine takes its first step in the next turn of the loop,
                    // without costing a frame. A null one is passed over.
                    if (value.nested()) record.stack.push_back(value.nested());
                    continue;
                case YieldValue::Kind::Until:
                    // A condition that already holds lets the routine go on at once. A missing
                    // predicate counts as true, so WaitEnded never meets one and calls it
                    // unchecked.
                    if (!value.predicate() || value.predicate()()) continue;
                    break;
                case YieldValue::Kind::Enumerator:
                    if (!value.enumerator()->MoveNext()) continue;
                    break;
                case YieldValue::Kind::Handle:
                    if (!value.handle().running()) continue;
                    break;
                // Seconds, end of frame and a plain yield wait in any case, so even 0 seconds
                // costs a frame.
                default:
                    break;
            }
            BeginWait(record);
            return true;
        }
    } catch (...) {
        // An exception from a nested routine also ends the routines waiting on it; they get no
        // chance to catch it.
        record.finished = true;
        LogCaught(std::current_exception());
    }
    return false;
}

bool Engine::WaitEnded(RoutineRecord& record, bool endOfFrame) {
    const YieldValue& value = record.stack.back()->Current();
    // Without this, a routine that an Update started would be resumed by step 3 of the same frame,
    // right after its first step.
    const bool laterFrame = frameCount_ > record.yieldFrame;
    switch (record.wait) {
        case YieldValue::Kind::EndOfFrame:
            return endOfFrame && double(frameCount_) >= record.resumeAt;
        case YieldValue::Kind::Seconds:
            return !endOfFrame && laterFrame && double(time_) >= record.resumeAt;
        case YieldValue::Kind::Until:
            return !endOfFrame && laterFrame && value.predicate()();
        case YieldValue::Kind::Enumerator:
            // The test itself advances the enumerator, so it must run only once a frame here.
            return !endOfFrame && laterFrame && !value.enumerator()->MoveNext();
        case YieldValue::Kind::Handle:
            // Needs no later frame: if the awaited routine ends earlier in this same pass, the
            // waiting one goes on within it.
            return !endOfFrame && !value.handle().running();
        default:
            return !endOfFrame && laterFrame;
    }
}

void Engine::ResumeRoutines(bool endOfFrame) {
    ResumeEnded([&](RoutineRecord& record) { return WaitEnded(record, endOfFrame); });
}

bool Engine::ResumeEnded(const std::function<bool(RoutineRecord&)>& ended) {
    // Routines started during this pass already ran their first step.
    bool resumed = false;
    const std::size_t count = routines_.size();
    for (std::size_t i = 0; i < count; ++i) {
        // The shared copy keeps the record in place while Advance runs, which may start routines
        // and move the vector's storage.
        std::shared_ptr<RoutineRecord> record = routines_[i];
        if (record->finished) continue;
        // Catches routines whose owner died without stopping them. Routines without an owner have
        // no ownerLife and skip the test.
        if (record->ownerLife && !record->ownerLife->alive) {
            record->finished = true;
            continue;
        }
        bool over = false;
        try {
            // May call a predicate or enumerator supplied by the caller; if that throws, only this
            // routine ends.
            over = ended(*record);
        } catch (...) {
            record->finished = true;
            LogCaught(std::current_exception());
            continue;
        }
        if (over) {
            Advance(*record);
            resumed = true;
        }
    }
    return resumed;
}

bool Engine::ContinueBetweenFrames() {
    bool progressed = false;
    const std::size_t count = completionHooks_.size();
    for (std::size_t i = 0; i < count && i < completionHooks_.size(); ++i) {
        auto hook = completionHooks_[i].second;
        if (!hook) continue;
        try {
            // The call stands on the left of || so that each hook runs even after an earlier one
            // reported progress.
            progressed = hook() || progressed;
        } catch (...) {
            LogCaught(std::current_exception());
        }
    }
    // Runs after the hooks, so routines see what those just completed. Progress on either side
    // makes WaitForFrame try another round.
    return ResumeAwaitingOperations() || progressed;
}

// The routines whose wait on an operation (an enumerator that only tests)
// or on a routine has ended; the others wait for their frame step.
bool Engine::ResumeAwaitingOperations() {
    return ResumeEnded([](RoutineRecord& record) {
        const YieldValue& value = record.stack.back()->Current();
        if (record.wait == YieldValue::Kind::Enumerator) {
            // OnlyTests is asked first: an enumerator whose MoveNext does work would otherwise be
            // advanced many times in one frame.
            return value.enumerator()->OnlyTests() && !value.enumerator()->MoveNext();
        }
        return record.wait == YieldValue::Kind::Handle && !value.handle().running();
    });
}

// [SECTION] objects and destruction

SceneObject* Engine::AddObject(std::unique_ptr<SceneObject> object) {
    // The engine owns the object from here; the returned pointer does not move when the vector
    // grows.
    objects_.push_back(std::move(object));
    return objects_.back().get();
}

std::vector<SceneObject*> Engine::objects() const {
    std::vector<SceneObject*> out;
    for (auto& o : objects_) {
        if (o && o->IsAlive()) out.push_back(o.get());
    }
    return out;
}

SceneObject* Engine::FindObject(std::string_view name) const {
    for (auto& o : objects_) {
        // With duplicate names the earliest added object wins. Inactive objects are not found.
        if (o && o->IsAlive() && o->activeInHierarchy() && o->name() == name) return o.get();
    }
    return nullptr;
}

void Engine::ScheduleDestroy(Object* object) { pendingDestroy_.push_back(object); }

void Engine::Release(std::unique_ptr<Component> component) {
    releasedComponents_.push_back(std::move(component));
}

void Engine::ReleaseObject(SceneObject* object) {
    for (auto& slot : objects_) {
        if (slot.get() == object) {
            // Moving out leaves a null slot, not a shorter vector, so a walk in progress keeps its
            // indices. The object stays allocated because one of its own methods may be running.
            releasedObjects_.push_back(std::move(slot));
            return;
        }
    }
}

void Engine::ApplyDestroys() {
    // Destroying may doom more objects (OnDestroy hooks); run until settled.
    while (!pendingDestroy_.empty()) {
        // Taken out first, since DestroyNow may schedule more objects and so change the list
        // during the loop. Those are handled in the next round.
        auto pending = std::move(pendingDestroy_);
        pendingDestroy_.clear();
        for (Object* object : pending) {
            // False for an object scheduled twice or already destroyed with its parent. Reading it
            // is still valid because the released lists are emptied only after the loop.
            if (object->IsAlive()) object->DestroyNow();
        }
    }
    // Routine frames go before the components and objects, as their locals may still refer to
    // either.
    std::erase_if(routines_, [](const std::shared_ptr<RoutineRecord>& r) { return r->finished; });
    releasedComponents_.clear();
    releasedObjects_.clear();
    std::erase_if(objects_, [](const std::unique_ptr<SceneObject>& o) { return !o; });
    for (auto& o : objects_) {
        std::erase_if(o->components_, [](const std::unique_ptr<Component>& c) { return !c; });
    }
}

// [SECTION] scenes, hooks, time

void Engine::RegisterScene(std::string name, std::function<void()> builder) {
    scenes_[std::move(name)] = std::move(builder);
}

bool Engine::LoadScene(const std::string& name) {
    auto it = scenes_.find(name);
    // An unknown name returns before anything is destroyed, so the running scene stays whole.
    if (it == scenes_.end()) {
        Debug::LogError("LoadScene: no scene named " + name);
        return false;
    }
    const std::size_t count = objects_.size();
    for (std::size_t i = 0; i < count; ++i) {
        SceneObject* o = objects_[i].get();
        // Only roots are asked whether they persist; a persistent object below another root gets
        // no exemption here.
        if (o && o->IsAlive() && !o->parent() && !o->persistent()) Object::DestroyImmediate(o);
    }
    activeScene_ = name;
    // Copied, because the builder may register a scene under its own name and so replace the
    // function that is running.
    auto builder = it->second;
    builder();
    return true;
}

Engine::FrameHookId Engine::AddFrameHook(std::function<void(float)> hook) {
    // The three hook lists share one counter, so an id names a single hook, and RemoveFrameHook
    // can search two lists with it.
    frameHooks_.push_back({++lastHookId_, std::move(hook)});
    return lastHookId_;
}

Engine::FrameHookId Engine::AddGuiHook(std::function<void()> hook) {
    guiHooks_.push_back({++lastHookId_, std::move(hook)});
    return lastHookId_;
}

Engine::FrameHookId Engine::AddCompletionHook(std::function<bool()> hook) {
    completionHooks_.push_back({++lastHookId_, std::move(hook)});
    return lastHookId_;
}

void Engine::RemoveCompletionHook(FrameHookId id) {
    for (auto& [hookId, hook] : completionHooks_) {
        // Emptied, not erased, so that a hook may remove itself or another during the pass without
        // shifting the entries still to run.
        if (hookId == id) hook = nullptr;
    }
}

void Engine::RemoveFrameHook(FrameHookId id) {
    for (auto& [hookId, hook] : frameHooks_) {
        if (hookId == id) hook = nullptr;
    }
    for (auto& [hookId, hook] : guiHooks_) {
        if (hookId == id) hook = nullptr;
    }
}

double Engine::RealTimeNow() const {
    // With a manual clock, real time moves only by the dt given to Tick and stands still within a
    // frame, which makes runs repeatable.
    if (options_.manualClock) return realTime_;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - startedAt_).count();
}

// Without an engine the readings are 0, while timeScale gives the neutral 1 and setting it does
// nothing.
float Time::time() { return Engine::HasCurrent() ? Engine::Current().time_ : 0.0f; }
float Time::deltaTime() { return Engine::HasCurrent() ? Engine::Current().deltaTime_ : 0.0f; }
float Time::unscaledDeltaTime() { return Engine::HasCurrent() ? Engine::Current().unscaledDeltaTime_ : 0.0f; }
float Time::timeScale() { return Engine::HasCurrent() ? Engine::Current().timeScale_ : 1.0f; }
void Time::set_timeScale(float scale) {
    if (Engine::HasCurrent()) Engine::Current().timeScale_ = scale;
}
float Time::realtimeSinceStartup() { return Engine::HasCurrent() ? float(Engine::Current().RealTimeNow()) : 0.0f; }
std::uint64_t Time::frameCount() { return Engine::HasCurrent() ? Engine::Current().frameCount_ : 0; }

}  // namespace engine

}  // namespace hotstart
