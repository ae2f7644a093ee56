// Font names to fonts: the FontManager's font files, the app's Fonts folder,
// the system CJK fonts.
#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "hotstart/engine/application.h"
#include "hotstart/engine/assets.h"
#include "hotstart/engine/log.h"
#include "uikit/FontManager.h"
#include "uikit/window/sdl/fonts_internal.h"

namespace hotstart {

namespace uikit::sdl {

namespace {

// The next code point of UTF-8 text; a broken sequence yields its lead byte.
char32_t NextCodePoint(std::string_view text, std::size_t& at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    // The lead byte gives the length: E4 B8 AD has lead E4, so 3 bytes. The mask 0x7F >> 3 keeps 4
    // from it, and two rounds of six more bits give 0x138, then U+4E2D.
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // A sequence cut off by the end of the text uses up one byte only, so a caller's loop still
    // advances and never reads past the end.
    if (at + length > text.size()) {
        ++at;
        return lead;
    }
    char32_t code = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) code = (code << 6) | (static_cast<unsigned char>(text[at + k]) & 0x3F);
    at += length;
    return code;
}

bool IsLineBreak(char32_t code) { return code == '\n' || code == '\r'; }

// A font name from a package becomes part of a file name only when it is a
// plain name: nothing that leaves the Fonts folder.
bool IsPlainFileName(std::string_view name) {
    if (name.empty() || name.front() == '.') return false;
    // The explicit length 3 keeps the NUL in the set; built from the bare literal, the view would
    // stop before it.
    return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos &&
           name.find("..") == std::string_view::npos;
}

bool IsFile(const std::string& path) {
    // With an error code the check reports a missing or unreadable path as false instead of
    // throwing.
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

// Fonts/NAME.ttf|.otf|.ttc of the app folder, also without a trailing " SDF"
// (an engine font asset "X SDF" is made from the font file X).
std::string AppFontFile(std::string_view name) {
    const std::string folder = engine::Application::streamingAssetsPath();
    if (folder.empty() || !IsPlainFileName(name)) return {};
    std::vector<std::string> stems{std::string(name)};
    constexpr std::string_view kSdf = " SDF";
    // The strict comparison keeps a name that is just the suffix from giving an empty stem. "Title
    // SDF" gives the stems "Title SDF" and "Title", and all three extensions of the full name are
    // tried before the short one.
    if (name.size() > kSdf.size() && name.substr(name.size() - kSdf.size()) == kSdf) {
        stems.emplace_back(name.substr(0, name.size() - kSdf.size()));
    }
    for (const auto& stem : stems) {
        for (const char* extension : {".ttf", ".otf", ".ttc"}) {
            const std::string path = (std::filesystem::path(folder) / "Fonts" / (stem + extension)).string();
            if (IsFile(path)) return path;
        }
    }
    return {};
}

}  // namespace

std::vector<std::string> DefaultSystemFonts() {
    return {
        "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc",
        "/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc",
        "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
        "/usr/share/fonts/truetype/arphic/uming.ttc",
        "/usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf",
    };
}

FontLibrary::FontLibrary(std::vector<std::string> systemFonts) {
    ttfStarted_ = TTF_Init() == 0;
    if (!ttfStarted_) engine::Debug::LogError(fmt::format("window renderer: cannot start SDL_ttf: {}", TTF_GetError()));
    if (systemFonts.empty()) systemFonts = DefaultSystemFonts();
    for (auto& path : systemFonts) {
        // Missing files are left out but the order stays, so the front of systemSources_ is the
        // most preferred font that exists.
        if (!IsFile(path)) continue;
        // Taken before the push below, the size is the index the new source is about to get.
        systemSources_.push_back(sources_.size());
        sources_.push_back({path, path, nullptr});
    }
}

FontLibrary::~FontLibrary() {
    // Every font closes before SDL_ttf stops.
    open_.clear();
    if (ttfStarted_) TTF_Quit();
}

// Tries a registered font, then the app's folder, then the first system font; an empty name goes
// straight to the last. It returns an index because sources_ may move its elements when it grows.
// Each asset or app file found adds an entry, so Resolve calls this once per name.
std::optional<std::size_t> FontLibrary::Find(std::string_view name) {
    if (name.empty()) {
        if (systemSources_.empty()) return std::nullopt;
        return systemSources_.front();
    }
    if (FontManager::HasFont(name)) {
        // A registered font without an asset falls through to the file search.
        if (const auto& asset = FontManager::GetFont(name)->asset()) {
            sources_.push_back({asset->name(), {}, asset});
            return sources_.size() - 1;
        }
    }
    if (std::string file = AppFontFile(name); !file.empty()) {
        sources_.push_back({file, file, nullptr});
        return sources_.size() - 1;
    }
    if (systemSources_.empty()) return std::nullopt;
    return systemSources_.front();
}

// Misses are cached as well, as an empty optional, so a name is searched and logged once. A font
// registered after its name was looked up is therefore not picked up.
const FontSource* FontLibrary::Resolve(std::string_view name) {
    auto it = byName_.find(name);
    if (it == byName_.end()) {
        std::optional<std::size_t> found = Find(name);
        if (found) {
            engine::Debug::Log(fmt::format("window renderer: font \"{}\" is {}", name, sources_[*found].label));
        } else {
            engine::Debug::LogError(fmt::format(
                "window renderer: no font for \"{}\": none registered, none in the app's Fonts folder, no system "
                "CJK font (install fonts-wqy-microhei); its texts are drawn as hatched boxes",
                name));
        }
        it = byName_.emplace(std::string(name), found).first;
    }
    return it->second ? &sources_[*it->second] : nullptr;
}

TTF_Font* FontLibrary::Open(std::size_t source, int pixels) {
    // Each pixel size is a font of its own, so the same source at 16 and 24 pixels has two
    // entries.
    auto key = std::make_pair(source, pixels);
    if (auto it = open_.find(key); it != open_.end()) return it->second.get();
    TTF_Font* font = nullptr;
    if (ttfStarted_) {
        const FontSource& from = sources_[source];
        if (from.asset) {
            const auto bytes = from.asset->bytes();
            // The asset outlives the font: sources_ keeps it.
            font = TTF_OpenFontIndexRW(SDL_RWFromConstMem(bytes.data(), int(bytes.size())), 1, pixels, 0);
        } else {
            font = TTF_OpenFontIndex(from.file.c_str(), pixels, 0);
        }
        if (!font)
            engine::Debug::LogError(
                fmt::format("window renderer: cannot open the font {}: {}", from.label, TTF_GetError()));
    }
    // A font that does not open is remembered as null, so it is tried once.
    return open_.emplace(key, SdlPtr<TTF_Font>(font)).first->second.get();
}

// Empty text is covered by any font. Line breaks are skipped because they need no glyph.
bool FontLibrary::Covers(TTF_Font* font, std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const char32_t code = NextCodePoint(text, at);
        if (!IsLineBreak(code) && !TTF_GlyphIsProvided32(font, Uint32(code))) return false;
    }
    return true;
}

std::string FontLibrary::Drawable(TTF_Font* font, std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t begin = at;
        const char32_t code = NextCodePoint(text, at);
        if (IsLineBreak(code) || TTF_GlyphIsProvided32(font, Uint32(code))) {
            // The original bytes are copied, so nothing is encoded again. A missing character of
            // three bytes becomes a single '?'.
            out.append(text.substr(begin, at - begin));
        } else {
            out += '?';
        }
    }
    return out;
}

TTF_Font* FontLibrary::FontFor(std::string_view name, std::string_view text, int pixels) {
    const FontSource* own = Resolve(name);
    if (!own) return nullptr;
    // Resolve points into sources_, so the distance from its start is the index. Nothing below
    // adds a source, so it stays valid.
    const std::size_t ownIndex = std::size_t(own - sources_.data());
    TTF_Font* font = Open(ownIndex, pixels);
    if (font && Covers(font, text)) return font;
    for (std::size_t index : systemSources_) {
        if (index == ownIndex) continue;
        TTF_Font* other = Open(index, pixels);
        if (other && Covers(other, text)) return other;
    }
    // No font has every glyph. The name's own font is kept, and Drawable can replace what it
    // lacks.
    if (font) return font;
    // The name's own file did not open: any system font will do.
    for (std::size_t index : systemSources_) {
        if (TTF_Font* other = Open(index, pixels)) return other;
    }
    // Reached when the name resolves but neither its own source nor a system font opens, so
    // callers must expect null here too.
    return nullptr;
}

}  // namespace uikit::sdl

}  // namespace hotstart
