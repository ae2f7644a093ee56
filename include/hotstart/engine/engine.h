#pragma once
// The engine: one scene, one clock, one frame loop.
//
//   engine::Engine engine;                 // becomes Engine::Current()
//   auto* go = engine::SceneObject::Create("Launcher");
//   go->AddComponent<GameLanch>();
//   while (!done && frames++ < limit) engine.Tick(1.0f / 60);   // tests: manual clock
//   int code = engine.Run();                                     // player: steady clock
//
// One frame (Tick), in order:
//   1 Start of components not started yet
//   2 Update of every enabled component of every active object, creation order
//   3 routines whose wait has ended are resumed
//   4 frame hooks (UI toolkit: input, transitions, layout, render)
//   5 immediate-GUI passes (OnGUI)
//   6 end-of-frame routines
//   7 deferred destroys take effect; destroyed objects are released
//   8 pacing to the target frame rate (Run only: sleep, never spin)
// An exception thrown by a hook is caught, logged with its stack trace, and
// the loop goes on.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hotstart/engine/behaviour.h"
#include "hotstart/engine/object.h"
#include "hotstart/engine/routine.h"
#include "hotstart/export.h"

namespace hotstart {

namespace engine {

class HOTSTART_API Time {
public:
    // Scaled time of this frame's start and the scaled length of the last frame.
    static float time();
    static float deltaTime();
    static float unscaledDeltaTime();
    static float timeScale();
    static void set_timeScale(float scale);
    // Real seconds since the engine started (unscaled, read anew on each call).
    static float realtimeSinceStartup();
    static std::uint64_t frameCount();
};

struct HOTSTART_API EngineOptions {
    // Tests: the real time follows the manual clock of Tick (reproducible).
    // The player: the steady clock.
    bool manualClock = true;
};

class HOTSTART_API Engine {
public:
    // engine::Engine engine({.manualClock = false}); and Engine engine({}) too.
    explicit Engine(EngineOptions options = {});
    ~Engine();
    // Not copyable or movable (Current() points at it). Declared on a
    // non-const reference so that `{}` cannot form one: with `const Engine&`
    // Engine({}) would be ambiguous (GCC says so) between this and the
    // options.
    Engine(Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    static Engine& Current();
    static bool HasCurrent();

    // One frame with a frame time of dt seconds (unscaled).
    void Tick(float dt);
    // Runs frames on the steady clock until Quit or until maxSeconds of real
    // time have passed; returns the exit code.
    int Run(std::optional<double> maxSeconds = std::nullopt);

    void RequestQuit(int code);
    bool quitRequested() const { return quitRequested_; }
    int exitCode() const { return exitCode_; }

    // Scenes are builders registered by name. Loading destroys every
    // non-persistent object at once, then runs the builder.
    void RegisterScene(std::string name, std::function<void()> builder);
    bool LoadScene(const std::string& name);
    const std::string& activeScene() const { return activeScene_; }

    // Frame hooks run in step 4 (the UI toolkit registers one).
    using FrameHookId = std::uint64_t;
    FrameHookId AddFrameHook(std::function<void(float dt)> hook);
    void RemoveFrameHook(FrameHookId id);
    // Runs after the OnGUI pass of every frame (renderers of the immediate GUI).
    FrameHookId AddGuiHook(std::function<void()> hook);
    // Completion hooks run between frames, each time a web request ended
    // or Wake was called, before the routines waiting on operations are
    // tested again (the bundle manager's pass registers one); true when the
    // hook finished something, so that another round follows at once.
    FrameHookId AddCompletionHook(std::function<bool()> hook);
    void RemoveCompletionHook(FrameHookId id);
    // One round between frames: the completion hooks, then the routines
    // whose wait on an operation or a routine ended. True when anything went
    // on. Engine::Run calls it; a test may too.
    bool ContinueBetweenFrames();
    // Any thread: a job a routine may wait on has ended (a worker's check
    // of a file, say), so the wait between frames runs a round at once, as
    // it does when a web request ends. Cheap; a wake with nothing to go on
    // costs one round.
    static void Wake();

    // The first active component of type T on an active object, creation order.
    template <class T>
    T* FindObjectOfType() const {
        for (auto& o : objects_) {
            if (!o || !o->IsAlive() || !o->activeInHierarchy()) continue;
            if (auto* t = o->GetComponent<T>()) return t;
        }
        return nullptr;
    }
    std::vector<SceneObject*> objects() const;
    SceneObject* FindObject(std::string_view name) const;

    // Routine scheduler.
    RoutineHandle StartRoutine(Behaviour* owner, Routine routine);
    void StopRoutine(const RoutineHandle& handle);
    void StopRoutinesOf(const Behaviour* owner);
    std::size_t routineCount() const;

    // Internal: object registration and destruction.
    SceneObject* AddObject(std::unique_ptr<SceneObject> object);
    void ScheduleDestroy(Object* object);
    void Release(std::unique_ptr<Component> component);
    void ReleaseObject(SceneObject* object);
    std::uint64_t NextComponentOrder() { return ++componentOrder_; }

    // Clock state read by Time.
    double time_ = 0;
    float deltaTime_ = 0, unscaledDeltaTime_ = 0, timeScale_ = 1;
    double realTime_ = 0;
    std::uint64_t frameCount_ = 0;
    double RealTimeNow() const;

private:
    void RunStarts();
    void RunUpdates();
    void ResumeRoutines(bool endOfFrame);
    bool ResumeAwaitingOperations();
    void WaitForFrame(std::chrono::steady_clock::time_point next);
    // Resumes each routine for which `ended` is true; whether any was.
    bool ResumeEnded(const std::function<bool(RoutineRecord&)>& ended);
    void RunFrameHooks(float dt);
    void RunGui();
    void ApplyDestroys();
    // Advances the record until its innermost routine waits; false when it ended.
    bool Advance(RoutineRecord& record);
    bool WaitEnded(RoutineRecord& record, bool endOfFrame);
    void BeginWait(RoutineRecord& record);
    void SafeCall(const char* hook, Component* c, void (Component::*fn)());
    template <class Visit>
    void ForEachComponent(Visit&& visit);

    EngineOptions options_;
    std::vector<std::unique_ptr<SceneObject>> objects_;
    std::vector<Object*> pendingDestroy_;
    std::vector<std::unique_ptr<Component>> releasedComponents_;
    std::vector<std::unique_ptr<SceneObject>> releasedObjects_;
    std::vector<std::shared_ptr<RoutineRecord>> routines_;
    std::map<std::string, std::function<void()>> scenes_;
    std::string activeScene_;
    std::vector<std::pair<FrameHookId, std::function<void(float)>>> frameHooks_;
    std::vector<std::pair<FrameHookId, std::function<void()>>> guiHooks_;
    std::vector<std::pair<FrameHookId, std::function<bool()>>> completionHooks_;
    FrameHookId lastHookId_ = 0;
    std::uint64_t componentOrder_ = 0;
    bool inFrame_ = false;
    int step_ = 0;
    bool quitRequested_ = false;
    int exitCode_ = 0;
    std::chrono::steady_clock::time_point startedAt_;
    Engine* previous_ = nullptr;
};

}  // namespace engine

}  // namespace hotstart
