#pragma once
// Audio: PCM clips, sources on scene objects, and a software mixer.
//
//   auto clip = engine::AudioClip::FromWav(bytes, "hit");   // null on bad data (one log line)
//   auto* source = go->AddComponent<engine::AudioSource>();
//   source->set_clip(clip);
//   source->set_volume(0.5f);
//   source->Play();
//   engine::AudioMixer::OpenWavSink("out.wav");              // optional: record the mix
//
// States of a source:
//   stopped   no clip, or Stop(), or a one-shot clip played to its end
//   playing   Play() with a clip; isPlaying() is true from the call on
// The mixer runs as a frame hook (step 4 of the frame): each frame it renders
// the frame's real (unscaled) time of every playing, enabled source on an
// active object into the sink, and advances the sources' positions even when
// there is no sink, so a one-shot clip stops after its length either way. A
// muted source keeps its position moving and is silent. A clip played during
// a frame starts at the beginning of that frame's block.
//
// Sinks: none (the default), a WAV file of 16-bit PCM whose header is kept
// current after every block, so a player that is killed leaves a readable file,
// or any AudioSink (the window build's audio device).

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "hotstart/engine/object.h"
#include "hotstart/export.h"

namespace hotstart {

namespace engine {

// Decoded PCM: interleaved float samples in [-1, 1].
class HOTSTART_API AudioClip : public Object {
public:
    AudioClip(std::string name, int frequency, int channels, std::vector<float> data);

    // Reads a RIFF/WAVE file: PCM of 8, 16, 24 or 32 bits, or 32-bit float.
    // Anything else gives null and one error line.
    static std::shared_ptr<AudioClip> FromWav(std::span<const std::uint8_t> bytes, std::string name = {});

    int frequency() const { return frequency_; }
    int channels() const { return channels_; }
    // Sample frames (one sample per channel each).
    int samples() const { return channels_ > 0 ? int(data_.size() / std::size_t(channels_)) : 0; }
    float length() const { return frequency_ > 0 ? float(samples()) / float(frequency_) : 0.0f; }
    const std::vector<float>& data() const { return data_; }

private:
    int frequency_;
    int channels_;
    std::vector<float> data_;
};

class HOTSTART_API AudioSource : public Component {
public:
    AudioSource();
    ~AudioSource() override;

    const std::shared_ptr<AudioClip>& clip() const { return clip_; }
    // A new clip stops the source.
    void set_clip(std::shared_ptr<AudioClip> clip);
    bool loop() const { return loop_; }
    void set_loop(bool value) { loop_ = value; }
    bool mute() const { return mute_; }
    void set_mute(bool value) { mute_ = value; }
    float volume() const { return volume_; }
    // Clamped to [0, 1]; a NaN is ignored.
    void set_volume(float value);

    // From the start of the clip; without a clip the source stays stopped.
    void Play();
    void Stop();
    bool isPlaying() const { return state_ == State::Playing; }
    // Playback position in seconds of the clip.
    float time() const;

    // Mixer side: adds `frames` frames at `rate` into `out` (interleaved,
    // `channels` wide) and advances; with `out` null it only advances.
    void MixInto(float* out, int frames, int channels, int rate);

protected:
    void DestroyNow() override;

private:
    enum class State { Stopped, Playing };
    bool ClipUsable() const;

    std::shared_ptr<AudioClip> clip_;
    bool loop_ = false;
    bool mute_ = false;
    float volume_ = 1.0f;
    State state_ = State::Stopped;
    double position_ = 0;  // in clip frames
    bool registered_ = false;
};

// Where the mix goes, one block per frame, on the main thread.
class HOTSTART_API AudioSink {
public:
    virtual ~AudioSink() = default;
    virtual int rate() const = 0;
    virtual int channels() const = 0;
    // `frames` frames of `channels()` interleaved samples; a sample may lie
    // outside [-1, 1] when sources add up, and the sink clips it.
    virtual void Write(const float* interleaved, int frames) = 0;
};

class HOTSTART_API AudioMixer {
public:
    static constexpr int DefaultSampleRate = 44100;
    static constexpr int DefaultChannels = 2;

    // Records the mix to a 16-bit PCM WAV file, replacing any open sink.
    // False, with an error line, when the file cannot be created.
    static bool OpenWavSink(const std::string& path, int sampleRate = DefaultSampleRate,
                            int channels = DefaultChannels);
    // Sends the mix to `sink`, replacing any open one; null closes.
    static void OpenSink(std::unique_ptr<AudioSink> sink);
    // Closes the sink: a WAV file is completed (also done at process exit).
    static void CloseSink();
    static bool hasSink();
    // Frames written to the sink since it was opened.
    static std::uint64_t framesWritten();

    // One block of dt real seconds; the frame hook calls it.
    static void Advance(float dt);

    // Sources join on creation and leave on destruction.
    static void Register(AudioSource* source);
    static void Unregister(AudioSource* source);
    static std::size_t sourceCount();
};

}  // namespace engine

}  // namespace hotstart
