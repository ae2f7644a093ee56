/*
 * Keeps the program's settings in one process-wide record behind static getters and setters, so
 * the screen, device and analytics switches share one state and one Reset. The setters only store
 * a value; nothing here applies a frame rate or a resolution. The rest opens web addresses, passes
 * quit requests to the current engine and reads text resources from a folder below the data path.
 */
#include "hotstart/engine/application.h"

#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "hotstart/engine/engine.h"
#include "hotstart/engine/log.h"

extern char** environ;

namespace hotstart {

namespace engine {

namespace {
struct AppState {
    RuntimePlatform platform = RuntimePlatform::LinuxPlayer;
    std::string version = "1.0";
    NetworkReachability reachability = NetworkReachability::ReachableViaLocalAreaNetwork;
    int targetFrameRate = -1;
    std::string persistentDataPath = ".";
    std::string streamingAssetsPath = ".";
    int screenWidth = 1387, screenHeight = 640;
    int sleepTimeout = Screen::SystemSetting;
    std::string graphicsDeviceType = "Headless";
    bool analytics = true, deviceStats = true, initializeOnStartup = true, limitUserTracking = true;
    bool performanceReporting = true;
    // Null means the desktop's opener is used.
    bool (*openUrlHandler)(const std::string&) = nullptr;
};
// Built on the first call, so it is also ready for code that runs during static initialisation.
// Later reads and writes take no lock.
AppState& State() {
    static AppState state;
    return state;
}

bool LaunchOpener(const std::string& url) {
    // The desktop's opener, started directly: the address is one argument,
    // never parsed by a shell.
    const char* argv[] = {"xdg-open", url.c_str(), nullptr};
    pid_t pid = 0;
    // The result is an error number, not -1 with errno. Zero means that the opener was started,
    // not that a page was shown.
    int rc = posix_spawnp(&pid, "xdg-open", nullptr, nullptr, const_cast<char* const*>(argv), environ);
    if (rc != 0) {
        Debug::LogWarning("OpenURL: no opener available for " + url);
        return false;
    }
    return true;
}
}  // namespace

RuntimePlatform Application::platform() { return State().platform; }
void Application::set_platform(RuntimePlatform platform) { State().platform = platform; }
// Follows the stored platform, so set_platform also changes which way D::Route sends its messages.
bool Application::isMobilePlatform() {
    auto p = State().platform;
    return p == RuntimePlatform::Android || p == RuntimePlatform::IPhonePlayer;
}

std::string Application::version() { return State().version; }
void Application::set_version(std::string version) { State().version = std::move(version); }

NetworkReachability Application::internetReachability() { return State().reachability; }
void Application::set_internetReachability(NetworkReachability r) { State().reachability = r; }

void Application::Quit(int exitCode) {
    // Without a current engine the request is dropped.
    if (Engine::HasCurrent()) Engine::Current().RequestQuit(exitCode);
}

bool Application::OpenURL(const std::string& url) {
    auto lower = url.substr(0, 8);
    // The cast matters: tolower is undefined for negative char values, which bytes above 127 can
    // have.
    for (auto& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (lower.rfind("http://", 0) != 0 && lower.rfind("https://", 0) != 0) {
        Debug::LogError("OpenURL refused a non-http(s) address: " + url);
        return false;
    }
    // The handler replaces the desktop's opener, but it runs after the scheme test and so sees
    // http and https addresses alone.
    if (State().openUrlHandler) return State().openUrlHandler(url);
    return LaunchOpener(url);
}

void Application::set_openUrlHandler(bool (*handler)(const std::string&)) { State().openUrlHandler = handler; }

int Application::targetFrameRate() { return State().targetFrameRate; }
void Application::set_targetFrameRate(int fps) { State().targetFrameRate = fps; }

std::string Application::persistentDataPath() { return State().persistentDataPath; }
void Application::set_persistentDataPath(std::string path) { State().persistentDataPath = std::move(path); }
std::string Application::streamingAssetsPath() { return State().streamingAssetsPath; }
void Application::set_streamingAssetsPath(std::string path) { State().streamingAssetsPath = std::move(path); }
// Shares the streaming assets path, so set_streamingAssetsPath also moves the folder that
// Resources::LoadText searches.
std::string Application::dataPath() { return State().streamingAssetsPath; }

// Puts a fresh record in place of the old one, which also drops the address handler.
void Application::Reset() { State() = AppState{}; }

int Screen::width() { return State().screenWidth; }
int Screen::height() { return State().screenHeight; }
void Screen::SetResolution(int width, int height) {
    State().screenWidth = width;
    State().screenHeight = height;
}
int Screen::sleepTimeout() { return State().sleepTimeout; }
void Screen::set_sleepTimeout(int value) { State().sleepTimeout = value; }

std::string SystemInfo::graphicsDeviceType() { return State().graphicsDeviceType; }
void SystemInfo::set_graphicsDeviceType(std::string name) { State().graphicsDeviceType = std::move(name); }

bool Analytics::enabled() { return State().analytics; }
void Analytics::set_enabled(bool v) { State().analytics = v; }
bool Analytics::deviceStatsEnabled() { return State().deviceStats; }
void Analytics::set_deviceStatsEnabled(bool v) { State().deviceStats = v; }
bool Analytics::initializeOnStartup() { return State().initializeOnStartup; }
void Analytics::set_initializeOnStartup(bool v) { State().initializeOnStartup = v; }
bool Analytics::limitUserTracking() { return State().limitUserTracking; }
void Analytics::set_limitUserTracking(bool v) { State().limitUserTracking = v; }
bool PerformanceReporting::enabled() { return State().performanceReporting; }
void PerformanceReporting::set_enabled(bool v) { State().performanceReporting = v; }

std::optional<std::string> Resources::LoadText(const std::string& name) {
    namespace fs = std::filesystem;
    // Keeps the lookup inside the Resources folder. Joining a path that starts with a slash would
    // replace the folder, and ".." is refused anywhere, even in "a..b".
    if (name.empty() || name.find("..") != std::string::npos || name.front() == '/') return std::nullopt;
    fs::path folder = fs::path(Application::dataPath()) / "Resources";
    // The order decides between files of the same name: "menu" takes menu.txt before menu.bytes,
    // and a bare menu last. A name given with its extension, such as "menu.txt", is found in the
    // last round.
    for (const char* ext : {".txt", ".bytes", ""}) {
        fs::path file = folder / (name + ext);
        std::error_code ec;
        // With the error code, a path that cannot be examined counts as absent instead of
        // throwing.
        if (!fs::is_regular_file(file, ec)) continue;
        std::ifstream in(file, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        // The first file found ends the search; an empty one gives an empty string, not nullopt.
        return text.str();
    }
    return std::nullopt;
}

}  // namespace engine

}  // namespace hotstart
