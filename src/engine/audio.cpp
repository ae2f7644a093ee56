// Audio clips, sources and the software mixer.
//
// [SECTION] WAV reading
// [SECTION] WAV sink
// [SECTION] AudioClip
// [SECTION] AudioSource
// [SECTION] AudioMixer
#include "hotstart/engine/audio.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "hotstart/engine/engine.h"
#include "hotstart/engine/log.h"

namespace hotstart {

namespace engine {

namespace {

// [SECTION] WAV reading

constexpr std::uint16_t FormatPcm = 1;
constexpr std::uint16_t FormatFloat = 3;
constexpr std::uint16_t FormatExtensible = 0xFFFE;

// Builds the value byte by byte, lowest first, so neither the byte order of the machine nor the
// alignment of p matters.
std::uint16_t ReadU16(const std::uint8_t* p) { return std::uint16_t(p[0] | (p[1] << 8)); }
std::uint32_t ReadU32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
}

// The part of a "fmt " chunk that decoding needs. For an extensible header, `format` ends up
// holding the sub-format.
struct WavFormat {
    std::uint16_t format = 0;
    int channels = 0;
    int sampleRate = 0;
    int bits = 0;
};

std::optional<WavFormat> ParseFormat(std::span<const std::uint8_t> chunk) {
    if (chunk.size() < 16) return std::nullopt;
    WavFormat f;
    f.format = ReadU16(&chunk[0]);
    f.channels = ReadU16(&chunk[2]);
    // A rate too large for int turns negative in this cast, and CheckFormat then refuses it.
    f.sampleRate = int(ReadU32(&chunk[4]));
    f.bits = ReadU16(&chunk[14]);
    // The extensible header names the real format in its sub-format GUID.
    if (f.format == FormatExtensible) {
        // The sub-format starts at byte 24 and only its first two bytes are read, hence the
        // minimum of 26.
        if (chunk.size() < 26) return std::nullopt;
        f.format = ReadU16(&chunk[24]);
    }
    return f;
}

// Scales integer samples to -1 up to just below 1. Relies on CheckFormat having passed, as any
// width other than 8, 16 or 24 is read as four bytes.
float DecodeSample(const std::uint8_t* p, const WavFormat& f) {
    switch (f.bits) {
        // 8-bit samples are unsigned with silence at 128: 0 gives -1, 128 gives 0 and 192 gives
        // 0.5.
        case 8: return (float(p[0]) - 128.0f) / 128.0f;
        case 16: return float(std::int16_t(ReadU16(p))) / 32768.0f;
        case 24: {
            std::int32_t v = std::int32_t(p[0] | (p[1] << 8) | (p[2] << 16));
            // Extends the sign of the 24-bit value: 0xFFFFFF is 16777215, and taking away 16777216
            // leaves -1.
            if (v & 0x800000) v -= 0x1000000;
            return float(v) / 8388608.0f;
        }
        default: {
            std::uint32_t raw = ReadU32(p);
            if (f.format == FormatFloat) {
                float v;
                std::memcpy(&v, &raw, sizeof v);
                // Float samples pass through unscaled and unclamped, so they may lie outside -1 to
                // 1.
                return v;
            }
            return float(double(std::int32_t(raw)) / 2147483648.0);
        }
    }
}

// Returns null for a usable format, otherwise the reason. FromWav divides by a frame size made
// from channels and bits, and these checks keep it from being zero.
const char* CheckFormat(const WavFormat& f) {
    if (f.channels <= 0) return "no channels";
    if (f.sampleRate <= 0) return "no sample rate";
    if (f.format == FormatPcm && (f.bits == 8 || f.bits == 16 || f.bits == 24 || f.bits == 32)) return nullptr;
    if (f.format == FormatFloat && f.bits == 32) return nullptr;
    return "unsupported sample format";
}

// [SECTION] WAV sink

void PutU16(std::uint8_t* p, std::uint16_t v) {
    p[0] = std::uint8_t(v);
    p[1] = std::uint8_t(v >> 8);
}
void PutU32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (8 * i));
}

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// Writes 16-bit PCM. The constructor puts down a header for zero frames, so the samples of the
// first Write land right after it.
class WavFileSink : public AudioSink {
public:
    WavFileSink(std::unique_ptr<std::FILE, FileCloser> file, int rate, int channels)
        : file_(std::move(file)), rate_(rate), channels_(channels) {
        WriteHeader();
    }
    ~WavFileSink() override { std::fflush(file_.get()); }

