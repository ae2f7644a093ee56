#pragma once
// The terminal renderer: a live view of the shown windows and keys for their
// buttons.
//
//   uikit::SetRenderer(std::make_unique<uikit::TtyRenderer>());   // stdin, stdout
//   ... Enter or y presses the "confirm" button on screen, Esc or n "cancel"
//   uikit::SetRenderer(nullptr);                                   // terminal restored
//
// While it lives, a terminal input is in raw mode without echo (signals keep
// working) and the output shows the alternate screen without a cursor. Both
// are restored when it goes, at exit, and on SIGINT, SIGTERM and SIGHUP
// (where no other handler is installed). Every render draws the whole view
// again, so lines another writer left on the terminal go at the next change.

#include <string_view>
#include <vector>

#include "uikit/Renderer.h"

namespace uikit {

class TtyRenderer : public Renderer {
public:
    enum class Key { Confirm, Cancel };

    explicit TtyRenderer(int inputFd = 0, int outputFd = 1);
    ~TtyRenderer() override;
    TtyRenderer(const TtyRenderer&) = delete;
    TtyRenderer& operator=(const TtyRenderer&) = delete;

    void PollInput(UIRoot& root) override;
    void Render(const UIRoot& root) override;

    // The keys in bytes read from a terminal; escape sequences of other keys
    // (arrows, function keys) are skipped, a lone Esc is Cancel.
    static std::vector<Key> ParseKeys(std::string_view bytes);

private:
    int input_, output_;
    bool inputOpen_ = true;
};

}  // namespace uikit
