#pragma once
// Singleton bases.
//
//   class ChannelManager : public Singleton<ChannelManager> { ... };
//   ChannelManager::Instance()->packageName = "Test";
//
//   class UpdateMgr : public SceneSingleton<UpdateMgr> { ... };
//   UpdateMgr::Instance();   // found in the scene, or created on an object "UpdateMgr"
//
// Singleton<T>: absent until the first Instance(), then present for the rest
// of the process. Creation takes T's own lock and tests again inside it, so
// two threads racing the first read get one object; a throwing constructor
// leaves it absent for a later try. Each T has its own instance and lock.
//
// SceneSingleton<T>: a component. Absent, then present from the moment a T is
// created (attached, or made by Instance()) until the engine destroys it; the
// next Instance() then finds another active T or makes a fresh object. The
// creation hook makes the whole object persistent and destroys the whole
// object of any second T. Main thread only.

#include <atomic>
#include <mutex>

#include "hotstart/engine/behaviour.h"
#include "hotstart/engine/engine.h"
#include "hotstart/engine/object.h"
#include "hotstart/export.h"

namespace hotstart {

template <class T>
class HOTSTART_API Singleton {
public:
    static T* Instance() {
        T* instance = instance_.load(std::memory_order_acquire);
        if (instance) return instance;
        std::lock_guard<std::mutex> lock(mutex_);
        instance = instance_.load(std::memory_order_relaxed);
        if (!instance) {
            instance = new T();
            instance_.store(instance, std::memory_order_release);
        }
        return instance;
    }

protected:
    Singleton() = default;
    ~Singleton() = default;

private:
    // The first, lock-free test of the double test is an atomic load: the
    // published pointer must be seen together with the constructed object.
    static inline std::atomic<T*> instance_{nullptr};
    static inline std::mutex mutex_;
};

template <class T>
class HOTSTART_API SceneSingleton : public engine::Behaviour {
public:
    static T* Instance() {
        if (instance_) return instance_.get();
        instance_ = engine::Engine::Current().FindObjectOfType<T>();
        if (!instance_) {
            auto* object = engine::SceneObject::Create("New Object");
            T* component = object->AddComponent<T>();
            instance_ = component;
            object->set_hideFlags(engine::HideFlags::DontSave);
            object->set_name(engine::SimpleTypeName(typeid(T)));
        }
        return instance_.get();
    }

    // True while a registered instance lives (does not create one).
    static bool HasInstance() { return bool(instance_); }

    void Awake() override { AwakeSingleton(); }

protected:
    // The base creation step; derived hooks run it first and stop when it
    // returns false (this component was a duplicate and its object is doomed).
    bool AwakeSingleton() {
        engine::DontDestroyOnLoad(sceneObject());
        if (!instance_) {
            instance_ = static_cast<T*>(this);
            return true;
        }
        if (instance_.get() == this) return true;
        engine::Object::Destroy(sceneObject());
        return false;
    }

private:
    static inline engine::ObjRef<T> instance_;
};

}  // namespace hotstart
