#include "hotstart/services/TimeMgr.h"

#include <algorithm>
#include <cassert>

#include "hotstart/engine/engine.h"

namespace hotstart {

void TimeMgr::Init() {
    RemoveAll();
    autoIncId = 1;
    initialised_ = true;
}

void TimeMgr::RemoveAll() {
    newAddTimers.clear();
    if (walking_) {
        // A handler asked for it: the walk holds a node of the table, so the
        // table is emptied once the walk is over. Nothing more is called.
        for (auto& node : timers) node.isRemoved = true;
        discardAfterWalk_ = true;
        return;
    }
    timers.clear();
    removeTimers.clear();
}

void TimeMgr::Discard() {
    discardAfterWalk_ = false;
    timers.clear();
    removeTimers.clear();
}

int TimeMgr::DelayDo(TimerHandler func, float delay) { return Repeat(std::move(func), std::any(), 1, 0, delay); }

int TimeMgr::DelayDo(TimerHandler func, std::any param, float delay) {
    return Repeat(std::move(func), std::move(param), 1, 0, delay);
}

int TimeMgr::Repeat(TimerHandler func, int repeat, float duration, float delay) {
    return Repeat(std::move(func), std::any(), repeat, duration, delay);
}

int TimeMgr::Repeat(TimerHandler func, std::any param, int repeat, float duration, float delay) {
    assert(initialised_ && "TimeMgr: Init must run before the first timer is created");
    TimerNode node;
    node.callback = std::move(func);
    node.param = std::move(param);
    node.repeat = repeat;
    node.duration = duration;
    node.delay = delay;
    node.passedTime = duration;
    node.isRemoved = false;
    node.timerId = autoIncId++;
    newAddTimers.push_back(std::move(node));
    return newAddTimers.back().timerId;
}

TimerNode* TimeMgr::Find(int timerId) {
    auto it = std::lower_bound(timers.begin(), timers.end(), timerId,
                               [](const TimerNode& node, int id) { return node.timerId < id; });
    return (it != timers.end() && it->timerId == timerId) ? &*it : nullptr;
}

void TimeMgr::Remove(int timerId) {
    if (!IsAlive()) return;
    if (TimerNode* node = Find(timerId)) node->isRemoved = true;
}

void TimeMgr::Update() {
    const float dt = engine::Time::deltaTime();
    if (!initialised_) return;
    TakeInNewTimers();
    {
        // Also on a throwing handler: the walk is over either way.
        struct WalkScope {
            TimeMgr& self;
            explicit WalkScope(TimeMgr& s) : self(s) { self.walking_ = true; }
            ~WalkScope() {
                self.walking_ = false;
                if (self.discardAfterWalk_) self.Discard();
            }
        } scope(*this);
        Walk(dt);
    }
    ApplyRemovals();
}

void TimeMgr::TakeInNewTimers() {
    for (auto& node : newAddTimers) timers.push_back(std::move(node));
    newAddTimers.clear();
}

void TimeMgr::Walk(float dt) {
    // Handlers add only to newAddTimers and only flag nodes, so the table and
    // the reference into it stay valid for the whole walk.
    for (TimerNode& node : timers) {
        if (node.isRemoved) {
            removeTimers.push_back(node.timerId);
            continue;
        }
        node.passedTime += dt;
        if (node.passedTime < node.delay + node.duration) continue;
        if (node.callback) node.callback(node.param);
        node.passedTime -= node.delay + node.duration;
        node.delay = 0;
        // An endless timer keeps its count: counting it down would overflow.
        if (node.repeat > 0 && --node.repeat == 0) {
            node.isRemoved = true;
            removeTimers.push_back(node.timerId);
        }
    }
}

void TimeMgr::ApplyRemovals() {
    if (removeTimers.empty()) return;
    // Ids collected before a throwing handler mix with the next walk's.
    if (!std::is_sorted(removeTimers.begin(), removeTimers.end())) std::sort(removeTimers.begin(), removeTimers.end());
    auto next = removeTimers.begin();
    std::size_t kept = 0;
    for (std::size_t i = 0; i < timers.size(); ++i) {
        const int id = timers[i].timerId;
        while (next != removeTimers.end() && *next < id) ++next;
        if (next != removeTimers.end() && *next == id) continue;
        if (kept != i) timers[kept] = std::move(timers[i]);
        ++kept;
    }
    timers.erase(timers.begin() + std::ptrdiff_t(kept), timers.end());
    removeTimers.clear();
}

}  // namespace hotstart
