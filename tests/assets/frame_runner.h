#pragma once
// Steps an engine frame by frame until a condition holds, with a short pause
// per frame so the web requests' threads can move bytes (no assertion depends on it).
//
//   FrameRunner frames(engine);
//   ASSERT_TRUE(frames.RunUntil([&] { return requester->isDone(); }));

#include <chrono>
#include <functional>
#include <thread>

#include "hotstart/engine/engine.h"

class FrameRunner {
public:
    explicit FrameRunner(hotstart::engine::Engine& engine) : engine_(engine) {}

    void Frame() {
        engine_.Tick(1.0f / 60);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    bool RunUntil(const std::function<bool()>& done, int limit = 5000) {
        int frames = 0;
        while (!done() && frames++ < limit) Frame();
        return done();
    }

private:
    hotstart::engine::Engine& engine_;
};
