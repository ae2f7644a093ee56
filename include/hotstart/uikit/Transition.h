#pragma once
// Timelines of a component: keyframes of its children's properties.
//
//   auto t0 = view->GetTransition("t0");
//   t0->Play([] { /* after the frame on which the timeline ended */ });
//
// States: Stopped -> Playing (Play) -> Stopped (the last loop ended: the final
// values are applied and the completion callback runs, once, in the toolkit's
// transition step of that frame; or Stop, which runs no callback). Playing
// again while playing restarts and replaces the callback. Time is the frame
// time of the toolkit's update (unscaled).
//
// Properties a keyframe may set: "x", "y", "alpha", "value" (progress bars),
// interpolated linearly, and "visible", which steps (a value of 0 hides).
// Before its first keyframe a track leaves its property as it is.
// A target names a child of the owning component; an empty target is the
// component itself. A target that does not exist is skipped.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hotstart/export.h"

namespace hotstart {

namespace uikit {

class GComponent;

struct HOTSTART_API Keyframe {
    float time = 0;
    std::string target;
    std::string property;
    double value = 0;
};

class HOTSTART_API Transition : public std::enable_shared_from_this<Transition> {
public:
    enum class State { Stopped, Playing };

    // Keyframes in any order; they are sorted by time.
    Transition(std::string name, float duration, std::vector<Keyframe> keyframes);

    const std::string& name() const { return name_; }
    float duration() const { return duration_; }
    State state() const { return state_; }
    bool playing() const { return state_ == State::Playing; }

    // Plays `times` loops (at least one) after `delay` seconds.
    void Play(std::function<void()> onComplete = {}, int times = 1, float delay = 0);
    void Stop();

    // The toolkit's transition step.
    void Advance(float dt);

    // Set by the component that owns the transition.
    void set_owner(const std::shared_ptr<GComponent>& owner) { owner_ = owner; }

private:
    void Apply(double at) const;
    void Complete();

    std::string name_;
    float duration_;
    std::vector<Keyframe> keyframes_;
    std::weak_ptr<GComponent> owner_;
    State state_ = State::Stopped;
    double elapsed_ = 0;
    double delayLeft_ = 0;
    int loopsLeft_ = 0;
    std::function<void()> onComplete_;
};

}  // namespace uikit

}  // namespace hotstart
