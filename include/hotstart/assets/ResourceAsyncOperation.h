#pragma once
// The awaitable base of every requester and loader.
//
//   engine::Routine Load(AssetBundleManager* manager) {
//       auto* loader = manager->LoadAssetBundleAsync("ui/uiupdate.assetbundle");
//       co_yield loader;                 // resumes once loader->isDone()
//       use(loader->assetbundle());
//       loader->Dispose();
//   }
//
// A routine waits on an operation by yielding it: the engine advances it as
// an enumerator once a frame, and MoveNext() is true while the operation
// runs. The operation itself is stepped by its owner's per-frame pass (the
// bundle manager's Update), never by the engine's advance.

#include <cstddef>

#include "hotstart/engine/routine.h"
#include "hotstart/export.h"

namespace hotstart {

namespace AssetBundles {

class HOTSTART_API ResourceAsyncOperation : public engine::Enumerator {
public:
    ~ResourceAsyncOperation() override = default;

    // Enumerator protocol: true while the operation is still running.
    bool MoveNext() override { return !IsDone(); }
    bool OnlyTests() const override { return true; }
    std::nullptr_t Current() const { return nullptr; }
    void Reset() {}

    // One step of the operation; called by its owner's per-frame pass.
    virtual void Update() = 0;
    virtual bool IsDone() const = 0;
    // 0.0 to 1.0.
    virtual float Progress() const = 0;
    virtual void Dispose() {}

    bool isDone() const { return IsDone(); }
    float progress() const { return Progress(); }
};

}  // namespace AssetBundles

}  // namespace hotstart
