#pragma once
// Renderers draw the shown windows and read the keyboard.
//
//   uikit::SetRenderer(uikit::CreateRenderer("lines"));   // or "tty", "none"
//   uikit::SetRenderer(nullptr);                           // none; a tty renderer restores the terminal
//
// `lines` prints one line for every change a player would see, on the frame
// it shows (a change undone within one frame prints nothing):
//   ui: window UIUpdate shown
//   ui: UIUpdate.title = 正在检查版本...
//   ui: UIUpdate.progress = 50/100                     (value/max of a bar)
//   ui: UIUpdate.txtProgress = 50/%
//   ui: UIUpdate.updateTip = 本次更新大小0.50M，确认更新？ [确定] [取消]
//   ui: UIUpdate.progress hidden
//   ui: window UIUpdate hidden
//   ui: answered [确定] automatically                 (a Note: an automatic answer)
// A group is one line: its members' texts, then its buttons in brackets.
// A text field without text counts as hidden.
// Elements of nested components are named by path (UIUpdate.panel.title).
// Line breaks inside a text print as spaces.
//
// `tty` draws the windows on the terminal's alternate screen and reads keys
// from a raw, echo-less stdin: Enter or y presses the shown "confirm" button,
// Esc or n the "cancel" button. The terminal is restored when the renderer
// goes, at exit, and on SIGINT, SIGTERM and SIGHUP.
//
// The window renderer (builds with SDL2 only) draws the widgets in a desktop
// window and the immediate GUI over them. It is a library of its own,
// libhotstart-window (uikit/window/WindowRenderer.h: CreateWindowRenderer),
// so that only programs that open a window load SDL; libhotstart links none.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "hotstart/export.h"

namespace hotstart {

namespace uikit {

class UIRoot;

class HOTSTART_API Renderer {
public:
    virtual ~Renderer() = default;
    // Input step: reads what the user did and presses buttons on the root.
    virtual void PollInput(UIRoot& root) {}
    // Render step, on frames after a visible change (and once when set).
    virtual void Render(const UIRoot& root) = 0;
    // Something the toolkit did that the view does not show, such as an
    // automatic answer; the lines view prints it, the others may ignore it.
    virtual void Note(std::string_view text) {}
};

// Null for an unknown name.
HOTSTART_API std::unique_ptr<Renderer> CreateRenderer(std::string_view name);
// Null means none. The renderer draws the current view on the next frame.
HOTSTART_API void SetRenderer(std::unique_ptr<Renderer> renderer);
HOTSTART_API Renderer* CurrentRenderer();

class HOTSTART_API LinesRenderer : public Renderer {
public:
    using Writer = std::function<void(std::string_view line)>;
    // Writes each line (without its line break); the default writes stdout
    // and flushes, so that a script reading a pipe sees it at once.
    explicit LinesRenderer(Writer writer = {});
    void Render(const UIRoot& root) override;
    void Note(std::string_view text) override;

private:
    Writer writer_;
    // What the last render printed: element path -> value, and the windows.
    std::map<std::string, std::string, std::less<>> elements_;
    std::vector<std::string> windows_;
};

class HOTSTART_API NoneRenderer : public Renderer {
public:
    void Render(const UIRoot& root) override {}
};

}  // namespace uikit

}  // namespace hotstart
