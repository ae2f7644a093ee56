#pragma once
// Routines: C++20 coroutines that the engine resumes once their wait ends.
//
//   engine::Routine Blink(Lamp* lamp) {
//       co_yield nullptr;                            // next frame
//       co_yield engine::WaitForSeconds{0.5f};       // scaled game time
//       co_yield engine::WaitForEndOfFrame{};        // end of this frame
//       co_yield engine::WaitUntil{[&] { return lamp->ready; }};
//       co_yield OtherRoutine();                     // runs nested to its end
//       co_yield requester;                          // Enumerator*: MoveNext once a frame
//   }
//   auto handle = behaviour->StartCoroutine(Blink(lamp));   // first step runs here
//
// A Routine is created unstarted (the IE_ form of an operation); it is an
// enumerator of its own: MoveNext() runs one step, Current() is what that
// step yielded (null before the first step and after a plain `co_yield nullptr`).
//
// When a routine's waits end (frame steps of Engine::Tick):
//   next frame / any other object   step 3 of the next frame
//   WaitForSeconds                  step 3 of the first frame whose time has passed it
//   WaitUntil, Enumerator           tested at once when yielded, then in step 3 of each frame;
//                                   the routine resumes in the pass the test succeeds
//   nested Routine, RoutineHandle   when the nested routine finishes (its first step runs at once)
//   WaitForEndOfFrame               step 6 of the current frame
// Between frames (Engine::Run with a frame cap), each time a web request
// ends or a thread calls Engine::Wake, a routine waiting on an operation (an
// Enumerator whose OnlyTests() is true) or on a RoutineHandle is tested
// again, after the engine's completion hooks ran, and resumes there if its
// wait is over: a start made of fetches goes on at the pace of the disk, not
// one step a frame.
// NOTE: the project builds with clang. GCC 12 destroys the temporaries of a
// co_yield expression twice (a lambda's captures, a by-value std::function
// argument of a nested routine), which frees them twice. Even so, yielding a
// named local reads better where the wait object carries state.
//
// An exception thrown by a step ends that routine (with everything nested in
// it) and is logged as an exception; the loop goes on.

#include <any>
#include <coroutine>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "hotstart/engine/object.h"
#include "hotstart/export.h"

namespace hotstart {

namespace engine {

class Behaviour;
class Routine;
struct RoutineRecord;

struct HOTSTART_API WaitForSeconds {
    float seconds = 0;
};
struct HOTSTART_API WaitForEndOfFrame {};
struct HOTSTART_API WaitUntil {
    std::function<bool()> predicate;
};

// Anything a routine can wait on that is advanced once per frame: MoveNext()
// returns true while the routine must keep waiting.
class HOTSTART_API Enumerator {
public:
    virtual ~Enumerator() = default;
    virtual bool MoveNext() = 0;
    // True when MoveNext only tests whether the wait is over and steps
    // nothing (an operation that its owner advances): the engine may then
    // test it again between frames, when a transfer ends.
    virtual bool OnlyTests() const { return false; }
};

// The next frame, or sooner: for a routine that takes in work of its own
// once a frame (the ends of its transfers and jobs) and can take it in as
// it comes. Between frames the engine tests it each time a web request ends
// or Engine::Wake is called, and the routine goes on there once `ready`
// holds; at the next frame it goes on whatever `ready` says.
//
//   engine::NextFrameOr soon([&] { return batch.SomethingEnded(); });
//   for (;;) {
//       batch.Step();
//       co_yield soon.Begin();
//   }
class HOTSTART_API NextFrameOr final : public Enumerator {
public:
    explicit NextFrameOr(std::function<bool()> ready) : ready_(std::move(ready)) {}
    // At each yield: the wait starts in this frame.
    NextFrameOr* Begin();
    bool MoveNext() override;
    bool OnlyTests() const override { return true; }

private:
    std::function<bool()> ready_;
    std::uint64_t frame_ = 0;
};

// Base of other yielded objects that code wants to recognise again through
// Current() (the coroutine manager's wait objects). The engine itself treats
// them as "next frame".
class HOTSTART_API YieldObject {
public:
    virtual ~YieldObject() = default;
};

// The handle of a started routine.
class HOTSTART_API RoutineHandle {
public:
    RoutineHandle() = default;
    explicit RoutineHandle(std::shared_ptr<RoutineRecord> record) : record_(std::move(record)) {}
    bool running() const;
    explicit operator bool() const { return record_ != nullptr; }
    const std::shared_ptr<RoutineRecord>& record() const { return record_; }

private:
    std::shared_ptr<RoutineRecord> record_;
};

// What a routine yielded last.
class HOTSTART_API YieldValue {
public:
    enum class Kind { Null, Seconds, EndOfFrame, Until, Nested, Handle, Enumerator, Object, Other };

    YieldValue() = default;
    Kind kind() const { return kind_; }
    bool IsNull() const { return kind_ == Kind::Null; }
    float seconds() const { return seconds_; }
    const std::function<bool()>& predicate() const { return predicate_; }
    Routine* nested() const { return nested_; }
    const RoutineHandle& handle() const { return handle_; }
    Enumerator* enumerator() const { return enumerator_; }
    YieldObject* object() const { return object_; }
    const std::any& other() const { return other_; }

