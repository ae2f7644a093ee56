/*
 * Holds the process's current renderer and reports the UI as text lines that tell only what
 * changed. LinesRenderer::Render compares the view built from the root with the windows and
 * summaries kept from its previous call, writes the differences and then keeps the new state.
 * CurrentRenderer lends a pointer that SetRenderer owns, so it must not be kept across the next
 * SetRenderer.
 */
#include "hotstart/uikit/Renderer.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "hotstart/uikit/TtyRenderer.h"
#include "uikit/view_internal.h"

namespace hotstart {

namespace uikit {

namespace {
std::unique_ptr<Renderer>& Current() {
    static std::unique_ptr<Renderer> renderer;
    return renderer;
}

void WriteStdout(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    // Flushed per line, so that a reader at the other end of a pipe sees it at once.
    std::fflush(stdout);
}
}  // namespace

std::unique_ptr<Renderer> CreateRenderer(std::string_view name) {
    if (name == "lines") return std::make_unique<LinesRenderer>();
    if (name == "tty") return std::make_unique<TtyRenderer>();
    if (name == "none") return std::make_unique<NoneRenderer>();
    // An unknown name gives null, which SetRenderer would take as no renderer.
    return nullptr;
}

void SetRenderer(std::unique_ptr<Renderer> renderer) {
    // The old one goes first: a terminal renderer gives the terminal back
    // before the next one takes it.
    Current().reset();
    Current() = std::move(renderer);
    // A new renderer has drawn nothing yet, even if no object changed.
    MarkViewChanged();
}

Renderer* CurrentRenderer() { return Current().get(); }

// [SECTION] lines

LinesRenderer::LinesRenderer(Writer writer) : writer_(writer ? std::move(writer) : Writer(WriteStdout)) {}

void LinesRenderer::Note(std::string_view text) { writer_("ui: " + std::string(text)); }

void LinesRenderer::Render(const UIRoot& root) {
    std::map<std::string, std::string, std::less<>> elements;
    std::vector<std::string> windows;
    for (const auto& window : BuildView(root)) {
        if (std::find(windows_.begin(), windows_.end(), window.name) == windows_.end()) {
            writer_("ui: window " + window.name + " shown");
        }
        windows.push_back(window.name);
        for (const auto& element : window.elements) {
            std::string summary = element.Summary();
            auto before = elements_.find(element.path);
            // elements_ still holds the previous render here, so an equal summary writes nothing.
            if (before == elements_.end() || before->second != summary) writer_("ui: " + element.path + " = " + summary);
            elements[element.path] = std::move(summary);
        }
    }
    for (const auto& name : windows_) {
        if (std::find(windows.begin(), windows.end(), name) == windows.end()) writer_("ui: window " + name + " hidden");
    }
    // An element of a window that went is covered by the window's line.
    for (const auto& entry : elements_) {
        const std::string& path = entry.first;
        if (elements.count(path)) continue;
        const bool windowShown = std::any_of(windows.begin(), windows.end(), [&](const std::string& name) {
            // The dot must follow the name: with "Main" shown, "Main.bar" belongs to it and
            // "Main2.bar" does not.
            return path.size() > name.size() && path.compare(0, name.size(), name) == 0 && path[name.size()] == '.';
        });
        if (windowShown) writer_("ui: " + path + " hidden");
    }
    elements_ = std::move(elements);
    windows_ = std::move(windows);
}

}  // namespace uikit

}  // namespace hotstart
