#pragma once
// Handlers called after a delay or at a fixed period of scaled game time,
// tested once per frame in the manager's Update.
//
//   auto* timers = go->AddComponent<TimeMgr>();
//   timers->Init();                                        // before the first timer
//   int id = timers->DelayDo([](const std::any&) { ... }, 1.0f);
//   timers->Repeat([](const std::any& p) { ... }, std::any(7), 3, 0.5f);  // 3 calls, 0.5 s apart
//   timers->Remove(id);
//
// States of a timer:
//   pending   created; waits in newAddTimers; Remove does not find it yet
//   active    taken into the table by the next Update (which already adds
//             its frame time); called when delay + duration have accumulated
//   ending    isRemoved (cancelled or used up); no further call; leaves the
//             table at the end of the Update whose walk meets it
// Timers are walked in creation order. A handler may create timers (looked
// at from the next Update on) and cancel any. At most one call per timer per
// Update; time a timer fell behind is carried over. A handler that throws
// ends that Update (the engine logs it) and is called again on the next one.
// A `param` goes to the handler on every call; pass it as a std::any so that
// it is not read as a count or a period.

#include <any>
#include <cstddef>
#include <functional>
#include <vector>

#include "hotstart/engine/singleton.h"
#include "hotstart/export.h"

namespace hotstart {

class HOTSTART_API TimerNode {
public:
    std::function<void(const std::any&)> callback;
    float duration = 0;
    float delay = 0;
    int repeat = 0;
    float passedTime = 0;
    std::any param;
    bool isRemoved = false;
    int timerId = 0;
};

class HOTSTART_API TimeMgr : public SceneSingleton<TimeMgr> {
public:
    using TimerHandler = std::function<void(const std::any&)>;

    // Drops every timer and restarts ids at 1. Not from inside a handler.
    void Init();
    void DeInit() { RemoveAll(); }
    void RemoveAll();

    int DelayDo(TimerHandler func, float delay);
    int DelayDo(TimerHandler func, std::any param, float delay);
    int Repeat(TimerHandler func, int repeat, float duration, float delay = 0);
    int Repeat(TimerHandler func, std::any param, int repeat, float duration, float delay = 0);
    // Cancels an active timer; a pending or unknown id is ignored.
    void Remove(int timerId);

    // Timers in the table (active or ending) and waiting to be taken in.
    std::size_t timerCount() const { return timers.size(); }
    std::size_t pendingCount() const { return newAddTimers.size(); }

    void Update() override;

private:
    TimerNode* Find(int timerId);
    void TakeInNewTimers();
    void Walk(float dt);
    void ApplyRemovals();
    void Discard();

    int autoIncId = 1;
    // Sorted by id, which is creation order: appends keep it sorted.
    std::vector<TimerNode> timers;
    std::vector<int> removeTimers;
    std::vector<TimerNode> newAddTimers;
    bool initialised_ = false;
    bool walking_ = false;
    bool discardAfterWalk_ = false;
};

}  // namespace hotstart
