/*
 * Runs engine routines under names, so that they can be found, stopped, suspended and resumed.
 * StartCoroutine lists a CoroutineProxy in mCoroutionMap and gives the engine Wrap, which steps
 * the caller's routine by hand and passes its waits on. A stop does not reach into the engine: it
 * unlists and flags the record, and Wrap ends when it is next resumed. listed_ tells whether a
 * record still owns its table entry.
 */
#include "hotstart/services/CoroutineMgr.h"

#include <fmt/format.h>

#include "hotstart/engine/engine.h"
#include "hotstart/engine/log.h"

namespace hotstart {

namespace {

// The parameters are taken by value so that the routine's frame owns them; a reference could
// dangle by the time the wait ends.
engine::Routine DelayedCall(float delay, std::function<void()> action) {
    co_yield engine::WaitForSeconds{delay};
    if (action) action();
}

engine::Routine EndOfFrameCall(std::function<void()> action) {
    co_yield engine::WaitForEndOfFrame{};
    if (action) action();
}

engine::Routine NextFrameCall(std::function<void()> action) {
    co_yield nullptr;
    if (action) action();
}

// Waits that end once and cannot be yielded again: the engine would find
// them ended at once and resume the wrapper in the same pass, for ever.
bool RepeatableWait(engine::YieldValue::Kind kind) {
    using Kind = engine::YieldValue::Kind;
    return kind != Kind::Nested && kind != Kind::Until && kind != Kind::Enumerator && kind != Kind::Handle;
}

}  // namespace

CoroutineMgr::CoroutineProxy::CoroutineProxy(std::string name, engine::Routine i, engine::Object* owner,
                                             CoroutineErrorCallback errcb)
    : mName(std::move(name)),
      mIEnumerator(std::move(i)),
      mOwner(engine::IsAbsent(owner) ? static_cast<engine::Object*>(mCoroutionObject.get()) : owner),
      mErrorCb(std::move(errcb)) {}

void CoroutineMgr::CoroutineProxy::Finish() {
    mIsFinished = true;
    // A newer routine may hold the name by now; its entry is not ours to drop.
    if (!listed_) return;
    listed_ = false;
    mCoroutionMap.erase(mName);
}

void CoroutineMgr::Awake() {
    if (!AwakeSingleton()) return;
    registered_ = true;
    mCoroutionObject = sceneObject();
}

void CoroutineMgr::OnDestroy() {
    // A duplicate that is being removed must not empty the live manager's table.
    if (!registered_) return;
    // An unlisted record makes its Wrap leave at the next check and keeps Finish from erasing an
    // entry under the same name.
    for (auto& [name, proxy] : mCoroutionMap) proxy->listed_ = false;
    mCoroutionMap.clear();
    mCoroutionObject.reset();
}

// Holds the record by shared pointer, so it outlives its table entry until the wrapper ends. Each
// pass steps the routine at most once, and only if it is running and its current IYieldObject, if
// it has one, is done.
engine::Routine CoroutineMgr::Wrap(std::shared_ptr<CoroutineProxy> proxy) {
    for (;;) {
        if (!proxy->listed_) break;
        bool advanced = false;
        if (!proxy->isFinished() && proxy->isRunning()) {
            auto* waitObject = proxy->mIEnumerator.Current().As<IYieldObject>();
            if (!waitObject || waitObject->IsDone()) {
                // A stop made by the step itself must stand.
                if (!proxy->mIEnumerator.MoveNext()) proxy->mIsFinished = true;
                advanced = true;
            }
        }
        // Tested again because the step may have ended the routine or stopped it by name.
        if (proxy->isFinished()) break;
        const engine::YieldValue& current = proxy->mIEnumerator.Current();
        // A fresh wait is passed on as it is. Without a step, as when suspended, the old wait
        // comes round again: a repeatable one is yielded once more, another is replaced by nullptr
        // and looked at again on the next resume.
        if (advanced || RepeatableWait(current.kind())) {
            co_yield current;
        } else {
            co_yield nullptr;
        }
    }
    proxy->Finish();
}

std::string CoroutineMgr::GenerateName() {
    static float lastTime = -1;
    static int sameTime = 1;
    const float now = engine::Time::time();
    std::string name = fmt::format("temp{}", now);
    if (now != lastTime) {
        lastTime = now;
        sameTime = 1;
    }
    // Unnamed starts of one frame share the frame time; a suffix keeps each
    // its own entry.
    while (mCoroutionMap.contains(name)) name = fmt::format("temp{}#{}", now, ++sameTime);
    return name;
}

engine::RoutineHandle CoroutineMgr::StartCoroutine(engine::Routine i, std::string name, engine::Object* owner,
                                                   CoroutineErrorCallback errcb) {
    // The manager first: the record takes its scene object as the default owner.
    CoroutineMgr* manager = Instance();
    // Only logged; the start still goes ahead.
    if (mCoroutionMap.size() > 1000) engine::Debug::LogError("Coroutine数量太多!");
    if (name.empty()) name = GenerateName();
    if (mCoroutionMap.contains(name)) {
        engine::Debug::LogError(fmt::format("{}, 失败!", name));
        // The old record is unlisted here, so when its Wrap ends later it cannot erase the new
        // entry.
        StopCoroutine(name);
    }
    auto proxy = std::make_shared<CoroutineProxy>(name, std::move(i), owner, std::move(errcb));
    // Must be set before the engine gets Wrap, which leaves at its first check when the record is
    // unlisted.
    proxy->listed_ = true;
    mCoroutionMap.emplace(std::move(name), proxy);
    return manager->engine::Behaviour::StartCoroutine(Wrap(proxy));
}

bool CoroutineMgr::HasCoroutine(const std::string& name) { return mCoroutionMap.contains(name); }

void CoroutineMgr::StopCoroutine(const std::string& name) {
    auto entry = mCoroutionMap.find(name);
    if (entry == mCoroutionMap.end()) return;
    // Taken out of the table first: erasing the entry could otherwise destroy the record before
    // its flags are set.
    std::shared_ptr<CoroutineProxy> proxy = std::move(entry->second);
    mCoroutionMap.erase(entry);
    proxy->listed_ = false;
    proxy->mIsFinished = true;
}

void CoroutineMgr::StopAllCoroutines() {
    // The records are detached before they are flagged; the clear follows because a moved-from map
    // has no guaranteed content.
    auto records = std::move(mCoroutionMap);
    mCoroutionMap.clear();
    for (auto& [name, proxy] : records) {
        proxy->listed_ = false;
        proxy->mIsFinished = true;
    }
}

void CoroutineMgr::SuspendCoroutine(const std::string& name) {
    auto entry = mCoroutionMap.find(name);
    // Only stops the stepping: a wait already handed to the engine runs on.
    if (entry != mCoroutionMap.end()) entry->second->mIsRunning = false;
}

void CoroutineMgr::ResumeCoroutine(const std::string& name) {
    auto entry = mCoroutionMap.find(name);
    if (entry != mCoroutionMap.end()) entry->second->mIsRunning = true;
}

void CoroutineMgr::DelayCall(float delay, std::function<void()> action) {
    // Goes through the table under a generated name, so StopAllCoroutines also cancels a pending
    // action. CallEndOfFrame and CallNextFrame start on the engine directly and are not reached by
    // it.
    StartCoroutine(DelayedCall(delay, std::move(action)));
}

void CoroutineMgr::CallEndOfFrame(std::function<void()> action) {
    Instance()->engine::Behaviour::StartCoroutine(EndOfFrameCall(std::move(action)));
}

void CoroutineMgr::CallNextFrame(std::function<void()> action) {
    Instance()->engine::Behaviour::StartCoroutine(NextFrameCall(std::move(action)));
}

}  // namespace hotstart
