#pragma once
// Font names to SDL_ttf fonts: the resolution order of WindowRenderer.h,
// each font opened once per pixel size.

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "uikit/window/sdl/sdl_handles_internal.h"

namespace hotstart {

namespace engine {
class Font;
}

namespace uikit::sdl {

// A font file, or the bytes of a font asset.
struct FontSource {
    std::string label;  // for log lines: the path, or the asset's name
    std::string file;   // empty for an asset
    std::shared_ptr<engine::Font> asset;
};

// The system CJK fonts tried when the options name none.
std::vector<std::string> DefaultSystemFonts();

class FontLibrary {
public:
    explicit FontLibrary(std::vector<std::string> systemFonts);
    ~FontLibrary();
    FontLibrary(const FontLibrary&) = delete;
    FontLibrary& operator=(const FontLibrary&) = delete;

    // What the name resolves to; null when nothing does (one error line the
    // first time). An empty name is the system fonts' first. The pointer
    // holds until the next call.
    const FontSource* Resolve(std::string_view name);

    // A font that draws `text` for the name at `pixels`: the name's own when
    // it has every glyph, else the first system font that does, else the
    // name's own. Null when the name resolves to nothing.
    TTF_Font* FontFor(std::string_view name, std::string_view text, int pixels);

    // `text` with the characters `font` has no glyph for turned into '?'.
    static std::string Drawable(TTF_Font* font, std::string_view text);

private:
    std::optional<std::size_t> Find(std::string_view name);
    TTF_Font* Open(std::size_t source, int pixels);
    static bool Covers(TTF_Font* font, std::string_view text);

    bool ttfStarted_ = false;
    std::vector<FontSource> sources_;
    // System fonts that exist, as indices into sources_.
    std::vector<std::size_t> systemSources_;
    std::map<std::string, std::optional<std::size_t>, std::less<>> byName_;
    std::map<std::pair<std::size_t, int>, SdlPtr<TTF_Font>> open_;
};

}  // namespace uikit::sdl

}  // namespace hotstart