    // The yielded object as T (an Enumerator or a YieldObject), or null.
    template <class T>
    T* As() const {
        if (enumerator_) return dynamic_cast<T*>(enumerator_);
        if (object_) return dynamic_cast<T*>(object_);
        return nullptr;
    }

private:
    friend class Routine;
    friend struct RoutinePromise;
    Kind kind_ = Kind::Null;
    float seconds_ = 0;
    std::function<bool()> predicate_;
    Routine* nested_ = nullptr;
    std::shared_ptr<Routine> ownedNested_;
    RoutineHandle handle_;
    Enumerator* enumerator_ = nullptr;
    YieldObject* object_ = nullptr;
    std::shared_ptr<void> keepAlive_;  // a yielded shared_ptr stays alive while current
    std::any other_;
};

struct RoutinePromise;

namespace detail {
template <class T>
struct IsSharedPtr : std::false_type {};
template <class T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};
}  // namespace detail

class HOTSTART_API Routine {
public:
    using promise_type = RoutinePromise;
    using Handle = std::coroutine_handle<RoutinePromise>;

    Routine() = default;
    explicit Routine(Handle handle) : handle_(handle) {}
    Routine(Routine&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    Routine& operator=(Routine&& other) noexcept;
    Routine(const Routine&) = delete;
    Routine& operator=(const Routine&) = delete;
    ~Routine();

    bool valid() const { return bool(handle_); }
    bool done() const;
    // Runs one step. False once the routine has no further step. An exception
    // thrown by the step reaches the caller, and the routine is then done.
    bool MoveNext();
    const YieldValue& Current() const;

private:
    Handle handle_;
};

struct HOTSTART_API RoutinePromise {
    YieldValue current;
    std::exception_ptr error;

    Routine get_return_object() { return Routine(Routine::Handle::from_promise(*this)); }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void return_void() {}
    void unhandled_exception() { error = std::current_exception(); }

    std::suspend_always yield_value(std::nullptr_t) { return Set(YieldValue{}); }
    std::suspend_always yield_value(WaitForSeconds wait);
    std::suspend_always yield_value(WaitForEndOfFrame);
    // NOTE: wait objects with non-trivial members are taken by reference. GCC 12
    // destroys a by-value parameter of yield_value a second time when the
    // coroutine resumes, which frees a captured shared_ptr twice.
    std::suspend_always yield_value(WaitUntil&& wait);
    std::suspend_always yield_value(const WaitUntil& wait);
    std::suspend_always yield_value(Routine&& nested);
    std::suspend_always yield_value(Routine& nested);
    std::suspend_always yield_value(const RoutineHandle& handle);
    std::suspend_always yield_value(Enumerator* enumerator);
    std::suspend_always yield_value(YieldObject* object);
    // Re-yields another routine's current value (nested routines borrowed).
    std::suspend_always yield_value(const YieldValue& value);

    template <class T>
    std::suspend_always yield_value(const std::shared_ptr<T>& shared) {
        YieldValue v;
        if constexpr (std::is_base_of_v<Enumerator, T>) {
            v.kind_ = YieldValue::Kind::Enumerator;
            v.enumerator_ = shared.get();
        } else if constexpr (std::is_base_of_v<YieldObject, T>) {
            v.kind_ = YieldValue::Kind::Object;
            v.object_ = shared.get();
        } else {
            v.kind_ = YieldValue::Kind::Other;
        }
        if (!shared) v.kind_ = YieldValue::Kind::Null;
        v.keepAlive_ = shared;
        return Set(std::move(v));
    }

    // Pointers to enumerators and wait objects of derived types.
    template <class T>
        requires(std::is_base_of_v<Enumerator, T> || std::is_base_of_v<YieldObject, T>)
    std::suspend_always yield_value(T* pointer) {
        if constexpr (std::is_base_of_v<Enumerator, T>)
            return yield_value(static_cast<Enumerator*>(pointer));
        else
            return yield_value(static_cast<YieldObject*>(pointer));
    }

    // Any other object means "next frame"; it stays readable through Current().
    template <class T>
        requires(!std::is_pointer_v<std::decay_t<T>> && !std::is_same_v<std::decay_t<T>, Routine> &&
                 !detail::IsSharedPtr<std::decay_t<T>>::value &&
                 !std::is_same_v<std::decay_t<T>, YieldValue> &&
                 !std::is_same_v<std::decay_t<T>, WaitForSeconds> &&
                 !std::is_same_v<std::decay_t<T>, WaitForEndOfFrame> &&
                 !std::is_same_v<std::decay_t<T>, WaitUntil> &&
                 !std::is_same_v<std::decay_t<T>, RoutineHandle> &&
                 !std::is_same_v<std::decay_t<T>, std::nullptr_t>)
    std::suspend_always yield_value(T&& value) {
        YieldValue v;
        v.kind_ = YieldValue::Kind::Other;
        v.other_ = std::any(std::forward<T>(value));
        return Set(std::move(v));
    }

private:
    std::suspend_always Set(YieldValue value) {
        current = std::move(value);
        return {};
    }
};

// The state the scheduler keeps for one started routine.
struct HOTSTART_API RoutineRecord {
    Routine top;
    std::vector<Routine*> stack;  // top first, then nested routines
    Behaviour* owner = nullptr;
    std::shared_ptr<detail::Life> ownerLife;
    bool finished = false;
    // The wait of the innermost routine.
    YieldValue::Kind wait = YieldValue::Kind::Null;
    std::uint64_t yieldFrame = 0;
    double resumeAt = 0;
    bool endOfFrameDone = false;
};

}  // namespace engine

}  // namespace hotstart
