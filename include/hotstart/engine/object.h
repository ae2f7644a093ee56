#pragma once
// Engine objects: scene objects, components and assets.
//
//   auto* go = engine::SceneObject::Create("Player");
//   auto* c = go->AddComponent<MyComponent>();      // Awake runs inside
//   engine::ObjRef<MyComponent> ref(c);
//   engine::Object::Destroy(go);                    // at the end of the frame
//   ... after the frame: bool(ref) == false
//
// States of an object:
//   alive      created; ObjRef tests true
//   doomed     Destroy was called; still alive until the end of the frame
//   destroyed  OnDestroy ran, ObjRef tests false, no hook runs again; the
//              memory is released at the end of the frame (never inside a hook
//              that might still be running on it)
//
// Ownership: the engine owns scene objects, a scene object owns its components
// and children. Assets are shared (std::shared_ptr) and destroyed explicitly
// by the bundle that loaded them (Unload(true)). Anything that may outlive its
// target holds an ObjRef<T>, never a raw pointer.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "hotstart/export.h"

namespace hotstart {

namespace engine {

class Engine;
class SceneObject;
class Component;

// Bit flags; the values are the ones stored objects and the system use.
enum class HideFlags : int {
    None = 0,
    HideInHierarchy = 1,
    HideInInspector = 2,
    DontSaveInEditor = 4,
    NotEditable = 8,
    DontSaveInBuild = 16,
    DontUnloadUnusedAsset = 32,
    DontSave = 52,
    HideAndDontSave = 61,
};
constexpr HideFlags operator|(HideFlags a, HideFlags b) { return HideFlags(int(a) | int(b)); }
constexpr HideFlags operator&(HideFlags a, HideFlags b) { return HideFlags(int(a) & int(b)); }

namespace detail {
// Shared between an object and every ObjRef to it; outlives the object.
struct Life {
    bool alive = true;
};
}  // namespace detail

class HOTSTART_API Object {
public:
    Object();
    virtual ~Object();
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    const std::string& name() const { return name_; }
    void set_name(std::string name) { name_ = std::move(name); }
    HideFlags hideFlags() const { return hideFlags_; }
    void set_hideFlags(HideFlags flags) { hideFlags_ = flags; }
    std::uint64_t GetInstanceID() const { return instanceId_; }

    // False once destroyed ("absent" in the system's words).
    bool IsAlive() const { return life_->alive; }
    bool IsDoomed() const { return doomed_; }

    // Destroy a scene object (with its components and children), a component,
    // or an asset. Deferred to the end of the frame; DestroyImmediate at once.
    static void Destroy(Object* object);
    static void DestroyImmediate(Object* object);

    const std::shared_ptr<detail::Life>& life() const { return life_; }

    // Readable type name for logs (demangled, without namespace).
    std::string TypeName() const;

protected:
    // Runs once when the object becomes destroyed; overridden by the kinds.
    virtual void DestroyNow();
    void MarkDestroyed() { life_->alive = false; }
    friend class Engine;

private:
    std::shared_ptr<detail::Life> life_;
    std::string name_;
    HideFlags hideFlags_ = HideFlags::None;
    std::uint64_t instanceId_;
    bool doomed_ = false;
};

// Weak handle: true while the target lives. Copyable; compares by target.
template <class T>
class HOTSTART_API ObjRef {
public:
    ObjRef() = default;
    ObjRef(std::nullptr_t) {}
    ObjRef(T* target) : target_(target) {
        if (target_) life_ = static_cast<const Object*>(target_)->life();
    }
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    ObjRef(const ObjRef<U>& other) : ObjRef(other.get()) {}

