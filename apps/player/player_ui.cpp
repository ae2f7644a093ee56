#include "player_ui.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "hotstart/engine/application.h"
#include "hotstart/engine/audio.h"
#include "hotstart/engine/object.h"
#include "hotstart/engine/log.h"
#include "hotstart/uikit/AutoAnswer.h"
#include "hotstart/uikit/Renderer.h"
#include "hotstart/uikit/TtyRenderer.h"
#include "hotstart/uikit/window/WindowRenderer.h"

using namespace hotstart;

namespace {
// The terminal view: once the game runs, any key that presses no button ends
// the run (exit 0), so that the game's screen stays until the player has
// seen it; before that a stray key does nothing.
std::unique_ptr<uikit::Renderer> TerminalView() {
    auto view = std::make_unique<uikit::TtyRenderer>();
    view->SetUnusedKeyHandler([] {
        if (engine::SceneObject::Find("GameApp")) engine::Application::Quit(0);
    });
    return view;
}

// The window library, loaded on first use: a player that draws in the
// terminal and plays no sound never loads SDL or a desktop's libraries. It is
// found by its soname through the player's RPATH (beside libhotstart).
const uikit::WindowLibrary* WindowLibrary() {
    static const uikit::WindowLibrary* const loaded = []() -> const uikit::WindowLibrary* {
        void* library = dlopen(HOTSTART_WINDOW_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (!library) {
            std::cerr << "hotstart-player: cannot load the window library: " << dlerror() << "\n";
            return nullptr;
        }
        auto entry = reinterpret_cast<hotstart_window_entry_fn>(dlsym(library, HOTSTART_WINDOW_ENTRY));
        const uikit::WindowLibrary* window = entry ? entry() : nullptr;
        if (!window || window->abi != uikit::kWindowLibraryAbi) {
            std::cerr << "hotstart-player: " HOTSTART_WINDOW_LIBRARY " is not this build's window library\n";
            return nullptr;
        }
        return window;
    }();
    return loaded;
}

std::unique_ptr<uikit::Renderer> WindowView() {
    const auto* window = WindowLibrary();
    return std::unique_ptr<uikit::Renderer>(window ? window->createRenderer(uikit::WindowOptions{}) : nullptr);
}
}  // namespace

bool PlayerUi::Start(const std::string& renderer, Answer answer, const std::string& audioOut) {
    std::string name = renderer;
    if (name == "auto") name = isatty(STDOUT_FILENO) && isatty(STDIN_FILENO) ? "tty" : "lines";
    if (name != "none") {
        auto chosen = name == "tty"      ? TerminalView()
                      : name == "window" ? WindowView()
                                         : uikit::CreateRenderer(name);
        if (!chosen && name == "window" && WindowLibrary() && WindowLibrary()->built()) {
            std::cerr << "hotstart-player: --ui window: no window could be opened (DISPLAY unset?)\n";
            return false;
        }
        if (!chosen) {
            std::cerr << "hotstart-player: --ui " << name << " is not available in this build\n";
            return false;
        }
        uikit::SetRenderer(std::move(chosen));
        // The terminal view owns the screen; the log goes to the log file only.
        if (name == "tty") engine::Debug::ClearSinks();
    }
    uikit::SetAutoAnswer(answer == Answer::Confirm  ? uikit::Answer::Confirm
                         : answer == Answer::Cancel ? uikit::Answer::Cancel
                                                    : uikit::Answer::Ask);
    if (!audioOut.empty() && !engine::AudioMixer::OpenWavSink(audioOut)) {
        std::cerr << "hotstart-player: cannot write the audio mix to " << audioOut << "\n";
        return false;
    }
    // The window plays the mix on the audio device, unless it goes to a file;
    // without a device the player runs silent (one log line).
    if (name == "window" && audioOut.empty() && WindowLibrary()) WindowLibrary()->openDeviceAudioSink();
    return true;
}

void PlayerUi::Stop() {
    // The terminal is restored and the WAV header completed before exit.
    uikit::SetRenderer(nullptr);
    engine::AudioMixer::CloseSink();
}
