#pragma once
// Application and screen information, settable by the host (the player reads
// its command line into it; tests set the platform to be "on a phone").
//
//   engine::Application::set_platform(engine::RuntimePlatform::Android);
//   engine::Application::persistentDataPath();   // --data
//   engine::Application::streamingAssetsPath();  // the packaged app folder

#include <optional>
#include <string>

#include "hotstart/export.h"

namespace hotstart {

namespace engine {

// The phone values are the ones stored and compared by the system.
enum class RuntimePlatform : int {
    LinuxPlayer = 13,
    IPhonePlayer = 8,
    Android = 11,
};

enum class NetworkReachability : int {
    NotReachable = 0,
    ReachableViaCarrierDataNetwork = 1,
    ReachableViaLocalAreaNetwork = 2,
};

class HOTSTART_API Application {
public:
    static RuntimePlatform platform();
    static void set_platform(RuntimePlatform platform);
    static bool isMobilePlatform();

    static std::string version();
    static void set_version(std::string version);

    static NetworkReachability internetReachability();
    static void set_internetReachability(NetworkReachability reachability);

    // Ends the player after the current frame with the exit code.
    static void Quit(int exitCode = 0);
    // Opens an http(s) address with the desktop's opener, without a shell.
    // Anything else is refused with a log line; returns whether it was started.
    static bool OpenURL(const std::string& url);
    // Tests read what would have been opened instead of opening it.
    static void set_openUrlHandler(bool (*handler)(const std::string& url));

    static int targetFrameRate();
    static void set_targetFrameRate(int fps);

    // The persistent data folder (--data) and the packaged app folder (--app).
    static std::string persistentDataPath();
    static void set_persistentDataPath(std::string path);
    static std::string streamingAssetsPath();
    static void set_streamingAssetsPath(std::string path);
    // Where packaged Resources/ live (the app folder).
    static std::string dataPath();

    // Resets every setting to its start value (tests).
    static void Reset();
};

class HOTSTART_API Screen {
public:
    static int width();
    static int height();
    static void SetResolution(int width, int height);
    // -1: never sleep; -2: system setting.
    static int sleepTimeout();
    static void set_sleepTimeout(int value);
    static constexpr int NeverSleep = -1;
    static constexpr int SystemSetting = -2;
};

class HOTSTART_API SystemInfo {
public:
    static std::string graphicsDeviceType();
    static void set_graphicsDeviceType(std::string name);
};

// The engine's built-in analytics and performance reporting. hotstart sends
// nothing anywhere; the switches exist so the launcher can turn them off and
// tests can see that it did.
class HOTSTART_API Analytics {
public:
    static bool enabled();
    static void set_enabled(bool value);
    static bool deviceStatsEnabled();
    static void set_deviceStatsEnabled(bool value);
    static bool initializeOnStartup();
    static void set_initializeOnStartup(bool value);
    static bool limitUserTracking();
    static void set_limitUserTracking(bool value);
};

class HOTSTART_API PerformanceReporting {
public:
    static bool enabled();
    static void set_enabled(bool value);
};

// Packaged text resources: Resources/NAME.txt (or NAME.bytes) of the app folder.
class HOTSTART_API Resources {
public:
    // The text, or nullopt when no such resource exists.
    static std::optional<std::string> LoadText(const std::string& name);
};

}  // namespace engine

}  // namespace hotstart