    int rate() const override { return rate_; }
    int channels() const override { return channels_; }

    void Write(const float* interleaved, int frames) override {
        const std::size_t count = std::size_t(frames) * std::size_t(channels_);
        buffer_.resize(count * 2);
        for (std::size_t i = 0; i < count; ++i) {
            // Without the clamp a loud mix would wrap around in 16 bits. The scale is the same on
            // both sides: 1 becomes 32767 and -1 becomes -32767.
            const float clamped = std::clamp(interleaved[i], -1.0f, 1.0f);
            PutU16(&buffer_[i * 2], std::uint16_t(std::int16_t(std::lrint(clamped * 32767.0f))));
        }
        std::fwrite(buffer_.data(), 1, buffer_.size(), file_.get());
        // Must be counted before WriteHeader, which derives the sizes from it.
        frames_ += std::uint64_t(frames);
        WriteHeader();
    }

private:
    // The sizes are rewritten after every block: a killed player still
    // leaves a file that readers accept.
    void WriteHeader() {
        // Two bytes per sample: 480 stereo frames make 1920 data bytes. The RIFF size below is
        // then 1956, the 44 header bytes less the first 8, plus the data.
        const std::uint32_t dataBytes = std::uint32_t(frames_ * std::uint64_t(channels_) * 2);
        std::uint8_t h[44];
        std::memcpy(h, "RIFF", 4);
        PutU32(h + 4, 36 + dataBytes);
        std::memcpy(h + 8, "WAVEfmt ", 8);
        PutU32(h + 16, 16);
        PutU16(h + 20, FormatPcm);
        PutU16(h + 22, std::uint16_t(channels_));
        PutU32(h + 24, std::uint32_t(rate_));
        PutU32(h + 28, std::uint32_t(rate_ * channels_ * 2));
        PutU16(h + 32, std::uint16_t(channels_ * 2));
        PutU16(h + 34, 16);
        std::memcpy(h + 36, "data", 4);
        PutU32(h + 40, dataBytes);
        std::fseek(file_.get(), 0, SEEK_SET);
        std::fwrite(h, 1, sizeof h, file_.get());
        // Back to the end, where the next Write appends its block.
        std::fseek(file_.get(), 0, SEEK_END);
    }

    std::unique_ptr<std::FILE, FileCloser> file_;
    int rate_;
    int channels_;
    std::uint64_t frames_ = 0;
    std::vector<std::uint8_t> buffer_;
};

// The single state behind all static AudioMixer calls. The source pointers are not owned: a source
// takes itself out when it is destroyed or deleted.
struct MixerState {
    std::vector<AudioSource*> sources;
    std::unique_ptr<AudioSink> sink;
    std::uint64_t framesWritten = 0;  // by the open sink
    std::vector<float> mix;
    double carry = 0;  // fractional output frames not rendered yet
    // The frame hook lives on the engine of the registered sources.
    Engine* hookEngine = nullptr;
    Engine::FrameHookId hookId = 0;
    // Goes up on every hook and unhook. A hook carries the number it was installed with, so only
    // the latest one still in force matches.
    std::uint64_t generation = 0;
};

MixerState& Mixer() {
    static MixerState state;
    return state;
}

void AdvanceFromHook(std::uint64_t generation, float dt) {
    // A hook left behind on an engine the mixer no longer serves stays inert.
    if (generation != Mixer().generation) return;
    AudioMixer::Advance(dt);
}

