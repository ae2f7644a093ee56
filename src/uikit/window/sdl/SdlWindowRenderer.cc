// The window renderer: an SDL window, its input and its frames.
//
// [SECTION] opening
// [SECTION] the engine
// [SECTION] input
// [SECTION] frames
// [SECTION] screenshots
#include "uikit/window/sdl/SdlWindowRenderer.h"

#include <fmt/format.h>

#include <cstring>
#include <utility>

#include "hotstart/engine/application.h"
#include "hotstart/engine/engine.h"
#include "hotstart/engine/gui.h"
#include "hotstart/engine/log.h"
#include "hotstart/uikit/UIRoot.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <stb/stb_image_write.h>

namespace hotstart {

#pragma GCC diagnostic pop

namespace uikit {

bool WindowRendererBuilt() { return true; }

std::unique_ptr<Renderer> CreateWindowRenderer(const WindowOptions& options) {
    return sdl::SdlWindowRenderer::Open(options);
}

}  // namespace uikit

namespace uikit::sdl {

// [SECTION] opening

namespace {
// Without a display SDL falls back to drivers that show nothing; a player
// asking for a window would run unseen. Tests ask for them by name
// (SDL_VIDEODRIVER=offscreen).
bool DrawsOffscreenUnasked() {
    const char* driver = SDL_GetCurrentVideoDriver();
    const char* asked = SDL_getenv("SDL_VIDEODRIVER");
    if (asked && *asked) return false;
    return driver && (std::strcmp(driver, "offscreen") == 0 || std::strcmp(driver, "dummy") == 0);
}
}  // namespace

std::unique_ptr<SdlWindowRenderer> SdlWindowRenderer::Open(const WindowOptions& options) {
    // Ctrl-C keeps ending the player; SDL would turn it into a window close.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    // The first click on a window without focus presses what it lands on.
    SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
    auto fail = [](const char* what) {
        engine::Debug::LogError(fmt::format("window renderer: {}: {}", what, SDL_GetError()));
        return nullptr;
    };
    auto video = std::make_unique<SdlSubsystem>(SDL_INIT_VIDEO);
    if (!video->started()) return fail("cannot open a window");
    if (DrawsOffscreenUnasked()) {
        engine::Debug::LogError("window renderer: cannot open a window: no display (DISPLAY is not set)");
        return nullptr;
    }
    SdlPtr<SDL_Window> window(SDL_CreateWindow(options.title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                                               options.width, options.height, SDL_WINDOW_SHOWN | SDL_WINDOW_RESIZABLE));
    if (!window) return fail("cannot open a window");
    SdlPtr<SDL_Renderer> renderer(
        SDL_CreateRenderer(window.get(), -1, options.software ? SDL_RENDERER_SOFTWARE : SDL_RENDERER_ACCELERATED));
    // No GPU (a virtual display, a remote session): SDL draws in software.
    if (!renderer && !options.software) renderer.reset(SDL_CreateRenderer(window.get(), -1, SDL_RENDERER_SOFTWARE));
    if (!renderer) return fail("cannot draw in the window");
    return std::unique_ptr<SdlWindowRenderer>(
        new SdlWindowRenderer(std::move(video), std::move(window), std::move(renderer), options));
}

SdlWindowRenderer::SdlWindowRenderer(std::unique_ptr<SdlSubsystem> video, SdlPtr<SDL_Window> window,
                                     SdlPtr<SDL_Renderer> renderer, const WindowOptions& options)
    : video_(std::move(video)),
      window_(std::move(window)),
      renderer_(std::move(renderer)),
      fonts_(options.systemFonts),
      painter_(renderer_.get(), fonts_),
      gui_(renderer_.get(), fonts_) {
    SDL_RendererInfo info{};
    SDL_GetRendererInfo(renderer_.get(), &info);
    const std::string drawing = info.name ? info.name : "unknown";
    engine::Debug::Log(
        fmt::format("window renderer: {} x {} window, SDL renderer {}", options.width, options.height, drawing));
    // What the launcher reports as the graphics API while the window draws.
    headlessDevice_ = engine::SystemInfo::graphicsDeviceType();
    engine::SystemInfo::set_graphicsDeviceType("SDL " + drawing);
    UpdateScreenSize();
    AttachToEngine();
}

// [SECTION] the engine

// Lives on a hidden persistent object of the engine the renderer draws for:
// the engine destroys it when it ends, which tells the renderer.
class SdlWindowRenderer::EngineLease : public engine::Component {
public:
    SdlWindowRenderer* owner = nullptr;
    void OnDestroy() override {
        if (owner) owner->OnEngineEnded();
    }
};

SdlWindowRenderer::~SdlWindowRenderer() {
    engine::SystemInfo::set_graphicsDeviceType(headlessDevice_);
    if (!engine_) return;
    engine_->RemoveFrameHook(guiHook_);
    if (lease_) {
        lease_->owner = nullptr;
        engine::Object::Destroy(lease_->sceneObject());
    }
}

void SdlWindowRenderer::AttachToEngine() {
    if (engine_ || !engine::Engine::HasCurrent()) return;
    engine_ = &engine::Engine::Current();
    auto* holder = engine::SceneObject::Create("WindowRenderer");
    holder->set_hideFlags(engine::HideFlags::HideAndDontSave);
    engine::DontDestroyOnLoad(holder);
    auto* lease = holder->AddComponent<EngineLease>();
    lease->owner = this;
    lease_ = lease;
    // One pointer: copied every frame without an allocation.
    guiHook_ = engine_->AddGuiHook([this] { OnGuiStep(); });
    // The root's update runs the input step, also before any window shows.
    UIRoot::inst();
}

void SdlWindowRenderer::OnEngineEnded() {
    engine_ = nullptr;
    guiHook_ = 0;
    lease_.reset();
}

// [SECTION] input

void SdlWindowRenderer::PollInput(UIRoot& root) {
    AttachToEngine();
    root_ = &root;
    SDL_Event event;
    while (SDL_PollEvent(&event)) Handle(event, root);
}

void SdlWindowRenderer::Handle(const SDL_Event& event, UIRoot& root) {
    switch (event.type) {
        case SDL_QUIT: engine::Application::Quit(0); break;
        case SDL_WINDOWEVENT:
            if (event.window.event == SDL_WINDOWEVENT_SIZE_CHANGED) UpdateScreenSize();
            if (event.window.event == SDL_WINDOWEVENT_LEAVE) {
                gui_.MouseLeft();
                painter_.set_hovered(nullptr);
            }
            break;
        case SDL_MOUSEMOTION: Pointer(float(event.motion.x), float(event.motion.y)); break;
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP: Press(event.button); break;
        case SDL_MOUSEWHEEL: gui_.MouseWheel(float(event.wheel.y)); break;
        case SDL_KEYDOWN:
            if (event.key.repeat) break;
            if (event.key.keysym.sym == SDLK_RETURN || event.key.keysym.sym == SDLK_KP_ENTER)
                root.PressButton("confirm");
            if (event.key.keysym.sym == SDLK_ESCAPE) root.PressButton("cancel");
            break;
        default: break;
    }
}

void SdlWindowRenderer::Pointer(float x, float y) {
    x *= pointScale_;
    y *= pointScale_;
    gui_.MouseMoved(x, y);
    painter_.set_hovered(gui_.Covers(x, y) ? nullptr : painter_.ButtonAt(x, y));
}

// A button is clicked when the left button goes down and comes up over it;
// a GUI window over it takes the click instead.
void SdlWindowRenderer::Press(const SDL_MouseButtonEvent& event) {
    const float x = float(event.x) * pointScale_, y = float(event.y) * pointScale_;
    const bool down = event.type == SDL_MOUSEBUTTONDOWN;
    const int index = event.button == SDL_BUTTON_LEFT     ? 0
                      : event.button == SDL_BUTTON_RIGHT  ? 1
                      : event.button == SDL_BUTTON_MIDDLE ? 2
                                                          : -1;
    gui_.MouseButton(index, down, x, y);
    if (event.button != SDL_BUTTON_LEFT) return;
    std::shared_ptr<GButton> under = gui_.Covers(x, y) ? nullptr : painter_.ButtonAt(x, y);
    painter_.set_hovered(under);
    if (down) {
        held_ = under;
        painter_.set_held(under);
        return;
    }
    auto held = std::exchange(held_, {}).lock();
    painter_.set_held(nullptr);
    if (held && held == under) held->FireClick();
}

void SdlWindowRenderer::UpdateScreenSize() {
    int points = 0, pointsHigh = 0;
    SDL_GetWindowSize(window_.get(), &points, &pointsHigh);
    SDL_GetRendererOutputSize(renderer_.get(), &width_, &height_);
    pointScale_ = points > 0 ? float(width_) / float(points) : 1;
    engine::Screen::SetResolution(width_, height_);
}

// [SECTION] frames

void SdlWindowRenderer::Render(const UIRoot& root) {
    root_ = &root;
    AttachToEngine();
    // Attached, the GUI step draws the frame; without an engine it is now.
    if (!engine_) DrawFrame(nullptr);
}

void SdlWindowRenderer::OnGuiStep() {
    gui_.Build(engine::Gui::LastPass(), width_, height_, engine::Time::unscaledDeltaTime());
    DrawFrame(nullptr);
}

// The whole frame every time: what SDL shows after a present is not kept.
void SdlWindowRenderer::DrawFrame(Screenshot* capture) {
    SDL_SetRenderDrawColor(renderer_.get(), 0, 0, 0, 255);
    SDL_RenderSetClipRect(renderer_.get(), nullptr);
    SDL_RenderClear(renderer_.get());
    painter_.Paint(root_ ? *root_ : *UIRoot::inst());
    gui_.Draw();
    if (capture) {
        capture->width = width_;
        capture->height = height_;
        capture->rgba.assign(std::size_t(width_) * std::size_t(height_) * 4, 0);
        if (SDL_RenderReadPixels(renderer_.get(), nullptr, SDL_PIXELFORMAT_RGBA32, capture->rgba.data(), width_ * 4) !=
            0) {
            engine::Debug::LogError(fmt::format("window renderer: cannot read the frame back: {}", SDL_GetError()));
        }
    }
    SDL_RenderPresent(renderer_.get());
}

Screenshot SdlWindowRenderer::Capture() {
    Screenshot shot;
    DrawFrame(&shot);
    return shot;
}

// [SECTION] screenshots

std::array<std::uint8_t, 4> Screenshot::At(int x, int y) const {
    if (x < 0 || y < 0 || x >= width || y >= height) return {0, 0, 0, 0};
    const std::size_t at = (std::size_t(y) * std::size_t(width) + std::size_t(x)) * 4;
    return {rgba[at], rgba[at + 1], rgba[at + 2], rgba[at + 3]};
}

bool Screenshot::SavePng(const std::string& path) const {
    if (width > 0 && height > 0 && stbi_write_png(path.c_str(), width, height, 4, rgba.data(), width * 4)) return true;
    engine::Debug::LogError("window renderer: cannot write the screenshot " + path);
    return false;
}

}  // namespace uikit::sdl

}  // namespace hotstart
