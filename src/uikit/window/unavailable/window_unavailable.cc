// A build without SDL2: the window renderer and the audio device are absent.
#include "hotstart/engine/log.h"
#include "hotstart/uikit/window/WindowRenderer.h"

namespace hotstart {

namespace uikit {

bool WindowRendererBuilt() { return false; }

std::unique_ptr<Renderer> CreateWindowRenderer(const WindowOptions&) {
    engine::Debug::LogError("window renderer: this build has none (SDL2, SDL2_ttf or Dear ImGui was missing)");
    return nullptr;
}

bool OpenDeviceAudioSink() {
    engine::Debug::LogWarning("window renderer: this build has no audio device sink; the game runs silent");
    return false;
}

}  // namespace uikit

}  // namespace hotstart