// Does nothing when a hook is in place or no engine runs. Every Register calls it, so sources
// created before the engine get their hook with the first one registered while it runs.
void HookCurrentEngine(MixerState& m) {
    if (m.hookEngine || !Engine::HasCurrent()) return;
    m.hookEngine = &Engine::Current();
    const std::uint64_t generation = ++m.generation;
    // Captures only an integer: the engine copies its hooks every frame, and
    // a small trivially copyable callable is copied without allocating.
    m.hookId = m.hookEngine->AddFrameHook([generation](float dt) { AdvanceFromHook(generation, dt); });
}

// engineReachable tells whether hookEngine may still be dereferenced. If not, the hook stays where
// it is and the new generation number alone silences it.
void Unhook(MixerState& m, bool engineReachable) {
    if (!m.hookEngine) return;
    if (engineReachable) m.hookEngine->RemoveFrameHook(m.hookId);
    ++m.generation;
    m.hookEngine = nullptr;
}

// A source deleted without being destroyed first (its engine may be gone, and
// another one may live at the same address): the hook is only made inert.
void ForgetSource(AudioSource* source) {
    auto& m = Mixer();
    std::erase(m.sources, source);
    if (m.sources.empty()) Unhook(m, false);
}

}  // namespace

// [SECTION] AudioClip

AudioClip::AudioClip(std::string name, int frequency, int channels, std::vector<float> data)
    : frequency_(frequency), channels_(channels), data_(std::move(data)) {
    set_name(std::move(name));
}

// Walks the chunks up to the first "data" chunk, then converts its samples to float. Any failure
// is logged and gives null.
std::shared_ptr<AudioClip> AudioClip::FromWav(std::span<const std::uint8_t> bytes, std::string name) {
    auto fail = [&](const char* why) -> std::shared_ptr<AudioClip> {
        Debug::LogError(fmt::format("AudioClip {}: not a readable WAV file ({})", name.empty() ? "(unnamed)" : name, why));
        return nullptr;
    };
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
        return fail("no RIFF/WAVE header");
    }
    std::optional<WavFormat> format;
    std::span<const std::uint8_t> data;
    bool haveData = false;
    std::size_t at = 12;
    // Room for the 8-byte chunk header is checked first, which also keeps the subtraction in the
    // size limit below from going under zero.
    while (at + 8 <= bytes.size() && !haveData) {
        const std::uint8_t* id = bytes.data() + at;
        // A truncated last chunk keeps what is there (a recording cut short).
        const std::size_t size = std::min<std::size_t>(ReadU32(id + 4), bytes.size() - at - 8);
        auto body = bytes.subspan(at + 8, size);
        if (std::memcmp(id, "fmt ", 4) == 0) format = ParseFormat(body);
        if (std::memcmp(id, "data", 4) == 0) {
            data = body;
            haveData = true;
        }
        // Chunks are padded to an even length: a 5-byte chunk at 12 is followed by the next one at
        // 12 + 8 + 5 + 1 = 26.
        at += 8 + size + (size & 1);
    }
    // The walk ends at the data, so a format chunk placed after it also ends up here.
    if (!format) return fail("no format chunk");
    if (!haveData) return fail("no data chunk");
    if (const char* why = CheckFormat(*format)) return fail(why);

    const std::size_t bytesPerSample = std::size_t(format->bits / 8);
    const std::size_t frameBytes = bytesPerSample * std::size_t(format->channels);
    // The division drops an incomplete last frame: 10 bytes of 16-bit stereo give 2 frames, and
    // the last 2 bytes are ignored.
    const std::size_t frames = data.size() / frameBytes;
    std::vector<float> samples(frames * std::size_t(format->channels));
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] = DecodeSample(data.data() + i * bytesPerSample, *format);
    }
    return std::make_shared<AudioClip>(std::move(name), format->sampleRate, format->channels, std::move(samples));
}

// [SECTION] AudioSource

AudioSource::AudioSource() {
    AudioMixer::Register(this);
    registered_ = true;
}

AudioSource::~AudioSource() {
    // DestroyNow clears the flag, so this path is only for a source deleted without it.
    if (registered_) ForgetSource(this);
}