    explicit operator bool() const { return life_ && life_->alive; }
    T* get() const { return *this ? target_ : nullptr; }
    T* operator->() const { return get(); }
    T& operator*() const { return *get(); }
    void reset() {
        target_ = nullptr;
        life_.reset();
    }
    bool operator==(const ObjRef& other) const { return get() == other.get(); }
    bool operator==(const T* other) const { return get() == other; }

private:
    T* target_ = nullptr;
    std::shared_ptr<detail::Life> life_;
};

// The "absent" test of the system: null or destroyed.
inline bool IsAbsent(const Object* object) { return object == nullptr || !object->IsAlive(); }

class HOTSTART_API Component : public Object {
public:
    // The scene object this component is on; valid while the component lives.
    SceneObject* sceneObject() const { return owner_; }
    bool enabled() const { return enabled_; }
    void set_enabled(bool value) { enabled_ = value; }
    bool started() const { return started_; }
    // Enabled, alive and on an active object.
    bool isActiveAndEnabled() const;

    // Hooks. Awake runs inside AddComponent; Start before the first Update;
    // Update once a frame; OnGUI on each immediate-GUI pass; OnDestroy once.
    virtual void Awake() {}
    virtual void Start() {}
    virtual void Update() {}
    virtual void OnGUI() {}
    virtual void OnDestroy() {}
    // A field from an object template: the name and the value as JSON text.
    // Unknown fields are ignored by default.
    virtual void ApplyField(std::string_view name, std::string_view jsonValue) {}

protected:
    void DestroyNow() override;

private:
    friend class SceneObject;
    friend class Engine;
    SceneObject* owner_ = nullptr;
    bool enabled_ = true;
    bool started_ = false;
    std::uint64_t order_ = 0;
};

class HOTSTART_API SceneObject : public Object {
public:
    // Creates an active object in the running engine's scene.
    static SceneObject* Create(std::string name = "New Object");
    // The first active object of that name, or null.
    static SceneObject* Find(std::string_view name);

    bool activeSelf() const { return active_; }
    bool activeInHierarchy() const;
    void SetActive(bool value) { active_ = value; }

    // Persistent objects survive scene loads; set on the root object.
    bool persistent() const;
    void MarkPersistent();

    SceneObject* parent() const { return parent_.get(); }
    void SetParent(SceneObject* parent);
    const std::vector<ObjRef<SceneObject>>& children() const { return children_; }
    SceneObject* FindChild(std::string_view name) const;

    template <class T, class... Args>
    T* AddComponent(Args&&... args) {
        static_assert(std::is_base_of_v<Component, T>);
        return static_cast<T*>(Attach(std::make_unique<T>(std::forward<Args>(args)...)));
    }
    // By registered type name; null (with an error line) when unknown.
    Component* AddComponent(std::string_view typeName);
    Component* Attach(std::unique_ptr<Component> component);

    template <class T>
    T* GetComponent() const {
        for (auto& c : components_) {
            if (c && c->IsAlive()) {
                if (auto* t = dynamic_cast<T*>(c.get())) return t;
            }
        }
        return nullptr;
    }
    template <class T>
    std::vector<T*> GetComponents() const {
        std::vector<T*> out;
        for (auto& c : components_) {
            if (c && c->IsAlive()) {
                if (auto* t = dynamic_cast<T*>(c.get())) out.push_back(t);
            }
        }
        return out;
    }
    std::size_t componentCount() const;

protected:
    void DestroyNow() override;

private:
    friend class Engine;
    friend class Component;
    std::vector<std::unique_ptr<Component>> components_;
    std::vector<ObjRef<SceneObject>> children_;
    ObjRef<SceneObject> parent_;
    bool active_ = true;
    bool persistent_ = false;
};

// Marks the object's root persistent (it survives scene loads).
HOTSTART_API void DontDestroyOnLoad(Object* object);

// Maps type names to factories; object templates and loaded code modules
// create components by name through it.
class HOTSTART_API ComponentRegistry {
public:
    using Factory = std::function<std::unique_ptr<Component>()>;
    static void Register(std::string typeName, Factory factory);
    template <class T>
    static void Register(std::string typeName) {
        Register(std::move(typeName), [] { return std::make_unique<T>(); });
    }
    static bool Has(std::string_view typeName);
    static std::unique_ptr<Component> Create(std::string_view typeName);
    static void Unregister(std::string_view typeName);
};

// Demangled type name without namespaces ("UpdateMgr").
HOTSTART_API std::string SimpleTypeName(const std::type_info& type);

}  // namespace engine

}  // namespace hotstart
