/*
 * Runs coroutines one step at a time and turns what they yield into a tagged YieldValue for the
 * caller to act on. Each yield_value overload sets a kind, with the field that goes with it if
 * there is one, and hands the value to Set. Routine::MoveNext resumes up to the next suspension,
 * after which Current reads the promise's value. A Routine is the sole owner of its coroutine
 * frame, so a reference from Current must not outlive it.
 */
#include "hotstart/engine/routine.h"

#include "hotstart/engine/engine.h"

namespace hotstart {

namespace engine {

bool RoutineHandle::running() const { return record_ && !record_->finished; }

NextFrameOr* NextFrameOr::Begin() {
    frame_ = Time::frameCount();
    return this;
}

// True means keep waiting: with frame_ at 10 it holds during frame 10 and ends at frame 11, or
// sooner once ready_ returns true.
bool NextFrameOr::MoveNext() { return Time::frameCount() == frame_ && !(ready_ && ready_()); }

Routine& Routine::operator=(Routine&& other) noexcept {
    if (this != &other) {
        if (handle_) handle_.destroy();
        // Emptying other keeps its destructor from destroying the same frame again.
        handle_ = std::exchange(other.handle_, {});
    }
    return *this;
}

Routine::~Routine() {
    if (handle_) handle_.destroy();
}

bool Routine::done() const { return !handle_ || handle_.done(); }

bool Routine::MoveNext() {
    if (!handle_ || handle_.done()) return false;
    handle_.resume();
    auto& promise = handle_.promise();
    // Done before the rethrow below, so Current holds no stale wait even when the routine ended by
    // an exception.
    if (handle_.done()) promise.current = YieldValue{};
    if (promise.error) std::rethrow_exception(std::exchange(promise.error, nullptr));
    return !handle_.done();
}

const YieldValue& Routine::Current() const {
    static const YieldValue none;
    return handle_ ? handle_.promise().current : none;
}

std::suspend_always RoutinePromise::yield_value(WaitForSeconds wait) {
    YieldValue v;
    v.kind_ = YieldValue::Kind::Seconds;
    v.seconds_ = wait.seconds;
    return Set(std::move(v));
}

std::suspend_always RoutinePromise::yield_value(WaitForEndOfFrame) {
    YieldValue v;
    v.kind_ = YieldValue::Kind::EndOfFrame;
    return Set(std::move(v));
}

std::suspend_always RoutinePromise::yield_value(WaitUntil&& wait) {
    YieldValue v;
    v.kind_ = YieldValue::Kind::Until;
    v.predicate_ = std::move(wait.predicate);
    return Set(std::move(v));
}

std::suspend_always RoutinePromise::yield_value(const WaitUntil& wait) {
    YieldValue v;
    v.kind_ = YieldValue::Kind::Until;
    v.predicate_ = wait.predicate;
    return Set(std::move(v));
}

std::suspend_always RoutinePromise::yield_value(Routine&& nested) {
    YieldValue v;
    v.kind_ = YieldValue::Kind::Nested;
    // On the heap the routine keeps one address, so nested_ stays valid while the YieldValue is
    // moved or copied.
    v.ownedNested_ = std::make_shared<Routine>(std::move(nested));
    v.nested_ = v.ownedNested_.get();
    return Set(std::move(v));
}

std::suspend_always RoutinePromise::yield_value(Routine& nested) {
    YieldValue v;
    v.kind_ = YieldValue::Kind::Nested;
    // Borrowed, not owned: the routine must outlive the wait on it.
    v.nested_ = &nested;
    return Set(std::move(v));
}

std::suspend_always RoutinePromise::yield_value(const RoutineHandle& handle) {
    YieldValue v;
    v.kind_ = YieldValue::Kind::Handle;
    v.handle_ = handle;
    return Set(std::move(v));
}

std::suspend_always RoutinePromise::yield_value(Enumerator* enumerator) {
    YieldValue v;
    v.kind_ = enumerator ? YieldValue::Kind::Enumerator : YieldValue::Kind::Null;
    v.enumerator_ = enumerator;
    return Set(std::move(v));
}

std::suspend_always RoutinePromise::yield_value(YieldObject* object) {
    YieldValue v;
    v.kind_ = object ? YieldValue::Kind::Object : YieldValue::Kind::Null;
    v.object_ = object;
    return Set(std::move(v));
}

// The copy's nested_ still points at the same routine, so it is valid only while an owner keeps
// that routine alive.
std::suspend_always RoutinePromise::yield_value(const YieldValue& value) {
    YieldValue v = value;
    // The nested routine stays owned by the routine that yielded it first.
    v.ownedNested_.reset();
    return Set(std::move(v));
}

}  // namespace engine

}  // namespace hotstart