void AudioSource::DestroyNow() {
    if (registered_) {
        AudioMixer::Unregister(this);
        registered_ = false;
    }
    Component::DestroyNow();
}

void AudioSource::set_clip(std::shared_ptr<AudioClip> clip) {
    // The position counts frames of the old clip and means nothing in the new one, so playback
    // stops and rewinds first.
    Stop();
    clip_ = std::move(clip);
}

void AudioSource::set_volume(float value) {
    // std::clamp would let NaN through, and it would then spread to every output sample the source
    // is mixed into.
    if (std::isnan(value)) return;
    volume_ = std::clamp(value, 0.0f, 1.0f);
}

// MixInto depends on this: with no samples its fmod would divide by zero and its frame index would
// have nothing to point at.
bool AudioSource::ClipUsable() const {
    return clip_ && clip_->IsAlive() && clip_->samples() > 0 && clip_->frequency() > 0;
}

// Starts from the beginning even when already playing. With an unusable clip the source ends up
// stopped, without an error.
void AudioSource::Play() {
    position_ = 0;
    state_ = ClipUsable() ? State::Playing : State::Stopped;
}

void AudioSource::Stop() {
    state_ = State::Stopped;
    position_ = 0;
}

float AudioSource::time() const {
    // position_ is in clip frames, fractions included: 22050 in a 44100 Hz clip is 0.5 seconds.
    return (clip_ && clip_->frequency() > 0) ? float(position_ / clip_->frequency()) : 0.0f;
}

// Adds the source to `out`, which the caller must have zeroed, and moves the position on. A null
// `out` only moves the position.
void AudioSource::MixInto(float* out, int frames, int channels, int rate) {
    if (state_ != State::Playing) return;
    // An inactive or disabled source keeps its state and position, so it goes on from the same
    // place once enabled again.
    if (!ClipUsable() || !isActiveAndEnabled()) {
        if (!ClipUsable()) Stop();  // the clip was unloaded under it
        return;
    }
    const AudioClip& clip = *clip_;
    const std::vector<float>& d = clip.data();
    const int total = clip.samples();
    const int clipChannels = clip.channels();
    // Clip frames per output frame: a 22050 Hz clip at 44100 Hz advances by 0.5, so each clip
    // frame spans two output frames.
    const double step = double(clip.frequency()) / double(rate);
    const float gain = mute_ ? 0.0f : volume_;

    // Muted or unheard sources still move on, so a later unmute is heard at the right place. The
    // wrap or stop at the end is left to the check after the loop.
    if (!out || gain == 0.0f) {
        position_ += step * frames;
    } else {
        for (int f = 0; f < frames; ++f) {
            if (position_ >= total) {
                if (!loop_) break;
                // fmod keeps the fraction, 100.5 in a clip of 100 becoming 0.5, and also copes
                // with a step longer than the whole clip.
                position_ = std::fmod(position_, double(total));
            }
            const int i0 = int(position_);
            // After the last frame a loop blends into frame 0, while a one-shot repeats the last
            // frame so that the index stays in range.
            const int i1 = (i0 + 1 < total) ? i0 + 1 : (loop_ ? 0 : i0);
            // Weight of the later frame in the linear blend: position 3.25 takes 0.75 of frame 3
            // and 0.25 of frame 4.
            const float frac = float(position_ - i0);
            auto at = [&](int channel) {
                return d[std::size_t(i0) * clipChannels + channel] * (1 - frac) +
                       d[std::size_t(i1) * clipChannels + channel] * frac;
            };
            float* o = out + std::size_t(f) * channels;
            if (channels == 1) {
                // Mono output gets the average of the clip's channels, so folding them down does
                // not raise the level.
                float sum = 0;
                for (int c = 0; c < clipChannels; ++c) sum += at(c);
                o[0] += gain * sum / float(clipChannels);
            } else {
                for (int c = 0; c < channels; ++c) {
                    // A mono clip goes to every output channel. Otherwise channels pair up by
                    // index: surplus clip channels are dropped and surplus output channels get
                    // nothing.
                    if (clipChannels == 1) o[c] += gain * at(0);
                    else if (c < clipChannels) o[c] += gain * at(c);
                }
            }
            position_ += step;
        }
    }
    if (position_ >= total) {
        if (loop_) position_ = std::fmod(position_, double(total));
        else Stop();
    }
}

