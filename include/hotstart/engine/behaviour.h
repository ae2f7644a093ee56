#pragma once
// A component that runs routines on itself.
//
//   class Door : public engine::Behaviour {
//       void Start() override { StartCoroutine(Open()); }
//       engine::Routine Open() { co_yield engine::WaitForSeconds{1}; ... }
//   };
//
// Routines started on a behaviour end when it is destroyed (their frames are
// released at the end of that frame) or when stopped.

#include "hotstart/engine/object.h"
#include "hotstart/engine/routine.h"
#include "hotstart/export.h"

namespace hotstart {

namespace engine {

class HOTSTART_API Behaviour : public Component {
public:
    // Runs the routine's first step inside this call, then schedules it.
    RoutineHandle StartCoroutine(Routine routine);
    void StopCoroutine(const RoutineHandle& handle);
    void StopAllCoroutines();

protected:
    void DestroyNow() override;
};

}  // namespace engine

}  // namespace hotstart
