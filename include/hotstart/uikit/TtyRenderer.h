#pragma once
// The terminal renderer: a live view of the shown windows and keys for their
// buttons.
//
//   uikit::SetRenderer(std::make_unique<uikit::TtyRenderer>());   // stdin, stdout
//   ... Enter or y presses the "confirm" button on screen, Esc or n "cancel"
//   tty->SetUnusedKeyHandler([] { ... });   // any key that pressed no button
//   uikit::SetRenderer(nullptr);                                   // terminal restored
//
// While it lives, a terminal input is in raw mode without echo (signals keep
// working) and the output shows the alternate screen without a cursor. Both
// are restored when it goes, at exit, and on SIGINT, SIGTERM and SIGHUP
// (where no other handler is installed). Every render draws the whole view
// again, so lines another writer left on the terminal go at the next change.

#include <functional>
#include <string_view>
#include <vector>

#include "hotstart/export.h"
#include "hotstart/uikit/Renderer.h"

namespace hotstart {

namespace uikit {

class HOTSTART_API TtyRenderer : public Renderer {
public:
    enum class Key { Confirm, Cancel, Other };

    explicit TtyRenderer(int inputFd = 0, int outputFd = 1);
    ~TtyRenderer() override;
    TtyRenderer(const TtyRenderer&) = delete;
    TtyRenderer& operator=(const TtyRenderer&) = delete;

    void PollInput(UIRoot& root) override;
    void Render(const UIRoot& root) override;

    // Called in the input step for each key that pressed no button (any key
    // but Enter, y, Esc and n, and those when no such button is on screen).
    void SetUnusedKeyHandler(std::function<void()> handler) { unusedKey_ = std::move(handler); }

    // The keys in bytes read from a terminal: an escape sequence (arrows,
    // function keys) is one Other key, a lone Esc is Cancel.
    static std::vector<Key> ParseKeys(std::string_view bytes);

private:
    int input_, output_;
    bool inputOpen_ = true;
    std::function<void()> unusedKey_;
};

}  // namespace uikit

}  // namespace hotstart
