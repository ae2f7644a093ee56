#pragma once
// The window renderer: the shown windows drawn in a desktop window with SDL2
// and SDL2_ttf, the immediate GUI drawn over them with Dear ImGui, and the
// engine's audio mix played on the audio device. Only builds that found SDL2,
// SDL2_ttf and Dear ImGui have it; elsewhere every call here says so.
//
// It is a library of its own, libhotstart-window (CMake: hotstart::window,
// pkg-config: hotstart-window), on top of libhotstart, which links no SDL: a
// headless or ported host never loads a desktop's libraries. A program links
// it to call the functions below, or loads it at run time only when it opens
// a window or plays sound, as the player does:
//
//   void* library = dlopen("libhotstart-window.so.0.2", RTLD_NOW);   // its soname
//   auto entry = reinterpret_cast<hotstart_window_entry_fn>(dlsym(library, HOTSTART_WINDOW_ENTRY));
//   const hotstart::uikit::WindowLibrary* window = entry ? entry() : nullptr;
//   uikit::SetRenderer(std::unique_ptr<uikit::Renderer>(window->createRenderer(options)));
//
// The library stays loaded while its renderer or audio sink is in use.
//
//   uikit::SetRenderer(uikit::CreateWindowRenderer());    // a 1387 x 640 window
//   uikit::OpenDeviceAudioSink();                         // the mix to the speakers
//   ... every engine frame:
//     step 4 (the toolkit's input step)  mouse and keys: a left click on a
//            button presses it, Enter the shown "confirm" button, Esc "cancel";
//            a click over a GUI window goes to the GUI instead
//     step 5 (after the OnGUI pass)      the widgets, bottom window first, then
//            that pass's GUI on top; a GUI button clicked now is reported by
//            the next pass; the frame is shown
//   uikit::SetRenderer(nullptr);                          // the window closes
//
// The window is the screen: its size is engine::Screen's resolution, so the
// UI root scales the design size to it (and again when the user resizes it).
// Closing it quits the application with exit code 0.
//
// Fonts: a text's font name (or UIConfig::defaultFont) resolves, in order, to
//   1. the font file registered under that name with the FontManager,
//   2. Fonts/NAME.ttf, .otf or .ttc in the packaged app folder, also without
//      a trailing " SDF" ("STZHONGS SDF" -> Fonts/STZHONGS.ttf),
//   3. the first system CJK font found (WindowOptions::systemFonts).
// A glyph the chosen font lacks is taken from the next font that has it.
// Without any font the renderer logs one error line per font name and draws
// that name's texts as hatched boxes, never as empty glyph boxes.

#include <memory>
#include <string>
#include <vector>

#include "hotstart/export.h"
#include "hotstart/uikit/Renderer.h"

namespace hotstart {

namespace uikit {

struct HOTSTART_API WindowOptions {
    // The window's size in screen pixels.
    int width = 1387;
    int height = 640;
    std::string title = "hotstart";
    // The system CJK fonts to try, in order; empty: the built-in list
    // (wqy-microhei first, from Debian's fonts-wqy-microhei).
    std::vector<std::string> systemFonts;
    // The software renderer instead of the GPU (the same pixels everywhere).
    bool software = false;
};

// Whether this build has the window renderer.
HOTSTART_API bool WindowRendererBuilt();

// Opens the window; null when this build has no window renderer or no
// window can be opened (with an error line naming SDL's reason).
HOTSTART_API std::unique_ptr<Renderer> CreateWindowRenderer(const WindowOptions& options = {});

// Sends the engine's audio mix to the default audio device, replacing the
// mixer's sink. False (with a warning line) when this build has no window
// renderer or no device opens; the game then runs silent.
HOTSTART_API bool OpenDeviceAudioSink();

// The same three functions for a program that loads the library at run time.
// `abi` is kWindowLibraryAbi of the library's build; a loader refuses
// another (the library and libhotstart come from one build).
inline constexpr int kWindowLibraryAbi = 1;
struct WindowLibrary {
    int abi;
    bool (*built)();
    Renderer* (*createRenderer)(const WindowOptions& options);   // owned by the caller; null as above
    bool (*openDeviceAudioSink)();
};

}  // namespace uikit

}  // namespace hotstart

// The library's one C name, for dlsym.
#define HOTSTART_WINDOW_ENTRY "hotstart_window_entry"
extern "C" HOTSTART_API const hotstart::uikit::WindowLibrary* hotstart_window_entry();
using hotstart_window_entry_fn = const hotstart::uikit::WindowLibrary* (*)();
