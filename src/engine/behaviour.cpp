/*
 * Routines are not kept in the behaviour itself: its calls go to the current Engine, which finds
 * them by the owner's pointer.
 */
#include "hotstart/engine/behaviour.h"

#include "hotstart/engine/engine.h"

namespace hotstart {

namespace engine {

RoutineHandle Behaviour::StartCoroutine(Routine routine) {
    return Engine::Current().StartRoutine(this, std::move(routine));
}

void Behaviour::StopCoroutine(const RoutineHandle& handle) { Engine::Current().StopRoutine(handle); }

void Behaviour::StopAllCoroutines() { Engine::Current().StopRoutinesOf(this); }

void Behaviour::DestroyNow() {
    // A behaviour may be destroyed while no engine is current.
    if (Engine::HasCurrent()) Engine::Current().StopRoutinesOf(this);
    Component::DestroyNow();
}

}  // namespace engine

}  // namespace hotstart
