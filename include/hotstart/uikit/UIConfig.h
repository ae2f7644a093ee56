#pragma once
// Settings of the UI toolkit, read when text is drawn.
//
//   uikit::UIConfig::defaultFont = "STZHONGS SDF";   // the font of text without one
//   uikit::UIConfig::linkUnderline = false;          // rich-text links without underline

#include <string>

#include "hotstart/export.h"

namespace hotstart {

namespace uikit {

class HOTSTART_API UIConfig {
public:
    static inline std::string defaultFont;
    static inline bool linkUnderline = true;
};

}  // namespace uikit

}  // namespace hotstart
