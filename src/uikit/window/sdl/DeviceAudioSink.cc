// The audio device sink.
#include "uikit/window/sdl/DeviceAudioSink.h"

#include <fmt/format.h>

#include <algorithm>

#include "hotstart/engine/log.h"
#include "hotstart/uikit/window/WindowRenderer.h"

namespace hotstart {

namespace uikit {

// Plays the engine's mix on an SDL audio device by queueing blocks. The free function opens a sink
// and hands it to the mixer, or returns false without touching the mixer. Opening starts the audio
// subsystem before the device, and the constructor queues silence before it unpauses playback.
// From then on Write measures the queue, then either drops the block or clips and appends it.
bool OpenDeviceAudioSink() {
    auto sink = sdl::DeviceAudioSink::Open();
    if (!sink) return false;
    engine::AudioMixer::OpenSink(std::move(sink));
    return true;
}

}  // namespace uikit

namespace uikit::sdl {

namespace {
constexpr double kLeadSeconds = 0.05;
constexpr double kMaxQueuedSeconds = 0.25;
}  // namespace

std::unique_ptr<DeviceAudioSink> DeviceAudioSink::Open(int rate, int channels) {
    auto audio = std::make_unique<SdlSubsystem>(SDL_INIT_AUDIO);
    auto fail = [] {
        engine::Debug::LogWarning(
            fmt::format("window renderer: no audio device ({}); the game runs silent", SDL_GetError()));
        return nullptr;
    };
    if (!audio->started()) return fail();
    SDL_AudioSpec wanted{};
    wanted.freq = rate;
    wanted.format = AUDIO_F32SYS;
    wanted.channels = Uint8(channels);
    wanted.samples = 1024;
    // No callback: the device plays what Write queues. SDL converts to what
    // the hardware takes, so the mixer's format holds.
    SDL_AudioSpec obtained{};
    const SDL_AudioDeviceID device = SDL_OpenAudioDevice(nullptr, 0, &wanted, &obtained, 0);
    if (device == 0) return fail();
    return std::unique_ptr<DeviceAudioSink>(new DeviceAudioSink(std::move(audio), device, rate, channels));
}

DeviceAudioSink::DeviceAudioSink(std::unique_ptr<SdlSubsystem> audio, SDL_AudioDeviceID device, int rate, int channels)
    : audio_(std::move(audio)), device_(device), rate_(rate), channels_(channels) {
    // 48000 Hz and 2 channels give 2400 frames, or 4800 zero samples. Queued while the device is
    // still paused, they play first.
    clipped_.assign(std::size_t(double(rate_) * kLeadSeconds) * std::size_t(channels_), 0.0f);
    SDL_QueueAudio(device_, clipped_.data(), Uint32(clipped_.size() * sizeof(float)));
    SDL_PauseAudioDevice(device_, 0);
}

// The body runs before the members go, so the device closes while audio_ still holds the
// subsystem.
DeviceAudioSink::~DeviceAudioSink() { SDL_CloseAudioDevice(device_); }

void DeviceAudioSink::Write(const float* interleaved, int frames) {
    // 48000 Hz and 2 channels allow 96000 bytes. The test comes before queueing, so the last
    // accepted block can take the queue past the limit.
    const std::size_t limit = std::size_t(double(rate_) * kMaxQueuedSeconds) * std::size_t(channels_) * sizeof(float);
    if (frames <= 0 || queuedBytes() > limit) return;
    const std::size_t count = std::size_t(frames) * std::size_t(channels_);
    clipped_.resize(count);
    // NaN is the one value that differs from itself; std::clamp would let it through, so it
    // becomes silence.
    std::transform(interleaved, interleaved + count, clipped_.begin(),
                   [](float sample) { return sample == sample ? std::clamp(sample, -1.0f, 1.0f) : 0.0f; });
    SDL_QueueAudio(device_, clipped_.data(), Uint32(count * sizeof(float)));
}

std::size_t DeviceAudioSink::queuedBytes() const { return SDL_GetQueuedAudioSize(device_); }

}  // namespace uikit::sdl

}  // namespace hotstart
