#pragma once
// What the main thread's wait between frames wakes for: a web request that
// ended (web_request_completion.cpp) or a job a thread finished
// (Engine::Wake). Any thread; never destroyed, since threads may signal
// while exit runs.
#include <chrono>
#include <cstdint>

namespace hotstart::engine::detail {

void SignalMainWake();
std::uint64_t MainWakeCount();
// Sleeps until MainWakeCount() passes `seen` or the time-out ends; true
// when it passed.
bool WaitForMainWake(std::uint64_t seen, std::chrono::steady_clock::duration timeout);

}  // namespace hotstart::engine::detail
