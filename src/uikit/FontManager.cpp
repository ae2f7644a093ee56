/*
 * Maps names to shared fonts in one process-wide table, filled by registration or by the first
 * lookup of an unknown name.
 */
#include "uikit/FontManager.h"

#include <cassert>
#include <map>

namespace hotstart {

namespace uikit {

namespace {
std::map<std::string, std::shared_ptr<BaseFont>, std::less<>>& Fonts() {
    static std::map<std::string, std::shared_ptr<BaseFont>, std::less<>> fonts;
    return fonts;
}
}  // namespace

void FontManager::RegisterFont(std::shared_ptr<BaseFont> font, std::string_view alias) {
    assert(font && "RegisterFont takes a font");
    if (!font) return;
    // The key is copied out first, since the font is moved away on the next line.
    std::string key(alias.empty() ? std::string_view(font->name()) : alias);
    Fonts()[std::move(key)] = std::move(font);
}

void FontManager::UnregisterFont(std::string_view name) {
    auto& fonts = Fonts();
    // Removes this one name: the font stays under its other aliases and with its holders.
    if (auto it = fonts.find(name); it != fonts.end()) fonts.erase(it);
}

std::shared_ptr<BaseFont> FontManager::GetFont(std::string_view name) {
    auto& fonts = Fonts();
    if (auto it = fonts.find(name); it != fonts.end()) return it->second;
    // A miss is stored as well, so HasFont is true for that name afterwards.
    auto font = std::make_shared<BaseFont>(std::string(name));
    fonts.emplace(std::string(name), font);
    return font;
}

bool FontManager::HasFont(std::string_view name) { return Fonts().find(name) != Fonts().end(); }

void FontManager::Clear() { Fonts().clear(); }

}  // namespace uikit

}  // namespace hotstart
