// The window library's entry for programs that load it at run time.
#include "hotstart/uikit/window/WindowRenderer.h"

namespace {

hotstart::uikit::Renderer* CreateRenderer(const hotstart::uikit::WindowOptions& options) {
    return hotstart::uikit::CreateWindowRenderer(options).release();
}

constexpr hotstart::uikit::WindowLibrary kEntry{
    hotstart::uikit::kWindowLibraryAbi,
    &hotstart::uikit::WindowRendererBuilt,
    &CreateRenderer,
    &hotstart::uikit::OpenDeviceAudioSink,
};

}  // namespace

extern "C" const hotstart::uikit::WindowLibrary* hotstart_window_entry() { return &kEntry; }
