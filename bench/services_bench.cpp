// Per-frame cost of the runtime services, and what a frame allocates.
//
//   bench_services --benchmark_counters_tabular=true
//
// allocs/frame counts calls of the global operator new during the measured
// frames (replaced below), divided by the frames.
#include <benchmark/benchmark.h>

#include <any>
#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "hotstart/engine/audio.h"
#include "hotstart/engine/engine.h"
#include "hotstart/engine/log.h"
#include "hotstart/services/CoroutineMgr.h"
#include "hotstart/services/TimeMgr.h"

#include "support/allocation_counter.h"

using namespace hotstart;


namespace {

constexpr float Dt = 1.0f / 60;

// Runs the measured frames and reports the allocations they made.
void MeasureFrames(benchmark::State& state, engine::Engine& engine) {
    engine.Tick(Dt);  // first frame: Start hooks, first take-in
    const std::uint64_t before = allocation_counter::count;
    std::uint64_t frames = 0;
    for (auto _ : state) {
        engine.Tick(Dt);
        ++frames;
    }
    state.counters["allocs/frame"] = double(allocation_counter::count - before) / double(frames ? frames : 1);
}

TimeMgr* Timers(int count, float duration, int* calls) {
    auto* timers = engine::SceneObject::Create("timers")->AddComponent<TimeMgr>();
    timers->Init();
    for (int i = 0; i < count; ++i) timers->Repeat([calls](const std::any&) { ++*calls; }, 0, duration);
    return timers;
}

// 100,000 endless timers; `due` says whether each is called every frame.
void BM_TimerUpdate(benchmark::State& state) {
    engine::Engine engine;
    int calls = 0;
    Timers(100000, state.range(0) ? 0.0f : 3600.0f, &calls);
    MeasureFrames(state, engine);
    state.SetItemsProcessed(state.iterations() * 100000);
    benchmark::DoNotOptimize(calls);
}
BENCHMARK(BM_TimerUpdate)->ArgName("due")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

engine::Routine EveryFrame(int* steps) {
    for (;;) {
        ++*steps;
        co_yield nullptr;
    }
}

engine::Routine Sleeping() {
    for (;;) co_yield engine::WaitForSeconds{3600};
}

// 10,000 registered routines: stepping every frame, or all asleep.
void BM_RegisteredRoutines(benchmark::State& state) {
    engine::Engine engine;
    int steps = 0;
    // Past a thousand records each start writes its warning line.
    engine::Debug::ClearSinks();
    for (int i = 0; i < 10000; ++i) {
        if (state.range(0)) CoroutineMgr::StartCoroutine(EveryFrame(&steps));
        else CoroutineMgr::StartCoroutine(Sleeping());
    }
    engine::Debug::ResetDefaultSinks();
    MeasureFrames(state, engine);
    state.SetItemsProcessed(state.iterations() * 10000);
    benchmark::DoNotOptimize(steps);
}
BENCHMARK(BM_RegisteredRoutines)->ArgName("stepping")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Nine looping sources, as the sound manager keeps them; with or without a
// WAV sink (to /dev/null).
void BM_AudioFrame(benchmark::State& state) {
    engine::Engine engine;
    auto clip = std::make_shared<engine::AudioClip>("tone", 44100, 2, std::vector<float>(44100 * 2, 0.25f));
    auto* object = engine::SceneObject::Create("sound");
    for (int i = 0; i < 9; ++i) {
        auto* source = object->AddComponent<engine::AudioSource>();
        source->set_clip(clip);
        source->set_loop(true);
        source->Play();
    }
    if (state.range(0)) engine::AudioMixer::OpenWavSink("/dev/null");
    MeasureFrames(state, engine);
    engine::AudioMixer::CloseSink();
}
BENCHMARK(BM_AudioFrame)->ArgName("sink")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The idle frame of a launched client: every service present, nothing due.
void BM_IdleFrame(benchmark::State& state) {
    engine::Engine engine;
    int calls = 0;
    Timers(1000, 3600.0f, &calls);
    for (int i = 0; i < 1000; ++i) CoroutineMgr::StartCoroutine(Sleeping());
    auto* object = engine::SceneObject::Create("sound");
    for (int i = 0; i < 9; ++i) object->AddComponent<engine::AudioSource>();
    MeasureFrames(state, engine);
}
BENCHMARK(BM_IdleFrame)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
