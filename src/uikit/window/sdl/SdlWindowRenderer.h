#pragma once
// The window renderer of builds with SDL2 (uikit/window/WindowRenderer.h
// says what it shows and how it takes input). Tests reach it to read frames
// back:
//
//   auto renderer = uikit::sdl::SdlWindowRenderer::Open({.width = 1040, .height = 480});
//   auto* window = renderer.get();
//   uikit::SetRenderer(std::move(renderer));
//   ... frames ...
//   uikit::sdl::Screenshot shot = window->Capture();   // what the window shows now
//   shot.SavePng("update-window.png");
//
// States: open (Open) -> attached (the first input or render step inside a
// running engine: a GUI hook and a hidden persistent object "WindowRenderer"
// join that engine) -> open again when the engine ends -> closed (destroyed:
// the hook leaves a running engine, the window closes). While attached the
// frame is drawn and shown in the GUI step of every frame; otherwise each
// render step draws and shows it.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "hotstart/engine/object.h"
#include "hotstart/uikit/Renderer.h"
#include "hotstart/uikit/window/WindowRenderer.h"
#include "uikit/window/sdl/gui_internal.h"
#include "uikit/window/sdl/painter_internal.h"

namespace hotstart {

namespace engine {
class Engine;
}

namespace uikit {
class GButton;
}

namespace uikit::sdl {

// A frame read back from the window: 4 bytes a pixel (R, G, B, A), rows from
// the top.
struct Screenshot {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgba;

    std::array<std::uint8_t, 4> At(int x, int y) const;
    // False (with an error line) when the file cannot be written.
    bool SavePng(const std::string& path) const;
};

class SdlWindowRenderer : public Renderer {
public:
    // Null (with an error line naming SDL's reason) when no window opens.
    static std::unique_ptr<SdlWindowRenderer> Open(const WindowOptions& options);
    ~SdlWindowRenderer() override;

    void PollInput(UIRoot& root) override;
    void Render(const UIRoot& root) override;

    // Draws the frame now and reads it back before showing it.
    Screenshot Capture();
    // The drawing area in pixels (the engine's screen size).
    int width() const { return width_; }
    int height() const { return height_; }
    SDL_Window* nativeWindow() const { return window_.get(); }

private:
    class EngineLease;
    SdlWindowRenderer(std::unique_ptr<SdlSubsystem> video, SdlPtr<SDL_Window> window, SdlPtr<SDL_Renderer> renderer,
                      const WindowOptions& options);
    void AttachToEngine();
    void OnEngineEnded();
    void OnGuiStep();
    void DrawFrame(Screenshot* capture);
    void UpdateScreenSize();
    void Handle(const SDL_Event& event, UIRoot& root);
    void Pointer(float x, float y);
    void Press(const SDL_MouseButtonEvent& event);

    // Declared in the order they are made; they go in reverse.
    std::unique_ptr<SdlSubsystem> video_;
    SdlPtr<SDL_Window> window_;
    SdlPtr<SDL_Renderer> renderer_;
    FontLibrary fonts_;
    WidgetPainter painter_;
    ImmediateGui gui_;

    int width_ = 0, height_ = 0;
    // Window points to drawing pixels (above 1 on a high-density screen).
    float pointScale_ = 1;
    const UIRoot* root_ = nullptr;
    std::weak_ptr<GButton> held_;
    std::string headlessDevice_;
    engine::Engine* engine_ = nullptr;
    std::uint64_t guiHook_ = 0;
    engine::ObjRef<EngineLease> lease_;
};

}  // namespace uikit::sdl

}  // namespace hotstart
