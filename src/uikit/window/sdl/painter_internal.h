#pragma once
// Draws the widget trees of the shown windows with an SDL renderer.
//
// Positions and sizes are design units scaled by the UI root's content scale
// factor; a window's pane sits at the window's position plus its own. What
// each kind looks like (package properties in brackets):
//   image     a filled rectangle ("color"; without one nothing)
//   loader    its picture stretched over its rectangle
//   text      one line, or wrapped at its width ("fontSize", "color",
//             "align" left|center|right), centred vertically; rich-text links
//             underlined on one line while UIConfig::linkUnderline is on
//   progress  a track and a bar of value / max ("trackColor", "color")
//   button    a filled box and its title ("color", "fontSize"); lighter under
//             the mouse, darker while held
// Alpha multiplies down the tree. Texts are rendered once and kept while they
// are drawn frame after frame.

#include <SDL.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "hotstart/uikit/GObject.h"
#include "uikit/window/sdl/fonts_internal.h"
#include "uikit/window/sdl/sdl_handles_internal.h"

namespace hotstart {

namespace engine {
class Texture2D;
}

namespace uikit {
class GLoader;
class UIRoot;
}  // namespace uikit

namespace uikit::sdl {

class WidgetPainter {
public:
    WidgetPainter(SDL_Renderer* renderer, FontLibrary& fonts);
    ~WidgetPainter();
    WidgetPainter(const WidgetPainter&) = delete;
    WidgetPainter& operator=(const WidgetPainter&) = delete;

    void Paint(const UIRoot& root);

    // The topmost button the last Paint drew at the point, or null.
    std::shared_ptr<GButton> ButtonAt(float x, float y) const;
    // The button under the mouse and the one held down get their looks.
    void set_hovered(std::shared_ptr<GButton> button) { hovered_ = button; }
    void set_held(std::shared_ptr<GButton> button) { held_ = button; }

private:
    // Where and how strongly one widget is drawn, in screen pixels.
    struct Place {
        SDL_FRect box;
        float alpha;
    };
    struct TextLook {
        const std::string* font;
        int pixels;
        SDL_Color color;
        int align;  // TTF_WRAPPED_ALIGN_*
    };
    struct TextTexture {
        std::string text, font;
        int pixels = 0, wrap = 0, align = 0;
        SDL_Color color{};
        TTF_Font* drawnWith = nullptr;
        SdlPtr<SDL_Texture> texture;
        int width = 0, height = 0;
        bool wrapped = false;
        std::uint64_t usedIn = 0;
    };
    struct PictureTexture {
        std::weak_ptr<engine::Texture2D> source;
        SdlPtr<SDL_Texture> texture;
        std::uint64_t usedIn = 0;
    };
    struct ButtonHit {
        std::weak_ptr<GObject> button;
        SDL_FRect box;
    };

    void PaintChildren(const GComponent& view, float x, float y, float alpha);
    void PaintChild(const GObject& child, float x, float y, float alpha);
    Place PlaceOf(const GObject& object, float x, float y, float alpha) const;
    void PaintImage(const GObject& image, const Place& place);
    void PaintPicture(const GLoader& loader, const Place& place);
    void PaintText(const GTextField& field, const Place& place);
    void PaintBar(const GProgressBar& bar, const Place& place);
    void PaintButton(const GButton& button, const Place& place);
    // Draws `text` inside the box as the look says; false when no font drew it.
    bool DrawText(const GObject& owner, const std::string& text, const TextLook& look, const Place& place,
                  const GRichTextField* links);
    const TextTexture* TextureOf(const GObject& owner, const std::string& text, const TextLook& look, int wrap);
    void Underline(const TextTexture& drawn, const GRichTextField& field, float x, float y, float alpha);
    void PaintMissingFont(const Place& place, SDL_Color color);
    void Fill(const SDL_FRect& box, SDL_Color color, float alpha);
    void Forget();

    SDL_Renderer* renderer_;
    FontLibrary& fonts_;
    float scale_ = 1;
    std::uint64_t frame_ = 0;
    std::unordered_map<const GObject*, TextTexture> texts_;
    std::unordered_map<const engine::Texture2D*, PictureTexture> pictures_;
    std::vector<ButtonHit> buttons_;
    std::weak_ptr<GButton> hovered_, held_;
};

// "#rrggbb" or "#rrggbbaa"; `fallback` for anything else.
SDL_Color ParseColor(const std::string* text, SDL_Color fallback);

}  // namespace uikit::sdl

}  // namespace hotstart
