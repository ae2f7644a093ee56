#pragma once
// The engine's audio mix on the audio device, through SDL's audio queue.
//
//   engine::AudioMixer::OpenSink(uikit::sdl::DeviceAudioSink::Open());   // null: no device
//
// The mixer writes one block per frame on the main thread; the block is
// clipped to [-1, 1] and queued, and SDL's audio thread plays the queue. No
// callback runs on that thread. The queue starts with a little silence, to
// ride over uneven frames, and is kept short: a block that arrives while
// more than a quarter second waits is dropped, so a run faster than real
// time (a manual clock) never builds up a delay.

#include <SDL.h>

#include <memory>
#include <vector>

#include "hotstart/engine/audio.h"
#include "uikit/window/sdl/sdl_handles_internal.h"

namespace hotstart {

namespace uikit::sdl {

class DeviceAudioSink : public engine::AudioSink {
public:
    // Null (with a warning line naming SDL's reason) when no device opens.
    static std::unique_ptr<DeviceAudioSink> Open(int rate = engine::AudioMixer::DefaultSampleRate,
                                                 int channels = engine::AudioMixer::DefaultChannels);
    ~DeviceAudioSink() override;

    int rate() const override { return rate_; }
    int channels() const override { return channels_; }
    void Write(const float* interleaved, int frames) override;

    // Bytes waiting to be played.
    std::size_t queuedBytes() const;

private:
    DeviceAudioSink(std::unique_ptr<SdlSubsystem> audio, SDL_AudioDeviceID device, int rate, int channels);

    std::unique_ptr<SdlSubsystem> audio_;
    SDL_AudioDeviceID device_;
    int rate_;
    int channels_;
    std::vector<float> clipped_;
};

}  // namespace uikit::sdl

}  // namespace hotstart
