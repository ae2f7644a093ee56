#include "hotstart/uikit/Transition.h"

#include <algorithm>

#include "hotstart/uikit/GObject.h"
#include "hotstart/uikit/UIRoot.h"

namespace hotstart {

namespace uikit {

Transition::Transition(std::string name, float duration, std::vector<Keyframe> keyframes)
    : name_(std::move(name)), duration_(std::max(duration, 0.0f)), keyframes_(std::move(keyframes)) {
    std::stable_sort(keyframes_.begin(), keyframes_.end(),
                     [](const Keyframe& a, const Keyframe& b) { return a.time < b.time; });
}

void Transition::Play(std::function<void()> onComplete, int times, float delay) {
    onComplete_ = std::move(onComplete);
    loopsLeft_ = std::max(times, 1);
    delayLeft_ = std::max(delay, 0.0f);
    elapsed_ = 0;
    state_ = State::Playing;
    Apply(0);
    UIRoot::inst()->AddPlaying(shared_from_this());
}

void Transition::Stop() {
    state_ = State::Stopped;
    onComplete_ = nullptr;
}

void Transition::Advance(float dt) {
    if (state_ != State::Playing) return;
    double step = dt;
    if (delayLeft_ > 0) {
        const double waited = std::min(delayLeft_, step);
        delayLeft_ -= waited;
        step -= waited;
        if (delayLeft_ > 0) return;
    }
    elapsed_ += step;
    while (elapsed_ >= duration_ && loopsLeft_ > 1) {
        --loopsLeft_;
        elapsed_ = duration_ > 0 ? elapsed_ - duration_ : 0;
    }
    if (elapsed_ >= duration_) {
        Complete();
        return;
    }
    Apply(elapsed_);
}

void Transition::Complete() {
    Apply(duration_);
    state_ = State::Stopped;
    // The callback may dispose the window that owns this transition, or play
    // it again: take the callback out first and touch nothing after it.
    auto done = std::move(onComplete_);
    onComplete_ = nullptr;
    if (done) done();
}

namespace {

void SetProperty(GObject& target, const std::string& property, double value) {
    if (property == "x") target.SetXY(float(value), target.y());
    if (property == "y") target.SetXY(target.x(), float(value));
    if (property == "alpha") target.set_alpha(float(value));
    if (property == "visible") target.set_visible(value != 0);
    if (property == "value") {
        if (auto* bar = dynamic_cast<GProgressBar*>(&target)) bar->set_value(value);
    }
}

}  // namespace

// Each (target, property) track is set to its value at `at`: the last
// keyframe at or before it, interpolated towards the next one ("visible"
// steps). Before its first keyframe a track leaves its property alone.
void Transition::Apply(double at) const {
    auto owner = owner_.lock();
    if (!owner) return;
    for (std::size_t i = 0; i < keyframes_.size(); ++i) {
        const Keyframe& frame = keyframes_[i];
        if (frame.time > at) continue;
        auto same = [&](const Keyframe& k) { return k.target == frame.target && k.property == frame.property; };
        auto next = std::find_if(keyframes_.begin() + std::ptrdiff_t(i) + 1, keyframes_.end(), same);
        if (next != keyframes_.end() && next->time <= at) continue;
        double value = frame.value;
        if (next != keyframes_.end() && frame.property != "visible") {
            const double span = next->time - frame.time;
            value += (next->value - frame.value) * (span > 0 ? (at - frame.time) / span : 1);
        }
        GObject* target = frame.target.empty() ? owner.get() : owner->GetChild(frame.target).get();
        if (target) SetProperty(*target, frame.property, value);
    }
}

}  // namespace uikit

}  // namespace hotstart
