#include "diagnostics/show_fps.h"

#include <cstdio>

#include "engine/application.h"
#include "engine/engine.h"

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
        // Formatted here, twice a second, so the GUI pass allocates nothing.
        std::snprintf(label_, sizeof label_, "FPS:%.2f", double(fps_));
    }
}

void show_fps::OnGUI() {
    engine::Gui::Label(engine::Rect{0, float(engine::Screen::height() - 20), 200, 200}, label_, style);
}
