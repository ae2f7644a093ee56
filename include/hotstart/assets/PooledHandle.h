#pragma once
// A first-in first-out pool of handles of one class, with identity numbers.
//
//   class ResourceWebRequester : public PooledHandle<ResourceWebRequester> { ... };
//   auto* requester = ResourceWebRequester::Get();   // oldest idle one, or a new one
//   requester->Sequence();                           // 1, 2, 3 ... kept through reuse
//   ResourceWebRequester::Recycle(requester);        // idle again (its Dispose does this)
//
// States of a handle: idle (in the pool) -> in use (Get) -> idle (Recycle).
//
// Ownership: the pool owns every handle it ever made, for the whole process;
// a caller borrows one from Get until it is recycled. Handles are never
// freed, so a holder that keeps a pointer past its Dispose reads a live
// (if reused) object, and a handle with a transfer still in flight is not
// torn down during static destruction. Each class has its own pool and
// counter (the statics live in this template). Main thread only.

#include <cassert>
#include <cstddef>
#include <memory>
#include <vector>

#include "hotstart/export.h"

namespace hotstart {

namespace AssetBundles {

template <class T>
class HOTSTART_API PooledHandle {
public:
    // The oldest idle handle, unchanged; a new one when none is idle.
    static T* Get() {
        Store& store = store_();
        if (store.idleCount > 0) {
            T* handle = store.ring[store.head];
            store.head = (store.head + 1) % store.ring.size();
            --store.idleCount;
            handle->idle_ = false;
            return handle;
        }
        store.all.push_back(std::unique_ptr<T>(new T()));
        T* handle = store.all.back().get();
        handle->sequence_ = ++store.sequence;
        return handle;
    }

    static void Recycle(T* handle) {
        assert(handle && "Recycle of a null handle");
        assert(!handle->idle_ && "a pooled handle was returned to its pool twice");
        Store& store = store_();
        if (store.idleCount == store.ring.size()) Grow(store);
        store.ring[(store.head + store.idleCount) % store.ring.size()] = handle;
        ++store.idleCount;
        handle->idle_ = true;
    }

    // Identity number given at creation.
    int Sequence() const { return sequence_; }
    bool pooled() const { return idle_; }

    // Handles ever made (the last Sequence given) and handles idle now.
    static int CreatedCount() { return store_().sequence; }
    static std::size_t IdleCount() { return store_().idleCount; }

protected:
    PooledHandle() = default;
    ~PooledHandle() = default;

private:
    struct Store {
        std::vector<std::unique_ptr<T>> all;
        // A ring over `ring`: no allocation once it has grown to the most
        // handles ever idle at once.
        std::vector<T*> ring;
        std::size_t head = 0;
        std::size_t idleCount = 0;
        int sequence = 0;
    };

    // Never destroyed: see Ownership above.
    static Store& store_() {
        static Store* store = new Store();
        return *store;
    }

    static void Grow(Store& store) {
        std::vector<T*> wider(store.ring.empty() ? 8 : store.ring.size() * 2, nullptr);
        for (std::size_t i = 0; i < store.idleCount; ++i) wider[i] = store.ring[(store.head + i) % store.ring.size()];
        store.ring = std::move(wider);
        store.head = 0;
    }

    int sequence_ = 0;
    bool idle_ = false;
};

}  // namespace AssetBundles

}  // namespace hotstart
