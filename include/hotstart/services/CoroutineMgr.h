#pragma once
// Routines for code without a component of its own: named, suspendable,
// tied to an owner object, and able to wait on an IYieldObject.
//
//   CoroutineMgr::StartCoroutine(LoadMap(), "load_map", window);  // first step runs here
//   CoroutineMgr::SuspendCoroutine("load_map");
//   CoroutineMgr::ResumeCoroutine("load_map");
//   CoroutineMgr::StopCoroutine("load_map");
//   CoroutineMgr::DelayCall(1.5f, [] { ... });    // after 1.5 s of game time
//   CoroutineMgr::CallNextFrame([] { ... });
//
//   class Fade : public IYieldObject { bool IsDone() override { ... } };
//   engine::Routine LoadMap() { co_yield std::make_shared<Fade>(); ... }
//
// States of a registered routine (every transition is seen by its wrapper,
// which the engine resumes like any routine on the manager component):
//   running     in the table, isRunning; advanced at each resumption unless its
//               current value is an IYieldObject whose IsDone() is false
//   suspended   in the table, !isRunning; repeats its current wait without
//               advancing (a wait that cannot repeat is looked at next frame)
//   finished    last step made, stopped, or owner destroyed; the wrapper
//               removes its own entry at its next resumption and ends
// A stop (StopCoroutine, StopAllCoroutines, a start under the same name)
// takes the entry out of the table at once, and the routine makes no
// further step; its wrapper is not cut off but ends at its next resumption.
// NOTE: a nested routine the stopped routine was waiting on (an
// IE_LoadAssetAsync, an IE_DownLoadTxt) therefore runs to its end: it
// disposes its loader or requester and calls its callback; the wrapper ends
// after it. Code of the stopped routine after that wait never runs.
// A routine whose step throws ends its wrapper (the engine logs it); its
// entry stays until a stop, a new start under its name, or the manager's end.
//
// Names: an unnamed start gets "temp" followed by the frame time, made unique
// with "#2", "#3" when a routine of the same frame holds it. A start under a
// name in use logs "{name}, 失败!" and stops the earlier routine.
//
// The manager records its scene object at creation, so a routine started
// before the manager's first frame is owned by it and runs.

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "hotstart/engine/object.h"
#include "hotstart/engine/routine.h"
#include "hotstart/engine/singleton.h"
#include "hotstart/export.h"

namespace hotstart {

// An object a managed routine yields to wait until IsDone() returns true;
// asked once a frame. Yield it as a shared_ptr or as a pointer that outlives
// the wait.
class HOTSTART_API IYieldObject : public engine::YieldObject {
public:
    virtual bool IsDone() = 0;
};

class HOTSTART_API CoroutineMgr : public SceneSingleton<CoroutineMgr> {
public:
    using CoroutineErrorCallback = std::function<void()>;

    class CoroutineProxy {
    public:
        CoroutineProxy(std::string name, engine::Routine i, engine::Object* owner, CoroutineErrorCallback errcb);

        std::string mName;
        engine::Routine mIEnumerator;
        engine::ObjRef<engine::Object> mOwner;
        // Kept for the caller; the manager never calls it.
        CoroutineErrorCallback mErrorCb;

        bool isFinished() const { return mIsFinished || !mOwner; }
        void set_isFinished(bool value) { mIsFinished = value; }
        bool isRunning() const { return mIsRunning; }
        void set_isRunning(bool value) { mIsRunning = value; }
        // Marks the record finished and removes its table entry, if the entry
        // under its name is still this record.
        void Finish();

    private:
        friend class CoroutineMgr;
        bool mIsFinished = false;
        bool mIsRunning = true;
        // The table's entry under mName is this record. Every insertion and
        // removal keeps it, so the wrapper's step needs no lookup.
        bool listed_ = false;
    };

    static engine::RoutineHandle StartCoroutine(engine::Routine i, std::string name = {},
                                                engine::Object* owner = nullptr,
                                                CoroutineErrorCallback errcb = nullptr);
    static bool HasCoroutine(const std::string& name);
    static void StopCoroutine(const std::string& name);
    static void StopAllCoroutines();
    static void SuspendCoroutine(const std::string& name);
    static void ResumeCoroutine(const std::string& name);

    static void DelayCall(float delay, std::function<void()> action);
    static void CallEndOfFrame(std::function<void()> action);
    static void CallNextFrame(std::function<void()> action);

    // Registered records (also counts failed routines still in the table).
    static std::size_t coroutineCount() { return mCoroutionMap.size(); }

    void Awake() override;
    void OnDestroy() override;

private:
    static engine::Routine Wrap(std::shared_ptr<CoroutineProxy> proxy);
    static std::string GenerateName();

    static inline engine::ObjRef<engine::SceneObject> mCoroutionObject;
    static inline std::unordered_map<std::string, std::shared_ptr<CoroutineProxy>> mCoroutionMap;

    bool registered_ = false;
};

}  // namespace hotstart
