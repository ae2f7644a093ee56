/*
 * Tests the sound manager with small WAV files, from the stored settings through to the samples
 * that reach the mixer. ClipShelf stands between the two as the clip provider: it notes each
 * requested path, completes at once or when the test says so, and then builds the clip from disk.
 * The fixture gives each test its own data folder and an engine that can be torn down and rebuilt,
 * which is how a restart is played out. Source 0 carries the music and sources 1 to 8 take the
 * effects in turn.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "hotstart/engine/application.h"
#include "hotstart/engine/audio.h"
#include "hotstart/engine/engine.h"
#include "hotstart/engine/preferences.h"
#include "hotstart/services/SoundMgr.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

using namespace hotstart;

using namespace engine;

namespace {

// A file that cannot be opened gives an empty vector, which the clip shelf turns into a missing
// clip.
std::vector<std::uint8_t> ReadBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// A mono 16-bit WAV file holding one level throughout.
void WriteWav(const std::filesystem::path& path, float level, float seconds = 1.0f, int rate = 8000) {
    std::filesystem::create_directories(path.parent_path());
    const std::uint32_t frames = std::uint32_t(seconds * rate);
    std::string out;
    auto put = [&](std::uint32_t v, int size) {
        // Writes the low byte first, as WAV requires, whatever the byte order of the machine.
        for (int i = 0; i < size; ++i) out.push_back(char(v >> (8 * i)));
    };
    out += "RIFF";
    // The RIFF size covers all that follows this field: 36 bytes of headers plus two bytes a
    // frame. One second at 8000 Hz gives 36 + 16000 = 16036.
    put(36 + frames * 2, 4);
    out += "WAVEfmt ";
    // In order: chunk length 16, PCM format 1, one channel, sample rate, bytes per second, two
    // bytes per frame and 16 bits per sample.
    put(16, 4), put(1, 2), put(1, 2), put(std::uint32_t(rate), 4), put(std::uint32_t(rate * 2), 4), put(2, 2), put(16, 2);
    out += "data";
    put(frames * 2, 4);
    // Goes through a signed integer so that a negative level would keep its two's complement low
    // 16 bits. A level of 0.8 becomes 26214.
    const auto sample = std::uint32_t(std::int32_t(std::lrint(level * 32767.0f)));
    for (std::uint32_t i = 0; i < frames; ++i) put(sample, 2);
    // The temporary stream closes at the end of the statement, so the file is complete when the
    // function returns.
    std::ofstream(path, std::ios::binary) << out;
}

// Clips from WAV files under a folder, found by their asset path. With
// `deferred`, completions wait until the test releases them, as when a
// bundle still has to be loaded.
struct ClipShelf {
    std::filesystem::path root;
    bool deferred = false;
    std::vector<std::function<void()>> waiting;
    std::vector<std::string> asked;

    // The returned functions point back to this shelf, so it has to outlive every use of the
    // provider.
    SoundClipProvider Provider() {
        SoundClipProvider provider;
        provider.LoadAssetPackageAsync = [this](const std::string& path, std::function<void()> done) {
            asked.push_back(path);
            if (deferred) waiting.push_back(std::move(done));
            else done();
        };
        provider.GetAssetCache = [this](const std::string& path) -> std::shared_ptr<AudioClip> {
            auto bytes = ReadBytes(root / path);
            // The asset path becomes the clip's name, which lets the tests tell which clip a
            // source is holding.
            return bytes.empty() ? nullptr : AudioClip::FromWav(bytes, path);
        };
        return provider;
    }
};

// The data folder is declared before the shelf, whose root is taken from it. The engine is
// optional so that a test can destroy and rebuild it in mid-run.
struct SoundMgrTest : ::testing::Test {
    TempDir data;
    ClipShelf shelf{data.path()};
    std::optional<Engine> engine;
    SoundMgr* sound = nullptr;

    void SetUp() override {
        // The path is set and old preferences are closed before the manager is made, since it
        // takes up its stored settings at that point. A folder of its own gives each test an empty
        // store.
        Application::set_persistentDataPath((data.path() / "persistent").string());
        Preferences::Close();
        SoundMgr::SetClipProvider(shelf.Provider());
        Start();
    }
    void TearDown() override {
        AudioMixer::CloseSink();
        engine.reset();
        Preferences::Close();
        // Removes the provider while the shelf it points to still exists.
        SoundMgr::SetClipProvider({});
        Application::Reset();
    }
    void Start() {
        engine.emplace();
        sound = SceneObject::Create("launcher")->AddComponent<SoundMgr>();
    }
    // A new process: the preferences are closed and read again.
    void Restart() {
        // The engine goes first, and closing the preferences makes the new manager depend on what
        // was really stored, not on values held in memory.
        engine.reset();
        Preferences::Close();
        Start();
    }
    AudioSource* Music() const { return Sources().at(0); }
    // Shifted by one because the music source comes first: effect 0 is component 1 and effect 7 is
    // component 8.
    AudioSource* Effect(int i) const { return Sources().at(std::size_t(i) + 1); }
    std::vector<AudioSource*> Sources() const { return sound->sceneObject()->GetComponents<AudioSource>(); }
    std::string ClipName(AudioSource* source) const { return source->clip() ? source->clip()->name() : "none"; }
    void Clip(const std::string& name, float level = 0.5f) {
        // The manager puts this folder before the bare name it is asked to play.
        WriteWav(data.path() / "sounds/AudioClip" / name, level);
    }
};

}  // namespace

TEST_F(SoundMgrTest, FreshInstallPlaysEverythingAtFullVolume) {
    EXPECT_FALSE(sound->musicMuted());
    EXPECT_FALSE(sound->soundMuted());
    EXPECT_EQ(sound->musicVolume(), 1.0f);
    EXPECT_EQ(sound->soundVolume(), 1.0f);
    auto sources = Sources();
    ASSERT_EQ(sources.size(), 9u) << "one music source and eight effect sources";
    for (auto* source : sources) {
        EXPECT_FALSE(source->mute());
        EXPECT_EQ(source->volume(), 1.0f);
        EXPECT_FALSE(source->isPlaying());
    }
    // Reading a default does not store it, so a fresh install leaves no keys behind.
    for (const char* key : {"music_muted", "sound_muted", "music_volume", "sound_volume"}) {
        EXPECT_FALSE(Preferences::HasKey(key)) << key;
    }
}

TEST_F(SoundMgrTest, ChoicesSurviveARestart) {
    sound->set_music_volume(0.3f);
    sound->set_sound_volume(0.6f);
    sound->set_sound_mute(true);
    Restart();
    EXPECT_FLOAT_EQ(sound->musicVolume(), 0.3f);
    EXPECT_FLOAT_EQ(sound->soundVolume(), 0.6f);
    EXPECT_TRUE(sound->soundMuted());
    EXPECT_FALSE(sound->musicMuted());
    Clip("town.wav");
    // Playing after the restart checks that the stored volume reaches the source and is not merely
    // reported by the manager.
    sound->play_music("town.wav");
    EXPECT_TRUE(Music()->isPlaying());
    EXPECT_FLOAT_EQ(Music()->volume(), 0.3f);
    EXPECT_FALSE(Music()->mute());
    for (int i = 0; i < 8; ++i) {
        EXPECT_TRUE(Effect(i)->mute());
        EXPECT_FLOAT_EQ(Effect(i)->volume(), 0.6f);
    }
}

TEST_F(SoundMgrTest, StoredVolumeOutOfRangeReadsAsTheDefault) {
    // Written straight to the store, because the setter would ignore a volume of 4.
    Preferences::SetFloat("music_volume", 4.0f);
    Preferences::SetFloat("sound_volume", 0.25f);
    Restart();
    EXPECT_EQ(sound->musicVolume(), 1.0f);
    EXPECT_EQ(sound->soundVolume(), 0.25f);
}

TEST_F(SoundMgrTest, OutOfRangeVolumesAreIgnored) {
    // NaN is listed because it compares false with everything: a check written as below 0 or above
    // 1 would let it through.
    for (float value : {1.5f, -0.1f, NAN}) {
        SCOPED_TRACE(value);
        sound->set_music_volume(value);
        sound->set_sound_volume(value);
        EXPECT_EQ(sound->musicVolume(), 1.0f);
        EXPECT_EQ(sound->soundVolume(), 1.0f);
        EXPECT_EQ(Music()->volume(), 1.0f);
        EXPECT_EQ(Effect(7)->volume(), 1.0f);
        EXPECT_FALSE(Preferences::HasKey("music_volume"));
        EXPECT_FALSE(Preferences::HasKey("sound_volume"));
    }
    sound->set_sound_volume(0.0f);
    EXPECT_EQ(Effect(7)->volume(), 0.0f) << "the range includes its ends";
}

TEST_F(SoundMgrTest, MuteWritesOnlyOnAChange) {
    struct Case {
        const char* key;
        std::function<void(bool)> set;
        std::function<bool()> sourceMuted;
    } cases[] = {
        {"music_muted", [&](bool m) { sound->set_music_mute(m); }, [&] { return Music()->mute(); }},
        {"sound_muted", [&](bool m) { sound->set_sound_mute(m); }, [&] { return Effect(0)->mute() && Effect(7)->mute(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        c.set(true);
        EXPECT_EQ(Preferences::GetInt(c.key, -1), 1);
        EXPECT_TRUE(c.sourceMuted());
        // The setter writes 0 or 1, so a 7 that survives the repeated call proves that nothing was
        // written.
        Preferences::SetInt(c.key, 7);  // marks the stored value
        c.set(true);
        EXPECT_EQ(Preferences::GetInt(c.key, -1), 7) << "the second call writes nothing";
        c.set(false);
        EXPECT_EQ(Preferences::GetInt(c.key, -1), 0);
        EXPECT_FALSE(c.sourceMuted());
    }
}

TEST_F(SoundMgrTest, NineEffectsRotateOverTheEightSources) {
    std::vector<int> ids;
    for (int i = 0; i < 9; ++i) {
        Clip("e" + std::to_string(i) + ".wav");
        ids.push_back(sound->play_sound("e" + std::to_string(i) + ".wav"));
    }
    // The result is the index of the source that was used; after 7 it wraps round to 0.
    EXPECT_EQ(ids, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 0}));
    EXPECT_EQ(ClipName(Effect(0)), "sounds/AudioClip/e8.wav") << "the ninth cuts off the first";
    for (int i = 1; i < 8; ++i) {
        EXPECT_EQ(ClipName(Effect(i)), "sounds/AudioClip/e" + std::to_string(i) + ".wav");
        EXPECT_TRUE(Effect(i)->isPlaying());
    }
    EXPECT_FALSE(Music()->isPlaying());
}

TEST_F(SoundMgrTest, EffectsRequestedBeforeTheirClipsAreReadyTakeSourcesInCompletionOrder) {
    Clip("a.wav");
    Clip("b.wav");
    shelf.deferred = true;
    // Both requests report 0 because a source is taken when the clip is ready, not when it is
    // asked for.
    EXPECT_EQ(sound->play_sound("a.wav"), 0);
    EXPECT_EQ(sound->play_sound("b.wav"), 0);
    ASSERT_EQ(shelf.waiting.size(), 2u);
    // Completed in reverse, so b takes source 0 and a takes source 1. The empty name afterwards
    // reads the next index, 2, without using it.
    shelf.waiting[1]();
    shelf.waiting[0]();
    EXPECT_EQ(ClipName(Effect(0)), "sounds/AudioClip/b.wav");
    EXPECT_EQ(ClipName(Effect(1)), "sounds/AudioClip/a.wav");
    EXPECT_EQ(sound->play_sound(""), 2);
}

TEST_F(SoundMgrTest, CompletionAfterTheManagerIsGoneDoesNothing) {
    Clip("late.wav");
    shelf.deferred = true;
    sound->play_sound("late.wav");
    sound->play_music("late.wav");
    // Both completions are still waiting and refer to a manager that no longer exists, so they
    // must notice this before touching any source.
    Object::DestroyImmediate(sound->sceneObject());
    for (auto& done : shelf.waiting) done();
    EXPECT_EQ(shelf.waiting.size(), 2u);
}

TEST_F(SoundMgrTest, EmptyNameReturnsTheIndexAndChangesNothing) {
    Clip("a.wav");
    sound->play_sound("a.wav");
    shelf.asked.clear();
    // Asked twice because one call could not show whether the index had moved on.
    EXPECT_EQ(sound->play_sound(""), 1);
    EXPECT_EQ(sound->play_sound(""), 1);
    EXPECT_TRUE(shelf.asked.empty());
    EXPECT_FALSE(Effect(1)->isPlaying());
}

TEST_F(SoundMgrTest, MissingClipStartsSilentAndStillRotates) {
    // The provider completes but finds no file. A null clip still counts as a start, so the next
    // effect gets source 1.
    EXPECT_EQ(sound->play_sound("missing.wav"), 0);
    EXPECT_EQ(shelf.asked, (std::vector<std::string>{"sounds/AudioClip/missing.wav"}));
    EXPECT_EQ(Effect(0)->clip(), nullptr);
    EXPECT_FALSE(Effect(0)->isPlaying());
    EXPECT_EQ(sound->play_sound("missing.wav"), 1);
}

TEST_F(SoundMgrTest, FailedEffectStartIsLoggedAndDoesNotRotate) {
    LogCapture log;
    auto provider = shelf.Provider();
    // Unlike a missing clip, a throwing provider means the effect did not start: the path is
    // logged and the index stays at 0.
    provider.GetAssetCache = [](const std::string&) -> std::shared_ptr<AudioClip> {
        throw std::runtime_error("bundle is broken");
    };
    SoundMgr::SetClipProvider(provider);
    EXPECT_EQ(sound->play_sound("x.wav"), 0);
    EXPECT_EQ(log.Count(LogType::Log, "play_sound:sounds/AudioClip/x.wav"), 1);
    EXPECT_EQ(sound->play_sound("x.wav"), 0);
}

TEST_F(SoundMgrTest, WithoutAProviderNothingPlaysAndTheLineSaysWhy) {
    LogCapture log;
    // Both functions in this provider are empty. The effect and the music call log one error each,
    // and the index does not advance.
    SoundMgr::SetClipProvider({});
    Clip("a.wav");
    EXPECT_EQ(sound->play_sound("a.wav"), 0);
    sound->play_music("a.wav");
    EXPECT_EQ(log.Count(LogType::Error, "no clip provider"), 2);
    EXPECT_EQ(sound->play_sound("a.wav"), 0);
    EXPECT_FALSE(Music()->isPlaying());
}

TEST_F(SoundMgrTest, StopsReachOnlyTheirSources) {
    Clip("loop.wav");
    sound->play_music("loop.wav");
    for (int i = 0; i < 4; ++i) sound->play_sound("loop.wav", true);
    // Valid effect indices run from 0 to 7; the values just outside on either side are ignored.
    sound->stop_sound(8);
    sound->stop_sound(-1);
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(Effect(i)->isPlaying()) << i;
    sound->stop_sound(3);
    EXPECT_FALSE(Effect(3)->isPlaying());
    // Stopping also lets go of the clip, for effects and for music alike.
    EXPECT_EQ(Effect(3)->clip(), nullptr);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(Effect(i)->isPlaying()) << i;
    sound->stop_all_sounds();
    for (int i = 0; i < 8; ++i) EXPECT_FALSE(Effect(i)->isPlaying()) << i;
    EXPECT_TRUE(Music()->isPlaying());
    sound->stop_music();
    EXPECT_FALSE(Music()->isPlaying());
    EXPECT_EQ(Music()->clip(), nullptr);
}

TEST_F(SoundMgrTest, PlayedClipsReachTheMixAtTheirVolume) {
    Clip("tone.wav", 0.8f);
    struct Case {
        const char* name;
        bool music;
        float volume;
        bool muted;
        // The clip's level times the volume: 0.8 x 0.5 = 0.4 and 0.8 x 0.3 = 0.24, or 0 when
        // muted.
        float expected;
    } cases[] = {
        {"effect at 0.5", false, 0.5f, false, 0.4f},
        {"muted effect", false, 1.0f, true, 0.0f},
        {"music at 0.3", true, 0.3f, false, 0.24f},
        {"muted music", true, 1.0f, true, 0.0f},
    };
    const auto mixPath = data.path() / "mix.wav";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Settings carry over from row to row, so each row sets both the volume and the mute of
        // its kind.
        if (c.music) {
            sound->set_music_volume(c.volume);
            sound->set_music_mute(c.muted);
        } else {
            sound->set_sound_volume(c.volume);
            sound->set_sound_mute(c.muted);
        }
        // Opened with the clip's own rate and channel count, so the samples can be compared
        // without any conversion in between.
        ASSERT_TRUE(AudioMixer::OpenWavSink(mixPath.string(), 8000, 1));
        if (c.music) sound->play_music("tone.wav");
        else sound->play_sound("tone.wav");
        // One tick of 0.1 s at 8000 Hz writes the 800 samples expected below.
        engine->Tick(0.1f);
        // Closed before the file is read back, so that the mix on disk is complete.
        AudioMixer::CloseSink();
        sound->stop_music();
        sound->stop_all_sounds();
        auto mix = AudioClip::FromWav(ReadBytes(mixPath));
        ASSERT_TRUE(mix);
        ASSERT_EQ(mix->samples(), 800);
        // The clip holds a single level, so the first and last samples must both match. The
        // tolerance is far wider than one 16-bit step, about 0.00003.
        EXPECT_NEAR(mix->data().front(), c.expected, 1e-3f);
        EXPECT_NEAR(mix->data().back(), c.expected, 1e-3f);
    }
}
