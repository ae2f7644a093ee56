/*
 * Runs the lifetime of scene objects and their components, from creation through a two-step end,
 * and looks component types up by name. Destroy marks a scene object or component as doomed and
 * leaves the work to the engine, while DestroyImmediate calls the virtual DestroyNow at once.
 * DestroyNow runs the hooks, marks the object dead and then hands its storage to the current
 * engine, so an object can be dead while its memory still exists. Attach is the one way into an
 * object's component list here, and it calls Awake before it returns.
 */
#include "hotstart/engine/object.h"

#include <cxxabi.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>

#include "hotstart/engine/engine.h"
#include "hotstart/engine/log.h"

namespace hotstart {

namespace engine {

namespace {
// Counts from 1, so no object gets id 0; atomic, so objects made on different threads still get
// different ids.
std::atomic<std::uint64_t> nextInstanceId{1};
}

// [SECTION] Object

Object::Object() : life_(std::make_shared<detail::Life>()), instanceId_(nextInstanceId++) {}

// The flag sits in a shared block of its own, so a holder of that block can still read it after
// the object's memory is gone.
Object::~Object() { life_->alive = false; }

std::string Object::TypeName() const { return SimpleTypeName(typeid(*this)); }

void Object::Destroy(Object* object) {
    // doomed_ makes a second Destroy in the same frame do nothing, so an object is not scheduled
    // twice.
    if (!object || !object->IsAlive() || object->doomed_) return;
    // Only scene objects wait for the end of the frame; an asset may be
    // released by its last holder before then.
    bool sceneKind = dynamic_cast<SceneObject*>(object) || dynamic_cast<Component*>(object);
    if (!Engine::HasCurrent() || !sceneKind) {
        DestroyImmediate(object);
        return;
    }
    object->doomed_ = true;
    Engine::Current().ScheduleDestroy(object);
}

void Object::DestroyImmediate(Object* object) {
    // doomed_ is not tested here, unlike in Destroy: an object already waiting for its end must
    // still be destroyable.
    if (!object || !object->IsAlive()) return;
    object->doomed_ = true;
    object->DestroyNow();
}

void Object::DestroyNow() { MarkDestroyed(); }

std::string SimpleTypeName(const std::type_info& type) {
    int status = 0;
    char* out = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    std::string name = (status == 0 && out) ? out : type.name();
    // The demangled text is malloc'd and has been copied into name by now; free accepts the null
    // of a failed call.
    std::free(out);
    // Drop template arguments' scopes only from the outer name.
    std::size_t angle = name.find('<');
    // The search for "::" runs backwards from the first '<'. In "a::Box<b::Item>" the '<' is at 6
    // and the scope at 1, so the result is "Box<b::Item>"; searching from the end would have cut
    // it to "Item>".
    std::size_t scope = name.rfind("::", angle == std::string::npos ? std::string::npos : angle);
    if (scope != std::string::npos) name = name.substr(scope + 2);
    return name;
}

// [SECTION] Component

bool Component::isActiveAndEnabled() const {
    return IsAlive() && enabled_ && owner_ && owner_->IsAlive() && owner_->activeInHierarchy();
}

void Component::DestroyNow() {
    try {
        OnDestroy();
    } catch (const std::exception& e) {
        // A throwing OnDestroy is logged and goes no further, so the component is still marked
        // dead and its slot still given up.
        Debug::LogException(e);
    }
    MarkDestroyed();
    if (!owner_) return;
    for (auto& slot : owner_->components_) {
        if (slot.get() == this) {
            // The memory goes at the end of the frame: a hook of this
            // component may still be on the stack.
            if (Engine::HasCurrent()) {
                Engine::Current().Release(std::move(slot));
            } else {
                // Emptying the slot first keeps the owner's list from deleting the component a
                // second time. After the delete no member may be touched, hence the return
                // straight after. The slot stays in the list, so its readers test for null.
                slot.release();  // owner is being torn down without an engine
                delete this;
            }
            return;
        }
    }
}

// [SECTION] SceneObject

SceneObject* SceneObject::Create(std::string name) {
    auto object = std::make_unique<SceneObject>();
    object->set_name(std::move(name));
    return Engine::Current().AddObject(std::move(object));
}

SceneObject* SceneObject::Find(std::string_view name) { return Engine::Current().FindObject(name); }

bool SceneObject::activeInHierarchy() const {
    if (!active_) return false;
    auto* p = parent_.get();
    return p ? p->activeInHierarchy() : true;
}

// Only the root's flag counts, so a whole tree shares one answer, and an object moved under
// another parent takes on that of its new root.
bool SceneObject::persistent() const {
    const SceneObject* root = this;
    while (root->parent_.get()) root = root->parent_.get();
    return root->persistent_;
}

void SceneObject::MarkPersistent() {
    SceneObject* root = this;
    while (root->parent_.get()) root = root->parent_.get();
    root->persistent_ = true;
}

void SceneObject::SetParent(SceneObject* parent) {
    if (auto* old = parent_.get()) {
        // Must come before parent_ is overwritten, as the old parent is found through it. Setting
        // the same parent again moves the object to the end of the child list.
        std::erase_if(old->children_, [this](const ObjRef<SceneObject>& c) { return c.get() == this; });
    }
    parent_ = parent;
    if (parent) parent->children_.push_back(this);
}

SceneObject* SceneObject::FindChild(std::string_view name) const {
    for (auto& child : children_) {
        if (child && child->name() == name) return child.get();
    }
    return nullptr;
}

Component* SceneObject::AddComponent(std::string_view typeName) {
    auto component = ComponentRegistry::Create(typeName);
    if (!component) {
        Debug::LogError("AddComponent: no component type named " + std::string(typeName));
        return nullptr;
    }
    return Attach(std::move(component));
}

// Owner, order and list entry are in place before Awake, so the hook can use its object and
// siblings. It may also attach more components: raw points at the component itself and survives a
// reallocation of the list. If Awake throws, the component stays attached and is still returned.
Component* SceneObject::Attach(std::unique_ptr<Component> component) {
    Component* raw = component.get();
    raw->owner_ = this;
    if (Engine::HasCurrent()) raw->order_ = Engine::Current().NextComponentOrder();
    components_.push_back(std::move(component));
    try {
        raw->Awake();
    } catch (const std::exception& e) {
        Debug::LogException(e);
    }
    return raw;
}

std::size_t SceneObject::componentCount() const {
    std::size_t n = 0;
    for (auto& c : components_) n += (c && c->IsAlive()) ? 1 : 0;
    return n;
}

void SceneObject::DestroyNow() {
    // Children first, then the components, so a component's OnDestroy still
    // sees its own object alive.
    auto children = children_;
    // Walks a copy, because each child's DestroyNow erases that child from children_.
    for (auto& child : children) {
        if (child) DestroyImmediate(child.get());
    }
    // Goes by index and rereads the size, since an OnDestroy hook may attach components and so
    // move the vector's storage.
    for (std::size_t i = 0; i < components_.size(); ++i) {
        if (components_[i] && components_[i]->IsAlive()) DestroyImmediate(components_[i].get());
    }
    MarkDestroyed();
    if (auto* p = parent_.get()) {
        std::erase_if(p->children_, [this](const ObjRef<SceneObject>& c) { return c.get() == this; });
    }
    // Kept last: nothing of this object is used once the engine has been told to release it.
    if (Engine::HasCurrent()) Engine::Current().ReleaseObject(this);
}

void DontDestroyOnLoad(Object* object) {
    if (auto* o = dynamic_cast<SceneObject*>(object)) {
        o->MarkPersistent();
    } else if (auto* c = dynamic_cast<Component*>(object)) {
        if (c->sceneObject()) c->sceneObject()->MarkPersistent();
    }
}

// [SECTION] ComponentRegistry

namespace {
struct Registry {
    std::mutex mutex;
    std::map<std::string, ComponentRegistry::Factory, std::less<>> factories;
};
// Built on first use, so static initialisers elsewhere can register types whatever order they run
// in.
Registry& TheRegistry() {
    static Registry registry;
    return registry;
}
}  // namespace

void ComponentRegistry::Register(std::string typeName, Factory factory) {
    auto& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // A name registered again takes the new factory.
    r.factories[std::move(typeName)] = std::move(factory);
}

bool ComponentRegistry::Has(std::string_view typeName) {
    auto& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.factories.find(typeName) != r.factories.end();
}

std::unique_ptr<Component> ComponentRegistry::Create(std::string_view typeName) {
    Factory factory;
    {
        auto& r = TheRegistry();
        std::lock_guard<std::mutex> lock(r.mutex);
        auto it = r.factories.find(typeName);
        if (it == r.factories.end()) return nullptr;
        // Copied so that it can run after the lock is released: a factory or constructor that
        // calls the registry would otherwise lock a non-recursive mutex twice.
        factory = it->second;
    }
    return factory();
}

void ComponentRegistry::Unregister(std::string_view typeName) {
    auto& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.factories.find(typeName);
    if (it != r.factories.end()) r.factories.erase(it);
}

}  // namespace engine

}  // namespace hotstart