// [SECTION] AudioMixer

bool AudioMixer::OpenWavSink(const std::string& path, int sampleRate, int channels) {
    auto& m = Mixer();
    // Closed before the file is opened, since the new path may be the one the old sink is writing.
    // A failure below therefore leaves no sink at all.
    m.sink.reset();
    if (sampleRate <= 0 || channels <= 0) {
        Debug::LogError(fmt::format("AudioMixer: bad WAV sink format {} Hz, {} channels", sampleRate, channels));
        return false;
    }
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "wb"));
    if (!file) {
        Debug::LogError(fmt::format("AudioMixer: cannot open the WAV sink {}: {}", path, std::strerror(errno)));
        return false;
    }
    OpenSink(std::make_unique<WavFileSink>(std::move(file), sampleRate, channels));
    return true;
}

void AudioMixer::OpenSink(std::unique_ptr<AudioSink> sink) {
    auto& m = Mixer();
    // The old sink goes first: a device sink gives its device back before
    // the next one opens it.
    m.sink.reset();
    m.sink = std::move(sink);
    m.framesWritten = 0;
    // The carry is in frames at the old sink's rate, so it is not handed on.
    m.carry = 0;
}

void AudioMixer::CloseSink() { OpenSink(nullptr); }

bool AudioMixer::hasSink() { return Mixer().sink != nullptr; }

std::uint64_t AudioMixer::framesWritten() {
    auto& m = Mixer();
    return m.sink ? m.framesWritten : 0;
}

void AudioMixer::Advance(float dt) {
    auto& m = Mixer();
    // Written this way round so that NaN is turned away along with zero and negative steps.
    if (!(dt > 0)) return;
    // Without a sink the default format stands in, so sources still advance and finish on time.
    const int rate = m.sink ? m.sink->rate() : DefaultSampleRate;
    const int channels = m.sink ? m.sink->channels() : DefaultChannels;
    const double wanted = m.carry + double(dt) * rate;
    const int frames = int(wanted);
    // Keeps the fraction so that rounding does not add up to drift. At 22050 Hz a dt of 0.125 asks
    // for 2756.25 frames: three calls render 2756, the fourth 2757, together exactly half a
    // second.
    m.carry = wanted - frames;
    if (frames <= 0) return;
    if (!m.sink) {
        for (AudioSource* source : m.sources) source->MixInto(nullptr, frames, channels, rate);
        return;
    }
    // assign() reuses the capacity: a steady frame rate mixes without allocating.
    m.mix.assign(std::size_t(frames) * std::size_t(channels), 0.0f);
    // Sources add up without a limit here, so the sum can exceed 1; the WAV sink clamps it when
    // writing.
    for (AudioSource* source : m.sources) source->MixInto(m.mix.data(), frames, channels, rate);
    m.sink->Write(m.mix.data(), frames);
    m.framesWritten += std::uint64_t(frames);
}

void AudioMixer::Register(AudioSource* source) {
    auto& m = Mixer();
    m.sources.push_back(source);
    HookCurrentEngine(m);
}

void AudioMixer::Unregister(AudioSource* source) {
    auto& m = Mixer();
    std::erase(m.sources, source);
    // The hook is shared by all sources and goes only with the last one.
    if (!m.sources.empty()) return;
    // The last source leaves while its engine still runs: the destruction of
    // its object, at the latest inside the engine's destructor.
    Unhook(m, Engine::HasCurrent() && &Engine::Current() == m.hookEngine);
}

std::size_t AudioMixer::sourceCount() { return Mixer().sources.size(); }

}  // namespace engine

}  // namespace hotstart
