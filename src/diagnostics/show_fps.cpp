#include "diagnostics/show_fps.h"

#include "hotstart/engine/application.h"
#include "hotstart/engine/engine.h"
#include "engine/number_format.h"

namespace hotstart {

void show_fps::Awake() { engine::Application::set_targetFrameRate(60); }

void show_fps::Start() {
    prev_time = engine::Time::realtimeSinceStartup();
    style.fontSize = 15;
    style.normalTextColor = engine::Color{255, 255, 255, 1};
}

void show_fps::Update() {
    ++i_frames;
    if (engine::Time::realtimeSinceStartup() >= prev_time + time_delta) {
        fps_ = float(i_frames) / (engine::Time::realtimeSinceStartup() - prev_time);
        prev_time = engine::Time::realtimeSinceStartup();
        i_frames = 0;
        // Formatted here, twice a second and into the label's own buffer, so
        // that no frame allocates; "f2" as every two-decimal text.
        engine::FormatFixed(double(fps_), 2, label_ + 4, sizeof label_ - 4);
    }
}

void show_fps::OnGUI() {
    engine::Gui::Label(engine::Rect{0, float(engine::Screen::height() - 20), 200, 200}, label_, style);
}

}  // namespace hotstart
