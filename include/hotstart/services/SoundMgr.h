#pragma once
// One music track and up to eight overlapping effects, with the player's mute
// and volume choices kept in the stored preferences.
//
//   SoundMgr::SetClipProvider(provider);            // the resource facade, once
//   auto* sound = go->AddComponent<SoundMgr>();     // reads the preferences
//   sound->play_music("bgm/town.wav");              // "sounds/AudioClip/bgm/town.wav"
//   int id = sound->play_sound("ui/click.wav");
//   sound->stop_sound(id);
//   sound->set_music_volume(0.3f);                  // stored at once
//
// Effects rotate over eight sources: play_sound returns the source the next
// effect will use, and the source is taken when the clip is ready (at once,
// or later from the provider), so a ninth effect cuts off the first. The
// rotation advances only when an effect has started. A clip the provider
// cannot find is null: the source starts silent, and effects still rotate.
//
// Preferences: "music_muted" and "sound_muted" (int, 1 for muted, default 0),
// "music_volume" and "sound_volume" (float 0..1, default 1). A stored volume
// outside 0..1 reads as the default.

#include <array>
#include <functional>
#include <memory>
#include <string>

#include "hotstart/engine/audio.h"
#include "hotstart/engine/object.h"
#include "hotstart/engine/singleton.h"
#include "hotstart/export.h"

namespace hotstart {

// How clips are found: the resource facade fills this in. LoadAssetPackageAsync
// makes the bundle of an asset path available and then calls `done`, inside the
// call when nothing has to be loaded; GetAssetCache returns the loaded clip, or
// null when there is none.
struct HOTSTART_API SoundClipProvider {
    std::function<void(const std::string& assetPath, std::function<void()> done)> LoadAssetPackageAsync;
    std::function<std::shared_ptr<engine::AudioClip>(const std::string& assetPath)> GetAssetCache;

    explicit operator bool() const { return LoadAssetPackageAsync && GetAssetCache; }
};

class HOTSTART_API SoundMgr : public SceneSingleton<SoundMgr> {
public:
    static void SetClipProvider(SoundClipProvider provider);
    static const SoundClipProvider& clipProvider();

    void play_music(const std::string& url, bool loop = true);
    int play_sound(const std::string& url, bool loop = false);
    void stop_sound(int soundid);
    void stop_music();
    void stop_all_sounds();

    void set_music_mute(bool mute);
    void set_sound_mute(bool mute);
    void set_music_volume(float value);
    void set_sound_volume(float value);

    bool musicMuted() const { return music_muted == 1; }
    bool soundMuted() const { return sound_muted == 1; }
    float musicVolume() const { return music_volume; }
    float soundVolume() const { return sound_volume; }

    void Awake() override;

private:
    static constexpr int MAX_SOUNDS = 8;

    // Without a provider: one error line, and `done` is never called.
    void Load(const std::string& assetPath, std::function<void()> done) const;
    void StartSound(const std::string& assetPath, bool loop);

    engine::ObjRef<engine::AudioSource> music;
    std::array<engine::ObjRef<engine::AudioSource>, MAX_SOUNDS> sounds;
    int music_muted = 0;
    int sound_muted = 0;
    float music_volume = 1;
    float sound_volume = 1;
    int now_soundid = 0;
    std::string soundPath = "sounds/AudioClip/";
};

}  // namespace hotstart
