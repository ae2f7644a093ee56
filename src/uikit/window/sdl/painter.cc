// Draws the widget trees of the shown windows.
//
// [SECTION] looks
// [SECTION] tree
// [SECTION] widgets
// [SECTION] text
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "hotstart/engine/assets.h"
#include "hotstart/uikit/GLoader.h"
#include "hotstart/uikit/UIConfig.h"
#include "hotstart/uikit/UIRoot.h"
#include "hotstart/uikit/Window.h"
#include "uikit/window/sdl/painter_internal.h"

namespace hotstart {

namespace uikit::sdl {

// [SECTION] looks

namespace {

// Painting is a depth-first walk: Paint starts at each shown window's pane, PaintChildren goes
// through a container in order, and PaintChild picks the drawing method by kind, going back into
// PaintChildren for nested components. Origins travel down the tree in design units, and PlaceOf
// turns them into a pixel box and a combined alpha just before drawing. Rendered texts and
// uploaded pictures are cached between frames, stamped with the frame counter when used, and
// dropped at the end of a Paint that did not use them. The same walk records button boxes, which
// ButtonAt later searches backwards, so its answers always describe the last painted frame.
constexpr SDL_Color kWhite{255, 255, 255, 255};
constexpr SDL_Color kTrack{34, 46, 72, 255};
constexpr SDL_Color kBar{61, 139, 253, 255};
constexpr SDL_Color kConfirm{46, 125, 220, 255};
constexpr SDL_Color kOtherButton{89, 99, 119, 255};
// Design units, scaled like every size.
constexpr double kTextSize = 22;
constexpr double kButtonTitleSize = 24;
// Pixels, whatever the scale: the hatching of a text without a font.
constexpr float kHatchStep = 8;

// Returns -1 for anything that is not a hex digit, which ParseColor takes as a reason to use its
// fallback.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// strtod reads a leading number and ignores what follows, so "24px" gives 24. Text with no number
// at its start leaves end at the start and yields the fallback, as do "inf", "nan" and values that
// overflow to infinity.
double NumberProperty(const GObject& object, std::string_view key, double fallback) {
    const std::string* value = object.FindProperty(key);
    if (!value) return fallback;
    char* end = nullptr;
    const double number = std::strtod(value->c_str(), &end);
    return end != value->c_str() && std::isfinite(number) ? number : fallback;
}

// A missing or unknown value means left.
int AlignProperty(const GObject& object) {
    const std::string* align = object.FindProperty("align");
    if (align && *align == "center") return TTF_WRAPPED_ALIGN_CENTER;
    if (align && *align == "right") return TTF_WRAPPED_ALIGN_RIGHT;
    return TTF_WRAPPED_ALIGN_LEFT;
}

// Scales red, green and blue but keeps alpha. The clamp comes before the narrowing to Uint8, so a
// bright channel saturates instead of wrapping: 220 * 1.2 = 264 becomes 255.
SDL_Color Shade(SDL_Color color, float factor) {
    auto channel = [&](Uint8 c) { return Uint8(std::clamp(float(c) * factor, 0.0f, 255.0f)); };
    return {channel(color.r), channel(color.g), channel(color.b), color.a};
}

// The font size in whole pixels, held between 4 and 512 at any scale: 22 at scale 1.5 is 33, while
// 22 at scale 0.1 rounds to 2 and becomes 4.
int Pixels(double designSize, float scale) { return std::clamp(int(std::lround(designSize * scale)), 4, 512); }

// Rounds the edges outwards rather than the size, so the integer rectangle covers the whole box.
// With x = 10.6 and w = 8.6 the edges are 10 and 20, giving a width of 10; rounding up the width
// alone would give 9 and cut off the right edge.
SDL_Rect Enclosing(const SDL_FRect& box) {
    const int x = int(std::floor(box.x)), y = int(std::floor(box.y));
    return {x, y, int(std::ceil(box.x + box.w)) - x, int(std::ceil(box.y + box.h)) - y};
}

}  // namespace

SDL_Color ParseColor(const std::string* text, SDL_Color fallback) {
    // Only lengths 7 and 9 get through, which keeps the pair reads below inside the string.
    if (!text || text->empty() || (*text)[0] != '#' || (text->size() != 7 && text->size() != 9)) return fallback;
    Uint8 channels[4] = {0, 0, 0, 255};
    // Each step reads the two digits after '#' at i + 1 and i + 2: "#3d8bfd" gives 61, 139, 253.
    // With six digits the loop ends after three channels and alpha keeps its preset 255.
    for (std::size_t i = 0; i + 1 < text->size(); i += 2) {
        const int high = HexDigit((*text)[i + 1]), low = HexDigit((*text)[i + 2]);
        if (high < 0 || low < 0) return fallback;
        channels[i / 2] = Uint8(high * 16 + low);
    }
    return {channels[0], channels[1], channels[2], channels[3]};
}

// [SECTION] tree

WidgetPainter::WidgetPainter(SDL_Renderer* renderer, FontLibrary& fonts) : renderer_(renderer), fonts_(fonts) {}

// renderer_ and fonts_ are not owned, and the cached textures belong to that renderer, so the
// painter has to be destroyed before either of them.
WidgetPainter::~WidgetPainter() = default;

void WidgetPainter::Paint(const UIRoot& root) {
    // Counting starts at 1 for the first Paint, which leaves usedIn == 0 free to mark a cache
    // entry that has never been filled.
    ++frame_;
    scale_ = root.contentScaleFactor();
    buttons_.clear();
    SDL_SetRenderDrawBlendMode(renderer_, SDL_BLENDMODE_BLEND);
    for (const auto& window : root.windows()) {
        const auto& pane = window->contentPane();
        if (!pane || !pane->onscreen()) continue;
        // The pane itself is not drawn; only its position and alpha are handed on to its children.
        PaintChildren(*pane, window->x() + pane->x(), window->y() + pane->y(), pane->alpha());
    }
    // Must come after all windows are painted, because only then does every entry still in use
    // carry this frame's number.
    Forget();
}

// x and y are the origin of the view in design units. Later children are painted over earlier
// ones, and buttons_ is filled in that same order.
void WidgetPainter::PaintChildren(const GComponent& view, float x, float y, float alpha) {
    for (const auto& child : view.children()) {
        if (!child->onscreen()) continue;
        if (child->kind() == ObjectKind::Button) buttons_.push_back({child, PlaceOf(*child, x, y, alpha).box});
        PaintChild(*child, x, y, alpha);
    }
}

// Adds the offsets first and scales afterwards: an origin of 100 plus an object at 20, at scale
// 1.5, lands on pixel 180.
WidgetPainter::Place WidgetPainter::PlaceOf(const GObject& object, float x, float y, float alpha) const {
    return {{(x + object.x()) * scale_, (y + object.y()) * scale_, object.width() * scale_, object.height() * scale_},
            std::clamp(alpha * object.alpha(), 0.0f, 1.0f)};
}

void WidgetPainter::PaintChild(const GObject& child, float x, float y, float alpha) {
    const Place place = PlaceOf(child, x, y, alpha);
    // A fully transparent component ends the walk here for its whole subtree. Nothing below it is
    // stamped, so its cached textures are dropped and made again when it reappears.
    if (place.alpha <= 0) return;
    switch (child.kind()) {
        case ObjectKind::Component:
            // Passes the unscaled origin on, since PlaceOf applies the scale for each object;
            // passing place.box would scale twice. The alpha is already combined: 0.5 inside 0.5
            // reaches the children as 0.25.
            PaintChildren(static_cast<const GComponent&>(child), x + child.x(), y + child.y(), place.alpha);
            break;
        case ObjectKind::Text:
        case ObjectKind::RichText: PaintText(static_cast<const GTextField&>(child), place); break;
        case ObjectKind::ProgressBar: PaintBar(static_cast<const GProgressBar&>(child), place); break;
        case ObjectKind::Button: PaintButton(static_cast<const GButton&>(child), place); break;
        case ObjectKind::Loader: PaintPicture(static_cast<const GLoader&>(child), place); break;
        case ObjectKind::Image: PaintImage(child, place); break;
        // A group shows its members; it has no look of its own.
        case ObjectKind::Group: break;
    }
}

// Takes screen pixels, like the recorded boxes. The search runs from the last painted button to
// the first, so the one on top wins; a button destroyed since the last Paint is passed over and
// the one beneath it can answer.
std::shared_ptr<GButton> WidgetPainter::ButtonAt(float x, float y) const {
    for (auto hit = buttons_.rbegin(); hit != buttons_.rend(); ++hit) {
        const SDL_FPoint point{x, y};
        if (!SDL_PointInFRect(&point, &hit->box)) continue;
        // The cast holds because PaintChildren records only objects whose kind is Button.
        if (auto button = std::static_pointer_cast<GButton>(hit->button.lock())) return button;
    }
    return nullptr;
}

// Texts and pictures not drawn this frame go.
void WidgetPainter::Forget() {
    // The keys are addresses that are compared but never dereferenced, so an entry may outlive its
    // widget until this sweep.
    std::erase_if(texts_, [&](const auto& entry) { return entry.second.usedIn != frame_; });
    std::erase_if(pictures_, [&](const auto& entry) { return entry.second.usedIn != frame_; });
}

// [SECTION] widgets

void WidgetPainter::Fill(const SDL_FRect& box, SDL_Color color, float alpha) {
    // The color's own alpha and the tree's alpha multiply: 128 at 0.5 is drawn with 64. This shows
    // as transparency only because Paint has set the blend mode.
    SDL_SetRenderDrawColor(renderer_, color.r, color.g, color.b, Uint8(float(color.a) * alpha));
    SDL_RenderFillRectF(renderer_, &box);
}

void WidgetPainter::PaintImage(const GObject& image, const Place& place) {
    const std::string* color = image.FindProperty("color");
    // A color that is present but cannot be parsed fills the box white; only a missing property
    // draws nothing.
    if (color) Fill(place.box, ParseColor(color, kWhite), place.alpha);
}

void WidgetPainter::PaintPicture(const GLoader& loader, const Place& place) {
    if (!loader.texture() || !loader.texture()->nativeTexture()) return;
    const auto& source = loader.texture()->nativeTexture();
    if (source->pixels().empty()) return;
    PictureTexture& picture = pictures_[source.get()];
    // The address may have been reused by another texture since.
    if (picture.texture && picture.source.lock() != source) picture = {};
    if (!picture.texture) {
        picture.source = source;
        picture.texture.reset(SDL_CreateTexture(renderer_, SDL_PIXELFORMAT_RGBA32, SDL_TEXTUREACCESS_STATIC,
                                                source->width(), source->height()));
        // Leaving before the stamp lets Forget remove the entry, so the next frame tries to create
        // the texture again.
        if (!picture.texture) return;
        // The last argument is the row length in bytes, four per RGBA pixel, so the pixel data
        // must be tightly packed rows.
        SDL_UpdateTexture(picture.texture.get(), nullptr, source->pixels().data(), source->width() * 4);
        SDL_SetTextureBlendMode(picture.texture.get(), SDL_BLENDMODE_BLEND);
    }
    picture.usedIn = frame_;
    // Set on every draw because loaders showing the same source share one texture and may differ
    // in alpha.
    SDL_SetTextureAlphaMod(picture.texture.get(), Uint8(255 * place.alpha));
    SDL_RenderCopyF(renderer_, picture.texture.get(), nullptr, &place.box);
}

void WidgetPainter::PaintBar(const GProgressBar& bar, const Place& place) {
    Fill(place.box, ParseColor(bar.FindProperty("trackColor"), kTrack), place.alpha);
    // A max of zero or less gives an empty bar instead of a division by zero, and values out of
    // range are clamped. A value of 30 with max 120 fills 50 pixels of a 200 pixel box.
    const double ratio = bar.max() > 0 ? std::clamp(bar.value() / bar.max(), 0.0, 1.0) : 0.0;
    SDL_FRect filled = place.box;
    filled.w = float(double(place.box.w) * ratio);
    Fill(filled, ParseColor(bar.FindProperty("color"), kBar), place.alpha);
}

void WidgetPainter::PaintButton(const GButton& button, const Place& place) {
    const std::string* role = button.FindProperty("role");
    SDL_Color color = ParseColor(button.FindProperty("color"), role && *role == "confirm" ? kConfirm : kOtherButton);
    const bool hovered = hovered_.lock().get() == &button;
    // The darker look needs both: a held button goes back to its plain color while the mouse is
    // off it. An expired pointer locks to null and matches no button.
    if (hovered && held_.lock().get() == &button) {
        color = Shade(color, 0.75f);
    } else if (hovered) {
        color = Shade(color, 1.2f);
    }
    Fill(place.box, color, place.alpha);
    // Derived from the color after shading, so the edge follows the hovered and held looks.
    const SDL_Color edge = Shade(color, 1.35f);
    SDL_SetRenderDrawColor(renderer_, edge.r, edge.g, edge.b, Uint8(255 * place.alpha));
    SDL_RenderDrawRectF(renderer_, &place.box);
    if (button.title().empty()) return;
    const std::string* font = button.FindProperty("font");
    // The look only points at the font name, which has to live through the DrawText call;
    // TextureOf stores its own copy.
    const TextLook look{font ? font : &UIConfig::defaultFont,
                        Pixels(NumberProperty(button, "fontSize", kButtonTitleSize), scale_), kWhite,
                        TTF_WRAPPED_ALIGN_CENTER};
    if (!DrawText(button, button.title(), look, place, nullptr)) PaintMissingFont(place, kWhite);
}

void WidgetPainter::PaintText(const GTextField& field, const Place& place) {
    const auto* rich = field.kind() == ObjectKind::RichText ? static_cast<const GRichTextField*>(&field) : nullptr;
    // A plain field shows its text as it is: no copy per frame.
    std::string markupFree;
    if (rich) markupFree = rich->displayText();
    const std::string& shown = rich ? markupFree : field.text();
    if (shown.empty()) return;
    const SDL_Color color = ParseColor(field.FindProperty("color"), kWhite);
    const TextLook look{field.font().empty() ? &UIConfig::defaultFont : &field.font(),
                        Pixels(NumberProperty(field, "fontSize", kTextSize), scale_), color, AlignProperty(field)};
    if (!DrawText(field, shown, look, place, rich)) PaintMissingFont(place, color);
}

// A marker where a text without a font would be: a hatched box, so that the
// missing font shows and no glyph box pretends to be text.
void WidgetPainter::PaintMissingFont(const Place& place, SDL_Color color) {
    SDL_FRect box = place.box;
    if (box.w < kHatchStep || box.h < kHatchStep)
        box = {box.x, box.y, std::max(box.w, 4 * kHatchStep), std::max(box.h, 2 * kHatchStep)};
    // The slanted lines run past the box on both sides, and the clip cuts them to it.
    const SDL_Rect clip = Enclosing(box);
    SDL_SetRenderDrawColor(renderer_, color.r, color.g, color.b, Uint8(float(color.a) * place.alpha * 0.8f));
    SDL_RenderSetClipRect(renderer_, &clip);
    // Each line goes from the top edge down and left by the box height, so the offsets must reach
    // w + h to cover the bottom right corner. A 32 by 16 box gets six lines, at offsets 0 to 40.
    for (float offset = 0; offset < box.w + box.h; offset += kHatchStep) {
        SDL_RenderDrawLineF(renderer_, box.x + offset, box.y, box.x + offset - box.h, box.y + box.h);
    }
    // Clipping is lifted before the outline is drawn, and would otherwise also cut whatever is
    // painted next.
    SDL_RenderSetClipRect(renderer_, nullptr);
    SDL_RenderDrawRectF(renderer_, &box);
}

// [SECTION] text

bool WidgetPainter::DrawText(const GObject& owner, const std::string& text, const TextLook& look, const Place& place,
                             const GRichTextField* links) {
    // Zero stands for no wrap width; the text then breaks only at its own newlines.
    const int wrap = place.box.w >= 1 ? int(place.box.w) : 0;
    const TextTexture* drawn = TextureOf(owner, text, look, wrap);
    if (!drawn) return false;
    if (!drawn->texture) return true;  // nothing to show (SDL_ttf refused the text)
    // SDL_ttf aligns wrapped lines inside the widest one; the block is
    // aligned in the box like a single line.
    float x = place.box.x;
    // A 120 pixel block in a 200 pixel box moves right by 40 when centred and by 80 when aligned
    // right.
    if (look.align == TTF_WRAPPED_ALIGN_CENTER) x += (place.box.w - float(drawn->width)) / 2;
    if (look.align == TTF_WRAPPED_ALIGN_RIGHT) x += place.box.w - float(drawn->width);
    // Centred in its box when it fits; from the top when it does not.
    const float y = place.box.y + std::max(0.0f, (place.box.h - float(drawn->height)) / 2);
    const SDL_FRect target{x, y, float(drawn->width), float(drawn->height)};
    SDL_SetTextureAlphaMod(drawn->texture.get(), Uint8(float(look.color.a) * place.alpha));
    SDL_RenderCopyF(renderer_, drawn->texture.get(), nullptr, &target);
    // Links are measured along a single line, so their offsets have no usable position once the
    // text is wrapped.
    if (links && UIConfig::linkUnderline && !drawn->wrapped) Underline(*drawn, *links, x, y, place.alpha);
    return true;
}

// Keeps one entry per widget and renders again only when the text or its look changes. Null means
// no font was found; an entry without a texture means rendering failed. The pointer stays valid
// until Forget removes the entry.
const WidgetPainter::TextTexture* WidgetPainter::TextureOf(const GObject& owner, const std::string& text,
                                                           const TextLook& look, int wrap) {
    TextTexture& entry = texts_[&owner];
    // Alpha is left out of the comparison: the texture is rendered opaque and DrawText applies
    // alpha when copying, so a fade does not render the text again.
    const bool same = entry.usedIn != 0 && entry.text == text && entry.font == *look.font &&
                      entry.pixels == look.pixels && entry.wrap == wrap && entry.align == look.align &&
                      entry.color.r == look.color.r && entry.color.g == look.color.g && entry.color.b == look.color.b;
    entry.usedIn = frame_;
    // A failed font search is remembered too, and is repeated only after a change or once the
    // entry has been dropped.
    if (same) return entry.drawnWith ? &entry : nullptr;
    entry.text = text;
    entry.font = *look.font;
    entry.pixels = look.pixels;
    entry.wrap = wrap;
    entry.align = look.align;
    entry.color = look.color;
    entry.texture.reset();
    entry.drawnWith = fonts_.FontFor(*look.font, text, look.pixels);
    if (!entry.drawnWith) return nullptr;
    const std::string drawable = FontLibrary::Drawable(entry.drawnWith, text);
    int width = 0, height = 0;
    TTF_SizeUTF8(entry.drawnWith, drawable.c_str(), &width, &height);
    const SDL_Color opaque{look.color.r, look.color.g, look.color.b, 255};
    // A text 350 pixels wide with a wrap of 300 takes the wrapped path, as does any text with a
    // newline, which the single-line renderer would not break.
    entry.wrapped = drawable.find('\n') != std::string::npos || (wrap > 0 && width > wrap);
    SdlPtr<SDL_Surface> surface;
    if (entry.wrapped) {
        // Alignment is a state of the font, which several texts may share, so it is set before
        // each wrapped rendering.
        TTF_SetFontWrappedAlign(entry.drawnWith, look.align);
        surface.reset(
            TTF_RenderUTF8_Blended_Wrapped(entry.drawnWith, drawable.c_str(), opaque, Uint32(std::max(wrap, 0))));
    } else {
        surface.reset(TTF_RenderUTF8_Blended(entry.drawnWith, drawable.c_str(), opaque));
    }
    if (!surface) return &entry;
    entry.texture.reset(SDL_CreateTextureFromSurface(renderer_, surface.get()));
    entry.width = surface->w;
    entry.height = surface->h;
    if (entry.texture) SDL_SetTextureBlendMode(entry.texture.get(), SDL_BLENDMODE_BLEND);
    return &entry;
}

void WidgetPainter::Underline(const TextTexture& drawn, const GRichTextField& field, float x, float y, float alpha) {
    // The ascent leads from the top of the line to the baseline; the underline starts 2 pixels
    // below it.
    const float base = y + float(TTF_FontAscent(drawn.drawnWith)) + 2;
    SDL_SetRenderDrawColor(renderer_, drawn.color.r, drawn.color.g, drawn.color.b, Uint8(255 * alpha));
    for (const auto& link : field.links()) {
        int before = 0, through = 0, height = 0;
        TTF_SizeUTF8(drawn.drawnWith, drawn.text.substr(0, link.begin).c_str(), &before, &height);
        TTF_SizeUTF8(drawn.drawnWith, drawn.text.substr(0, link.end).c_str(), &through, &height);
        // The thickness follows the scale but stays at least one pixel, so the line remains
        // visible at small scales.
        const SDL_FRect line{x + float(before), base, float(through - before), std::max(1.0f, scale_)};
        SDL_RenderFillRectF(renderer_, &line);
    }
}

}  // namespace uikit::sdl

}  // namespace hotstart
