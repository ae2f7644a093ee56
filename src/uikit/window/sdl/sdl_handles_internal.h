#pragma once
// Owning handles of SDL objects, released with the matching SDL call.

#include <SDL.h>
#include <SDL_ttf.h>

#include <memory>

namespace hotstart {

namespace uikit::sdl {

struct SdlRelease {
    void operator()(SDL_Window* window) const { SDL_DestroyWindow(window); }
    void operator()(SDL_Renderer* renderer) const { SDL_DestroyRenderer(renderer); }
    void operator()(SDL_Texture* texture) const { SDL_DestroyTexture(texture); }
    void operator()(SDL_Surface* surface) const { SDL_FreeSurface(surface); }
    void operator()(TTF_Font* font) const { TTF_CloseFont(font); }
};

template <class T>
using SdlPtr = std::unique_ptr<T, SdlRelease>;

// One reference on an SDL subsystem (SDL counts them): started by the
// constructor, stopped by the destructor.
class SdlSubsystem {
public:
    explicit SdlSubsystem(Uint32 flags) : flags_(SDL_InitSubSystem(flags) == 0 ? flags : 0) {}
    ~SdlSubsystem() {
        if (flags_) SDL_QuitSubSystem(flags_);
    }
    SdlSubsystem(const SdlSubsystem&) = delete;
    SdlSubsystem& operator=(const SdlSubsystem&) = delete;
    bool started() const { return flags_ != 0; }

private:
    Uint32 flags_;
};

}  // namespace uikit::sdl

}  // namespace hotstart
