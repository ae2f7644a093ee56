#pragma once
// The frame-rate overlay: "FPS:59.87" in the bottom-left corner, measured
// over half-second windows of real (unscaled) time. Attaching it sets the
// target frame rate to 60. Until the first window ends it reads FPS:0.00.

#include "hotstart/engine/behaviour.h"
#include "hotstart/engine/gui.h"

namespace hotstart {

class show_fps : public engine::Behaviour {
public:
    void Awake() override;
    void Start() override;
    void Update() override;
    void OnGUI() override;

    float fps() const { return fps_; }

private:
    float time_delta = 0.5f;
    float prev_time = 0;
    float fps_ = 0;
    int i_frames = 0;
    engine::GuiStyle style;
    char label_[32] = "FPS:0.00";
};

}  // namespace hotstart
