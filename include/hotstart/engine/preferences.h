#pragma once
// Stored preferences: int, float and string values by key, in SQLite.
//
//   engine::Preferences::SetFloat("music_volume", 0.3f);   // durable on return
//   float v = engine::Preferences::GetFloat("music_volume", 1.0f);
//
// The database is "prefs.sqlite" in the persistent data folder, opened on
// first use (and again when that folder changes). Every set is one committed
// transaction in WAL mode with synchronous=FULL, so a crash never leaves the
// store unreadable and a returned set survives it. A key holds one value; a
// Get of another type returns the default. Failures are logged once per call
// and the default is returned.

#include <string>

#include "hotstart/export.h"

namespace hotstart {

namespace engine {

class HOTSTART_API Preferences {
public:
    static void SetInt(const std::string& key, int value);
    static int GetInt(const std::string& key, int defaultValue = 0);
    static void SetFloat(const std::string& key, float value);
    static float GetFloat(const std::string& key, float defaultValue = 0.0f);
    static void SetString(const std::string& key, const std::string& value);
    static std::string GetString(const std::string& key, const std::string& defaultValue = "");
    static bool HasKey(const std::string& key);
    static void DeleteKey(const std::string& key);
    static void DeleteAll();
    // Closes the database (tests switching data folders; the player at exit).
    static void Close();
};

}  // namespace engine

}  // namespace hotstart
