// The terminal renderer.
//
// [SECTION] terminal mode
// [SECTION] keys
// [SECTION] drawing

#include "hotstart/uikit/TtyRenderer.h"

#include <fmt/format.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>

#include "hotstart/uikit/UIConfig.h"
#include "hotstart/uikit/UIRoot.h"
#include "uikit/view_internal.h"

namespace hotstart {

namespace uikit {

namespace {

// [SECTION] terminal mode

constexpr std::string_view kEnterScreen = "\x1b[?1049h\x1b[?25l";
// Undoes kEnterScreen in reverse order; the reset in front ends an underline that was cut off in
// the middle of a drawing.
constexpr std::string_view kLeaveScreen = "\x1b[0m\x1b[?25h\x1b[?1049l";

void WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        // An interrupted write is tried again and a partial one goes on with the rest. Any other
        // error drops what remains without a report.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        bytes.remove_prefix(std::size_t(n));
    }
}

// Plain data, so that the signal handler may read it.
struct Terminal {
    // Set once the other fields are filled and cleared at the start of a restore, so that the
    // destructor, exit and signal paths do not restore twice.
    volatile sig_atomic_t active = 0;
    int input = -1, output = -1;
    bool raw = false;
    termios saved{};
};
// Global because an exit or signal handler is given no renderer to work on.
Terminal terminal;

// Async-signal-safe: tcsetattr and write only.
void RestoreTerminal() {
    if (!terminal.active) return;
    terminal.active = 0;
    if (terminal.raw) ::tcsetattr(terminal.input, TCSANOW, &terminal.saved);
    WriteAll(terminal.output, kLeaveScreen);
}

void OnFatalSignal(int signal) {
    RestoreTerminal();
    // With the default action back, the raised signal ends the process, and its parent still sees
    // which signal it was.
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

void InstallGuards() {
    // Later renderers must not register the exit handler again.
    static bool installed = false;
    if (installed) return;
    installed = true;
    std::atexit(RestoreTerminal);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction current {};
        // Only the default action is replaced: a handler of the program, or a signal it ignores
        // (as SIGHUP under nohup), stays as it is.
        if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
            std::signal(signal, OnFatalSignal);
        }
    }
}

void TakeTerminal(int input, int output) {
    InstallGuards();
    terminal.input = input;
    terminal.output = output;
    terminal.raw = false;
    // A pipe or file has no mode to change: raw stays false and the restore leaves the input
    // alone, though the output still enters the alternate screen.
    if (::isatty(input) && ::tcgetattr(input, &terminal.saved) == 0) {
        termios raw = terminal.saved;
        // Keys arrive one by one and unechoed; Ctrl-C still interrupts.
        raw.c_lflag &= ~(ICANON | ECHO);
        // With both at 0 a read returns at once, whether or not a key is waiting.
        raw.c_cc[VMIN] = 0;
        raw.c_cc[VTIME] = 0;
        terminal.raw = ::tcsetattr(input, TCSANOW, &raw) == 0;
    }
    terminal.active = 1;
    WriteAll(output, kEnterScreen);
}

}  // namespace

TtyRenderer::TtyRenderer(int inputFd, int outputFd) : input_(inputFd), output_(outputFd) {
    TakeTerminal(input_, output_);
}

TtyRenderer::~TtyRenderer() { RestoreTerminal(); }

// [SECTION] keys

std::vector<TtyRenderer::Key> TtyRenderer::ParseKeys(std::string_view bytes) {
    std::vector<Key> keys;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (c == '\r' || c == '\n' || c == 'y' || c == 'Y') {
            keys.push_back(Key::Confirm);
            continue;
        }
        if (c == 'n' || c == 'N') {
            keys.push_back(Key::Cancel);
            continue;
        }
        if (c != '\x1b') {
            // A byte that continues a UTF-8 character is part of the key before it.
            if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) keys.push_back(Key::Other);
            continue;
        }
        // An Esc at the end of the bytes, or before anything but [ or O, is the Esc key itself.
        // The byte after it is then read as a key of its own.
        if (i + 1 >= bytes.size() || (bytes[i + 1] != '[' && bytes[i + 1] != 'O')) {
            keys.push_back(Key::Cancel);
            continue;
        }
        // CSI: parameters up to a final byte; SS3: one more byte.
        keys.push_back(Key::Other);
        // For Esc [ 1 5 ~ at indexes 0 to 4, i moves to 2, the loop below stops at 4 on the ~, and
        // the for loop steps past it. After Esc O, i is already on the last byte.
        i += 2;
        if (bytes[i - 1] == '[') {
            while (i < bytes.size() && (bytes[i] < 0x40 || bytes[i] > 0x7E)) ++i;
        }
    }
    return keys;
}

void TtyRenderer::PollInput(UIRoot& root) {
    if (!inputOpen_) return;
    pollfd ready{input_, POLLIN, 0};
    // Asked before reading, because a raw terminal without waiting keys also reads as 0 bytes,
    // which below means the end of input.
    if (::poll(&ready, 1, 0) <= 0 || !(ready.revents & (POLLIN | POLLHUP))) return;
    char bytes[64];
    ssize_t n = ::read(input_, bytes, sizeof bytes);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
        // Closed for good: a descriptor at its end keeps polling as ready and would be read again
        // at every step.
        inputOpen_ = false;
        return;
    }
    if (n < 0) return;
    for (Key key : ParseKeys(std::string_view(bytes, std::size_t(n)))) {
        // A key that presses nothing, be it another key or one without a matching button, goes to
        // unusedKey_ when that is set.
        const bool pressed = key != Key::Other && root.PressButton(key == Key::Confirm ? "confirm" : "cancel");
        if (!pressed && unusedKey_) unusedKey_();
    }
}

