#pragma once
// Fonts by name.
//
//   auto font = uikit::FontManager::GetFont("STZHONGS SDF");   // made on first use
//   uikit::FontManager::RegisterFont(font, "");                // under its own name
//   uikit::FontManager::RegisterFont(font, "title");           // and under an alias
//
// A font the manager has not seen is made by GetFont as a named font that the
// renderer resolves (a terminal draws every text in its own font) and kept,
// so every later GetFont of that name returns the same object.

#include <memory>
#include <string>
#include <string_view>

#include "hotstart/export.h"

namespace hotstart {

namespace engine {
class Font;
}

namespace uikit {

class BaseFont {
public:
    explicit BaseFont(std::string name, std::shared_ptr<engine::Font> asset = nullptr)
        : name_(std::move(name)), asset_(std::move(asset)) {}
    const std::string& name() const { return name_; }
    // The font file's asset, when the font came from one.
    const std::shared_ptr<engine::Font>& asset() const { return asset_; }

private:
    std::string name_;
    std::shared_ptr<engine::Font> asset_;
};

// Exported: the window library (libhotstart-window) resolves font names
// through it from outside libhotstart.
class HOTSTART_API FontManager {
public:
    // Registers under `alias`, or under the font's name when it is empty;
    // replaces what was registered under that name.
    static void RegisterFont(std::shared_ptr<BaseFont> font, std::string_view alias = "");
    static void UnregisterFont(std::string_view name);
    static std::shared_ptr<BaseFont> GetFont(std::string_view name);
    // Whether a font of that name was registered or made.
    static bool HasFont(std::string_view name);
    static void Clear();
};

}  // namespace uikit

}  // namespace hotstart
