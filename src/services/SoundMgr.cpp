/*
 * Plays one music track and a ring of sound effects on audio sources that Awake adds to the
 * manager's scene object. Both play calls load the asset through the provider and start the source
 * in the load's callback, effects by way of StartSound. Mute and volume are read from the
 * preferences in Awake and written back by the setters, which store the value even when a source
 * is missing.
 */
#include "hotstart/services/SoundMgr.h"

#include <stdexcept>

#include "hotstart/diagnostics/D.h"
#include "hotstart/engine/log.h"
#include "hotstart/engine/preferences.h"

namespace hotstart {

namespace {

SoundClipProvider& Provider() {
    // Built on first use, so a provider can be set before any manager exists.
    static SoundClipProvider provider;
    return provider;
}

// NaN fails both tests, so it is out of range too.
bool InVolumeRange(float value) { return value >= 0.0f && value <= 1.0f; }

float StoredVolume(const char* key) {
    const float stored = engine::Preferences::GetFloat(key, 1.0f);
    // A missing key reads as full volume, and so does a stored value out of range, such as 1.5.
    return InVolumeRange(stored) ? stored : 1.0f;
}

}  // namespace

void SoundMgr::SetClipProvider(SoundClipProvider provider) { Provider() = std::move(provider); }

const SoundClipProvider& SoundMgr::clipProvider() { return Provider(); }

void SoundMgr::Awake() {
    if (!AwakeSingleton()) return;
    // The settings are read before the sources are created, because each source takes them over as
    // it is added.
    music_muted = engine::Preferences::GetInt("music_muted", 0);
    sound_muted = engine::Preferences::GetInt("sound_muted", 0);
    music_volume = StoredVolume("music_volume");
    sound_volume = StoredVolume("sound_volume");

    music = sceneObject()->AddComponent<engine::AudioSource>();
    music->set_mute(musicMuted());
    music->set_volume(music_volume);
    for (auto& slot : sounds) {
        slot = sceneObject()->AddComponent<engine::AudioSource>();
        slot->set_mute(soundMuted());
        slot->set_volume(sound_volume);
    }
}

void SoundMgr::Load(const std::string& assetPath, std::function<void()> done) const {
    const SoundClipProvider& provider = Provider();
    if (!provider) {
        D::LogError("SoundMgr: no clip provider is set; cannot load " + assetPath);
        // done is not called in this case, so nothing starts.
        return;
    }
    provider.LoadAssetPackageAsync(assetPath, std::move(done));
}

void SoundMgr::play_music(const std::string& url, bool loop) {
    const std::string path = soundPath + url;
    // The load may finish after the manager is gone, so the callback tests this reference instead
    // of using a bare this.
    engine::ObjRef<SoundMgr> self(this);
    Load(path, [self, path, loop] {
        if (!self || !self->music) return;
        auto clip = Provider().GetAssetCache(path);
        self->music->set_clip(std::move(clip));
        self->music->set_loop(loop);
        self->music->Play();
    });
}

int SoundMgr::play_sound(const std::string& url, bool loop) {
    const int result = now_soundid;
    // An empty address loads nothing and does not move the ring on.
    if (url.empty()) return result;
    const std::string path = soundPath + url;
    engine::ObjRef<SoundMgr> self(this);
    Load(path, [self, path, loop] {
        if (self) self->StartSound(path, loop);
    });
    return result;
}

void SoundMgr::StartSound(const std::string& assetPath, bool loop) {
    try {
        auto clip = Provider().GetAssetCache(assetPath);
        // A source that is still playing is cut off: the ninth effect
        // replaces the one started eight effects earlier.
        auto& source = sounds[std::size_t(now_soundid)];
        if (!source) throw std::runtime_error("the effect source is destroyed");
        source->set_clip(std::move(clip));
        source->set_loop(loop);
        source->Play();
        // Moves on only after Play has succeeded, so a failed start leaves the slot to the next
        // effect. With eight slots, slot 7 is followed by (7 + 1) % 8 = 0.
        now_soundid = (now_soundid + 1) % MAX_SOUNDS;
    } catch (...) {
        engine::Debug::Log("play_sound:" + assetPath);
    }
}

void SoundMgr::stop_sound(int soundid) {
    // An id outside the ring is ignored, which also keeps the index below within the array.
    if (soundid < 0 || soundid >= MAX_SOUNDS) return;
    if (auto& source = sounds[std::size_t(soundid)]) {
        source->Stop();
        source->set_clip(nullptr);
    }
}

void SoundMgr::stop_music() {
    if (!music) return;
    music->Stop();
    music->set_clip(nullptr);
}

void SoundMgr::stop_all_sounds() {
    for (int i = 0; i < MAX_SOUNDS; ++i) stop_sound(i);
}

void SoundMgr::set_music_mute(bool mute) {
    // An unchanged setting touches neither the source nor the preferences.
    if (mute == musicMuted()) return;
    music_muted = mute ? 1 : 0;
    if (music) music->set_mute(mute);
    engine::Preferences::SetInt("music_muted", music_muted);
}

void SoundMgr::set_sound_mute(bool mute) {
    if (mute == soundMuted()) return;
    sound_muted = mute ? 1 : 0;
    for (auto& source : sounds) {
        if (source) source->set_mute(mute);
    }
    engine::Preferences::SetInt("sound_muted", sound_muted);
}

void SoundMgr::set_music_volume(float value) {
    // Rejected, not clamped: 1.2 or NaN leaves the old volume in force.
    if (!InVolumeRange(value)) return;
    music_volume = value;
    if (music) music->set_volume(value);
    engine::Preferences::SetFloat("music_volume", value);
}

void SoundMgr::set_sound_volume(float value) {
    if (!InVolumeRange(value)) return;
    sound_volume = value;
    // Idle sources are set as well, since StartSound changes only the clip and the loop flag.
    for (auto& source : sounds) {
        if (source) source->set_volume(value);
    }
    engine::Preferences::SetFloat("sound_volume", value);
}

}  // namespace hotstart