// [SECTION] drawing

namespace {

constexpr int kBarWidth = 30;
// In columns. It also keeps the subtractions in DrawWindow above zero before they become string
// lengths.
constexpr int kMinInner = 44;

std::string Underlined(const ViewElement& element) {
    if (!UIConfig::linkUnderline || element.links.empty()) return element.text;
    std::string out;
    // Links must come in ascending order without overlap, as each plain piece runs from the end of
    // one link to the start of the next.
    std::size_t at = 0;
    for (auto [begin, end] : element.links) {
        out.append(element.text, at, begin - at);
        out += "\x1b[4m";
        out.append(element.text, begin, end - begin);
        out += "\x1b[24m";
        at = end;
    }
    out.append(element.text, at);
    return out;
}

std::string ButtonLabel(const ViewButton& button) {
    if (button.role == "confirm") return "[Enter/y " + button.title + "]";
    if (button.role == "cancel") return "[Esc/n " + button.title + "]";
    return "[" + button.title + "]";
}

std::string ButtonRow(const std::vector<ViewButton>& buttons) {
    std::string row;
    for (const auto& button : buttons) {
        if (!row.empty()) row += "   ";
        row += ButtonLabel(button);
    }
    return row;
}

std::string BarRow(const ViewElement& bar) {
    // A max of 0 gives an empty bar instead of a division by zero, and the clamp keeps both string
    // lengths from going negative.
    const double ratio = bar.max > 0 ? std::clamp(bar.value / bar.max, 0.0, 1.0) : 0.0;
    // The 0.5 rounds to the nearest mark: a ratio of 0.25 gives 7.5 + 0.5, so 8 of 30.
    const int filled = int(ratio * kBarWidth + 0.5);
    return "[" + std::string(std::size_t(filled), '#') + std::string(std::size_t(kBarWidth - filled), '.') + "] " +
           fmt::format("{:3.0f}%", ratio * 100);
}

// One row of the view: the text as drawn and its width in columns.
struct Row {
    std::string drawn;
    // Measured on the text without escape sequences, which take up no columns.
    int width;
    bool panel;  // inside a panel's frame
};

void AddRow(std::vector<Row>& rows, std::string plain, std::string drawn, bool panel) {
    rows.push_back({std::move(drawn), DisplayWidth(plain), panel});
}

std::vector<Row> RowsOf(const ViewWindow& window) {
    std::vector<Row> rows;
    for (const auto& element : window.elements) {
        switch (element.kind) {
            case ViewElement::Kind::Text: AddRow(rows, element.text, Underlined(element), false); break;
            case ViewElement::Kind::Bar: {
                std::string bar = BarRow(element);
                AddRow(rows, bar, bar, false);
                break;
            }
            case ViewElement::Kind::Button: {
                std::string buttons = ButtonRow(element.buttons);
                AddRow(rows, buttons, buttons, false);
                break;
            }
            case ViewElement::Kind::Panel: {
                AddRow(rows, element.text, Underlined(element), true);
                std::string buttons = ButtonRow(element.buttons);
                // The buttons form another panel row, so they land inside the same frame as the
                // text.
                if (!buttons.empty()) AddRow(rows, buttons, buttons, true);
                break;
            }
        }
    }
    return rows;
}

std::string Padded(const Row& row, int width) {
    return row.drawn + std::string(std::size_t(std::max(0, width - row.width)), ' ');
}

void DrawWindow(const ViewWindow& window, std::string& out) {
    const std::vector<Row> rows = RowsOf(window);
    int inner = std::max(kMinInner, DisplayWidth(window.name) + 2);
    // A panel row needs 4 more columns for the frame of its own.
    for (const auto& row : rows) inner = std::max(inner, row.width + (row.panel ? 4 : 0));
    // Rules and rows all come to inner + 4 columns. With inner at 44, this rule is 1 + 46 + 1 = 48
    // and the panel's is 3 + 42 + 3 = 48.
    const std::string rule = "+" + std::string(std::size_t(inner + 2), '-') + "+\r\n";
    const std::string panelRule = "| +" + std::string(std::size_t(inner - 2), '-') + "+ |\r\n";
    out += " " + window.name + "\r\n" + rule;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        // Neighbouring panel rows share one frame, so its rule is drawn only where a run of them
        // starts or ends.
        const bool opens = row.panel && (i == 0 || !rows[i - 1].panel);
        const bool closes = row.panel && (i + 1 == rows.size() || !rows[i + 1].panel);
        if (opens) out += panelRule;
        out += row.panel ? "| | " + Padded(row, inner - 4) + " | |\r\n" : "| " + Padded(row, inner) + " |\r\n";
        if (closes) out += panelRule;
    }
    out += rule;
}

}  // namespace

void TtyRenderer::Render(const UIRoot& root) {
    // Clearing and drawing go out together, so the screen does not stay blank while the view is
    // being built.
    std::string out = "\x1b[H\x1b[2J";
    for (const auto& window : BuildView(root)) DrawWindow(window, out);
    WriteAll(output_, out);
}

}  // namespace uikit

}  // namespace hotstart
