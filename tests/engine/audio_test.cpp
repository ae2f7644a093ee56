/*
 * Tests the WAV decoder and the mixer with sounds made in code. A builder encodes float samples as
 * WAV bytes, and AudioClip::FromWav has to give the same values back. The playback tests put
 * sources on one scene object, move the engine on in fixed time steps and mostly read the result
 * from a WAV sink, decoded by the same FromWav, so a decoder fault shows up there too. The sink is
 * static state shared by the tests: it has to be open before the frames run and is closed before
 * the recording is read.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "hotstart/engine/audio.h"
#include "hotstart/engine/engine.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

using namespace hotstart;

using namespace engine;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Writes the lowest `size` bytes, least significant first; the cast drops the higher bits. 8000 is
// 0x1F40, so with 4 bytes it becomes 40 1F 00 00.
void Put(Bytes& out, std::uint32_t value, int size) {
    for (int i = 0; i < size; ++i) out.push_back(std::uint8_t(value >> (8 * i)));
}
// Copies exactly four characters, so a shorter tag needs its blank, as in "fmt ".
void Put(Bytes& out, const char* tag) { out.insert(out.end(), tag, tag + 4); }

// A WAV file of the given sample encoding; `format` 1 is PCM, 3 float,
// 0xFFFE the extensible header naming `subFormat`.
Bytes Wav(int format, int bits, int channels, int rate, const std::vector<float>& samples, int subFormat = 1) {
    Bytes data;
    for (float s : samples) {
        switch (bits) {
            // 8-bit WAV samples are unsigned with silence at 128, so 0.5 becomes 64 + 128 = 192.
            // The wider formats are signed.
            case 8: Put(data, std::uint32_t(std::lrint(s * 127.0f) + 128), 1); break;
            case 16: Put(data, std::uint32_t(std::int32_t(std::lrint(s * 32767.0f))), 2); break;
            case 24: Put(data, std::uint32_t(std::int32_t(std::lrint(s * 8388607.0f))), 3); break;
            default:
                // The extensible header has its own format number, so float data is recognised by
                // subFormat there. The bits are copied unchanged, which is why the float rows
                // below allow no tolerance.
                if (format == 3 || subFormat == 3) {
                    std::uint32_t raw;
                    std::memcpy(&raw, &s, 4);
                    Put(data, raw, 4);
                } else {
                    // Computed in double, because a float would round 2147483647 up to 2147483648
                    // and full scale would no longer fit an int32.
                    Put(data, std::uint32_t(std::int32_t(std::llrint(double(s) * 2147483647.0))), 4);
                }
        }
    }
    Bytes fmt;
    Put(fmt, std::uint32_t(format), 2);
    Put(fmt, std::uint32_t(channels), 2);
    Put(fmt, std::uint32_t(rate), 4);
    Put(fmt, std::uint32_t(rate * channels * bits / 8), 4);
    Put(fmt, std::uint32_t(channels * bits / 8), 2);
    Put(fmt, std::uint32_t(bits), 2);
    // The extension's 22 bytes are 2 for the valid bits, 4 for the channel mask and 16 for the
    // sub-format. Only the first two bytes of the sub-format are set, so the reader has to go by
    // them.
    if (format == 0xFFFE) {
        Put(fmt, 22, 2);
        Put(fmt, std::uint32_t(bits), 2);
        Put(fmt, 0, 4);
        Put(fmt, std::uint32_t(subFormat), 2);
        for (int i = 0; i < 14; ++i) fmt.push_back(0);
    }
    Bytes out;
    Put(out, "RIFF");
    // Adds "WAVE", the format and data chunks with 8 header bytes each, and the extra chunk with
    // its header, one byte and padding. Four 16-bit samples with a plain header give 4 + 24 + 16 +
    // 10 = 54.
    Put(out, std::uint32_t(4 + 8 + fmt.size() + 8 + data.size() + 8 + 2), 4);
    Put(out, "WAVE");
    // A chunk of no interest, odd-sized, before the format: readers skip it.
    Put(out, "LIST");
    // The length says 1, but chunks start at even offsets, so a padding byte follows that is not
    // counted. A reader that skips just the stated length misses "fmt ".
    Put(out, 1, 4);
    out.push_back('x');
    out.push_back(0);
    Put(out, "fmt ");
    Put(out, std::uint32_t(fmt.size()), 4);
    out.insert(out.end(), fmt.begin(), fmt.end());
    Put(out, "data");
    Put(out, std::uint32_t(data.size()), 4);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// A file that cannot be opened gives no bytes, which FromWav then refuses.
Bytes ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// With one level throughout, the expected mix does not depend on the position in the clip. The
// length is in frames times channels: 0.25 s at 44100 Hz mono is 11025 values.
std::shared_ptr<AudioClip> Constant(float level, float seconds, int rate = 44100, int channels = 1) {
    std::vector<float> samples(std::size_t(seconds * rate) * std::size_t(channels), level);
    return std::make_shared<AudioClip>("constant", rate, channels, std::move(samples));
}

}  // namespace

TEST(AudioClip, DecodesEverySupportedEncoding) {
    // Read as two channels, these four values are two frames.
    const std::vector<float> samples = {0.0f, 0.5f, -0.5f, 0.25f};
    struct Case {
        const char* name;
        int format, bits, subFormat;
        float tolerance;
    } cases[] = {
        {"pcm8", 1, 8, 1, 1.0f / 64},    {"pcm16", 1, 16, 1, 1e-4f},   {"pcm24", 1, 24, 1, 1e-6f},
        {"pcm32", 1, 32, 1, 1e-6f},      {"float32", 3, 32, 3, 0.0f},  {"extensible16", 0xFFFE, 16, 1, 1e-4f},
        {"extensible-float", 0xFFFE, 32, 3, 0.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto clip = AudioClip::FromWav(Wav(c.format, c.bits, 2, 22050, samples, c.subFormat), c.name);
        ASSERT_TRUE(clip);
        EXPECT_EQ(clip->name(), c.name);
        EXPECT_EQ(clip->frequency(), 22050);
        EXPECT_EQ(clip->channels(), 2);
        EXPECT_EQ(clip->samples(), 2);
        ASSERT_EQ(clip->data().size(), samples.size());
        for (std::size_t i = 0; i < samples.size(); ++i) EXPECT_NEAR(clip->data()[i], samples[i], c.tolerance);
    }
}

TEST(AudioClip, RefusesUnreadableFilesWithOneLine) {
    Bytes good = Wav(1, 16, 1, 8000, {0.1f, 0.2f});
    // The data chunk is 8 header bytes and 4 bytes of samples, so taking 12 away removes it
    // completely.
    Bytes noData(good.begin(), good.end() - 12);  // cut inside the data chunk header
    Bytes notRiff = good;
    notRiff[0] = 'X';
    struct Case {
        const char* name;
        Bytes bytes;
        const char* why;
    } cases[] = {
        {"empty", {}, "no RIFF/WAVE header"},
        {"not-riff", notRiff, "no RIFF/WAVE header"},
        {"no-data", noData, "no data chunk"},
        {"adpcm", Wav(2, 4, 1, 8000, {}), "unsupported sample format"},
        {"no-channels", Wav(1, 16, 0, 8000, {}), "no channels"},
        {"float64", Wav(3, 64, 1, 8000, {}), "unsupported sample format"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each row, so the count of 1 covers this file alone.
        LogCapture log;
        EXPECT_EQ(AudioClip::FromWav(c.bytes, c.name), nullptr);
        EXPECT_EQ(log.Count(LogType::Error, c.why), 1);
    }
}

TEST(AudioClip, TruncatedDataKeepsTheWholeFrames) {
    Bytes bytes = Wav(1, 16, 2, 8000, {0.5f, 0.5f, 0.25f, 0.25f});
    // The header still promises 8 bytes but 7 are left. A stereo frame takes 4, so one is whole
    // and the other 3 bytes are dropped.
    bytes.pop_back();  // half a sample of the last frame is gone
    auto clip = AudioClip::FromWav(bytes);
    ASSERT_TRUE(clip);
    EXPECT_EQ(clip->samples(), 1);
}

struct AudioTest : ::testing::Test {
    // Runs before the members are destroyed, so the sink is closed while the engine and the folder
    // still exist, even if a failed ASSERT ended the test early.
    ~AudioTest() override { AudioMixer::CloseSink(); }
    Engine engine;
    TempDir dir;
    // Declared after the engine on purpose: members are built in this order, so the object is
    // created when an engine exists.
    SceneObject* object = SceneObject::Create("speaker");

    // Each call adds one more source to the same object and does not start it. The clip may be
    // null.
    AudioSource* Source(std::shared_ptr<AudioClip> clip, float volume = 1, bool mute = false, bool loop = false) {
        auto* source = object->AddComponent<AudioSource>();
        source->set_clip(std::move(clip));
        source->set_volume(volume);
        source->set_mute(mute);
        source->set_loop(loop);
        return source;
    }
    void Frames(int n, float dt = 0.1f) {
        for (int i = 0; i < n; ++i) engine.Tick(dt);
    }
    // The sink's file as a clip (closes the sink).
    std::shared_ptr<AudioClip> Recorded() {
        // Closing comes first, so the file is complete when it is read.
        AudioMixer::CloseSink();
        return AudioClip::FromWav(ReadFile(dir.path() / "mix.wav"), "mix");
    }
};

TEST_F(AudioTest, PlayedClipReachesTheMixAtItsVolume) {
    struct Case {
        const char* name;
        float volume;
        bool mute;
        bool play;
        float expected;
    } cases[] = {
        {"full", 1.0f, false, true, 0.5f},
        {"volume 0.4", 0.4f, false, true, 0.2f},
        {"muted", 0.4f, true, true, 0.0f},
        {"not played", 1.0f, false, false, 0.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(AudioMixer::OpenWavSink((dir.path() / "mix.wav").string()));
        auto* source = Source(Constant(0.5f, 1.0f), c.volume, c.mute);
        if (c.play) source->Play();
        Frames(5);
        auto mix = Recorded();
        ASSERT_TRUE(mix);
        EXPECT_EQ(mix->channels(), 2);
        EXPECT_EQ(mix->frequency(), 44100);
        // 5 frames of 0.1 s at 44100 Hz. The sink gets this length in the silent cases too.
        ASSERT_EQ(mix->samples(), 22050);
        // The start values are the wrong way round so that the first sample replaces both. If both
        // ends are near the expected level, so is everything between them.
        float low = 1, high = -1;
        for (float s : mix->data()) {
            low = std::min(low, s);
            high = std::max(high, s);
        }
        EXPECT_NEAR(low, c.expected, 1e-3f);
        EXPECT_NEAR(high, c.expected, 1e-3f);
        // The sources share one object, so this one would otherwise still be mixed into the next
        // case.
        Object::DestroyImmediate(source);
    }
}

TEST_F(AudioTest, SourcesAddUpAndTheSumIsClipped) {
    // At 8000 Hz mono one frame of 0.1 s is 800 samples: 799 is the last of the first frame and
    // 800 the first of the second.
    ASSERT_TRUE(AudioMixer::OpenWavSink((dir.path() / "mix.wav").string(), 8000, 1));
    Source(Constant(0.5f, 1.0f, 8000))->Play();
    auto* second = Source(Constant(0.3f, 1.0f, 8000));
    second->Play();
    Frames(1);
    second->set_volume(1);
    second->set_clip(Constant(0.9f, 1.0f, 8000));
    // Setting a clip stops the source, so it has to be started again.
    second->Play();
    Frames(1);
    auto mix = Recorded();
    ASSERT_TRUE(mix);
    ASSERT_EQ(mix->samples(), 1600);
    EXPECT_NEAR(mix->data()[0], 0.8f, 1e-3f);
    EXPECT_NEAR(mix->data()[799], 0.8f, 1e-3f);
    EXPECT_NEAR(mix->data()[800], 1.0f, 1e-3f) << "0.5 + 0.9 is clipped to full scale";
}

TEST_F(AudioTest, OneShotStopsAfterItsLengthAndLoopsGoOn) {
    auto* once = Source(Constant(0.5f, 0.25f));
    auto* looping = Source(Constant(0.5f, 0.25f), 1, false, true);
    once->Play();
    looping->Play();
    Frames(2);
    EXPECT_TRUE(once->isPlaying());
    EXPECT_NEAR(once->time(), 0.2f, 1e-3f);
    // The third frame moves the position to 0.3 s, past the clip's 0.25 s.
    Frames(1);
    EXPECT_FALSE(once->isPlaying()) << "no sink: positions still advance";
    Frames(10);
    EXPECT_TRUE(looping->isPlaying());
    // 13 frames make 1.3 s, which is five rounds of 0.25 s and 0.05 s of the sixth.
    EXPECT_NEAR(looping->time(), std::fmod(1.3f, 0.25f), 1e-3f);
}

TEST_F(AudioTest, ClipEndIsSilentInTheMix) {
    ASSERT_TRUE(AudioMixer::OpenWavSink((dir.path() / "mix.wav").string(), 8000, 2));
    Source(Constant(0.5f, 0.15f, 8000))->Play();
    Frames(3);
    auto mix = Recorded();
    ASSERT_TRUE(mix);
    ASSERT_EQ(mix->samples(), 2400);
    int loud = 0;
    for (float s : mix->data()) loud += s > 0.25f;
    // The clip ends in the middle of the second frame: 0.15 s at 8000 Hz is 1200 frames with two
    // values each, and the other half of the recording is silent.
    EXPECT_EQ(loud, 1200 * 2);
}

TEST_F(AudioTest, ClipOfAnotherRateKeepsItsDuration) {
    ASSERT_TRUE(AudioMixer::OpenWavSink((dir.path() / "mix.wav").string(), 44100, 2));
    Source(Constant(0.5f, 0.5f, 22050, 2))->Play();
    Frames(10);
    auto mix = Recorded();
    ASSERT_TRUE(mix);
    int loudFrames = 0;
    // Looks at the first channel only, so the result is in frames.
    for (int f = 0; f < mix->samples(); ++f) loudFrames += mix->data()[std::size_t(f) * 2] > 0.25f;
    // 11025 frames at 22050 Hz last 0.5 s, which is 22050 frames at the sink's rate. Copied one to
    // one they would give half as many.
    EXPECT_NEAR(loudFrames, 22050, 2);
}

TEST_F(AudioTest, SinkFileIsReadableWhileOpen) {
    ASSERT_TRUE(AudioMixer::OpenWavSink((dir.path() / "mix.wav").string(), 8000, 1));
    Source(Constant(0.5f, 1.0f, 8000))->Play();
    Frames(3);
    EXPECT_EQ(AudioMixer::framesWritten(), 2400u);
    // Read without closing the sink, so the frames must have reached the file already and not wait
    // in a buffer.
    auto partial = AudioClip::FromWav(ReadFile(dir.path() / "mix.wav"));
    ASSERT_TRUE(partial);
    EXPECT_EQ(partial->samples(), 2400);
}

TEST_F(AudioTest, SourceStateRules) {
    auto* source = Source(nullptr);
    source->Play();
    EXPECT_FALSE(source->isPlaying()) << "no clip: nothing to play";
    source->set_clip(Constant(0.5f, 1.0f));
    source->Play();
    EXPECT_TRUE(source->isPlaying());
    source->set_clip(Constant(0.1f, 1.0f));
    EXPECT_FALSE(source->isPlaying()) << "a new clip stops the source";
    source->set_volume(1.5f);
    EXPECT_EQ(source->volume(), 1.0f);
    source->set_volume(-1);
    EXPECT_EQ(source->volume(), 0.0f);
    source->set_volume(NAN);
    // NaN is not stored: it would compare unequal even to itself, and the volume reads 0.
    EXPECT_EQ(source->volume(), 0.0f);
}

TEST_F(AudioTest, UnloadedClipStopsItsSource) {
    auto clip = Constant(0.5f, 1.0f);
    auto* source = Source(clip);
    source->Play();
    // The test and the source still hold the clip's memory, so the source has to notice the
    // destruction itself, here by the next frame.
    Object::DestroyImmediate(clip.get());
    Frames(1);
    EXPECT_FALSE(source->isPlaying());
}

TEST_F(AudioTest, BadSinkPathIsRefusedWithALine) {
    LogCapture log;
    // The folder "missing" is never created, so the file cannot be opened, and no half-open sink
    // may remain.
    EXPECT_FALSE(AudioMixer::OpenWavSink((dir.path() / "missing" / "mix.wav").string()));
    EXPECT_FALSE(AudioMixer::hasSink());
    EXPECT_EQ(log.Count(LogType::Error, "cannot open the WAV sink"), 1);
}

TEST(AudioMixer, FollowsTheEngineOfItsSources) {
    // Engines built one after another often share an address: the mixer
    // must hook each one anew.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // Built inside the loop, so each round destroys its engine before the next one starts.
        Engine engine;
        auto* source = SceneObject::Create("speaker")->AddComponent<AudioSource>();
        EXPECT_EQ(AudioMixer::sourceCount(), 1u);
        source->set_clip(Constant(0.5f, 1.0f));
        source->Play();
        for (int i = 0; i < 2; ++i) engine.Tick(0.1f);
        EXPECT_TRUE(source->isPlaying());
        // Two frames of 0.1 s. A mixer hooked twice would reach 0.4, and one still tied to the
        // previous engine would stay at 0.
        EXPECT_NEAR(source->time(), 0.2f, 1e-3f) << "advanced once per frame, by this engine";
    }
    // The engines took their objects with them, so no source stays registered.
    EXPECT_EQ(AudioMixer::sourceCount(), 0u);
}
