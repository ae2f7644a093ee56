// The immediate GUI in ImGui.
//
// [SECTION] input
// [SECTION] context and font
// [SECTION] one frame of a pass
// [SECTION] drawing ImGui's lists
#include "hotstart/engine/gui.h"

#include <imgui.h>

#include <cfloat>
#include <cstdint>
#include <cstdio>

#include "hotstart/engine/assets.h"
#include "hotstart/uikit/UIConfig.h"
#include "uikit/window/sdl/gui_internal.h"

namespace hotstart {

namespace uikit::sdl {

namespace {
// The atlas size of the GUI font; labels of other sizes scale it.
constexpr float kFontPixels = 16;

// The window shows nothing but its button: no decoration, no background, and a size that follows
// the content.
constexpr ImGuiWindowFlags kPlacedButtonFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground |
                                                ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_AlwaysAutoResize |
                                                ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav |
                                                ImGuiWindowFlags_NoMove;
// A layout window has no drag area: it stays where its rectangle puts it.
constexpr ImGuiWindowFlags kLayoutWindowFlags = ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoResize |
                                                ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings;

ImU32 ColorOf(const engine::Color& color) {
    return ImGui::ColorConvertFloat4ToU32(ImVec4(color.r, color.g, color.b, color.a));
}
}  // namespace

// [SECTION] input

ImmediateGui::ImmediateGui(SDL_Renderer* renderer, FontLibrary& fonts) : renderer_(renderer), fonts_(fonts) {}

// The context is null if no pass ever drew. Destroying it in the body comes before the members go,
// so the atlas is gone before fontAsset_ lets go of the bytes it uses.
ImmediateGui::~ImmediateGui() {
    if (context_) ImGui::DestroyContext(context_);
}

void ImmediateGui::MouseMoved(float x, float y) {
    mouseX_ = x;
    mouseY_ = y;
    mouseInside_ = true;
}

// A press is also latched in pressed_, since both press and release can arrive between two builds.
// Then down_ is false again, but Build still shows ImGui one frame with the button down, and the
// next frame's release makes the click.
void ImmediateGui::MouseButton(int index, bool down, float x, float y) {
    MouseMoved(x, y);
    // The position is already stored, so a button without an index, passed as -1, still moves the
    // pointer.
    if (index < 0 || index >= int(down_.size())) return;
    down_[std::size_t(index)] = down;
    if (down) pressed_[std::size_t(index)] = true;
}

// Several wheel events between two builds add up; Build hands over the sum and resets it.
void ImmediateGui::MouseWheel(float lines) { wheel_ += lines; }

void ImmediateGui::MouseLeft() { mouseInside_ = false; }

// Tests the rectangles of the last Build, which match what is on screen when the click arrives.
// Placed labels are not recorded, so clicks pass through them.
bool ImmediateGui::Covers(float x, float y) const {
    const SDL_FPoint point{x, y};
    for (const auto& window : windows_) {
        if (SDL_PointInFRect(&point, &window)) return true;
    }
    return false;
}

// [SECTION] context and font

void ImmediateGui::EnsureContext() {
    // ImGui's current context is global state, so it is selected again before each build.
    if (context_) {
        ImGui::SetCurrentContext(context_);
        return;
    }
    context_ = ImGui::CreateContext();
    ImGui::SetCurrentContext(context_);
    ImGuiIO& io = ImGui::GetIO();
    // Null names keep ImGui from writing its settings and log files.
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    // Tells ImGui that Draw honours VtxOffset, so one list may hold more vertices than a 16-bit
    // index can reach.
    io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
    ImGui::StyleColorsDark();
    LoadFont();
}

void ImmediateGui::LoadFont() {
    ImGuiIO& io = ImGui::GetIO();
    ImFont* font = nullptr;
    // The console shows what the game logs, Chinese included.
    const ImWchar* ranges = io.Fonts->GetGlyphRangesChineseSimplifiedCommon();
    if (const FontSource* source = fonts_.Resolve(UIConfig::defaultFont)) {
        ImFontConfig config;
        if (source->asset) {
            fontAsset_ = source->asset;
            // The atlas must not free these bytes: they belong to the asset, which fontAsset_
            // holds on to. That is also why the const_cast below only serves the signature.
            config.FontDataOwnedByAtlas = false;
            const auto bytes = fontAsset_->bytes();
            font = io.Fonts->AddFontFromMemoryTTF(const_cast<std::uint8_t*>(bytes.data()), int(bytes.size()),
                                                  kFontPixels, &config, ranges);
        } else {
            font = io.Fonts->AddFontFromFileTTF(source->file.c_str(), kFontPixels, &config, ranges);
        }
    }
    // ImGui's own font has Latin letters only; other characters show as '?'.
    if (!font) io.Fonts->AddFontDefault();
    unsigned char* pixels = nullptr;
    int width = 0, height = 0;
    // This call rasterizes the atlas, so the font must be added before it. The pixels belong to
    // the atlas and have to be uploaded before ClearTexData frees them.
    io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    fontTexture_.reset(SDL_CreateTexture(renderer_, SDL_PIXELFORMAT_RGBA32, SDL_TEXTUREACCESS_STATIC, width, height));
    if (fontTexture_) {
        SDL_UpdateTexture(fontTexture_.get(), nullptr, pixels, width * 4);
        SDL_SetTextureBlendMode(fontTexture_.get(), SDL_BLENDMODE_BLEND);
    }
    io.Fonts->SetTexID(fontTexture_.get());
    // The atlas keeps its texture; the pixels on the CPU side are not needed again.
    io.Fonts->ClearTexData();
}

// [SECTION] one frame of a pass

// Walks the recorded elements, opening and closing ImGui containers as they
// were opened and closed in the pass; what a faulty pass left open is closed
// at the end.
class ImmediateGui::Frame {
public:
    explicit Frame(std::vector<SDL_FRect>& windows) : windows_(windows) {}

    void Add(const engine::GuiElement& e, std::size_t index) {
        using Kind = engine::GuiElement::Kind;
        // Inside a container ImGui lays elements out; outside, labels and buttons use their own
        // rectangles, while spaces, scroll views and groups are skipped.
        const bool inside = !open_.empty();
        switch (e.kind) {
            case Kind::Label: inside ? LayoutLabel(e) : PlacedLabel(e); break;
            case Kind::Button: inside ? LayoutButton(e, index) : PlacedButton(e, index); break;
            case Kind::Space:
                if (inside) ImGui::Dummy(ImVec2(0, e.height));
                break;
            case Kind::Window: OpenWindow(e); break;
            case Kind::EndWindow: CloseWindow(); break;
            case Kind::ScrollView:
                if (inside) OpenScrollView(e, index);
                break;
            case Kind::EndScrollView: CloseTop(Open::ScrollView); break;
            case Kind::Vertical:
                if (inside) {
                    ImGui::BeginGroup();
                    open_.push_back(Open::Group);
                }
                break;
            case Kind::EndVertical: CloseTop(Open::Group); break;
        }
    }

    // ImGui needs an end for each begin before Render, so this must run after the last Add.
    void Finish() {
        while (!open_.empty()) Close();
    }

private:
    enum class Open { Window, ScrollView, Group };

    void PlacedLabel(const engine::GuiElement& e) {
        const float size = e.style.fontSize > 0 ? float(e.style.fontSize) : ImGui::GetFontSize();
        // ImGui wants corners, not a size: a rectangle at (10, 20) of 100 by 30 gives (10, 20,
        // 110, 50). Text beyond it is cut, not wrapped.
        const ImVec4 clip(e.rect.x, e.rect.y, e.rect.x + e.rect.width, e.rect.y + e.rect.height);
        ImGui::GetForegroundDrawList()->AddText(ImGui::GetFont(), size, ImVec2(e.rect.x, e.rect.y),
                                                ColorOf(e.style.normalTextColor), e.text.data(),
                                                e.text.data() + e.text.size(), 0.0f, &clip);
    }

    void LayoutLabel(const engine::GuiElement& e) {
        // The wrap position counts from the window's left edge, so the cursor is added: at 8 with
        // a width of 200, lines wrap at 208.
        if (e.width > 0) ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + e.width);
        ImGui::TextUnformatted(e.text.data(), e.text.data() + e.text.size());
        if (e.width > 0) ImGui::PopTextWrapPos();
    }

    void LayoutButton(const engine::GuiElement& e, std::size_t index) {
        // ImGui derives a button's id from its text; the index keeps two buttons with the same
        // text apart.
        ImGui::PushID(int(index));
        if (ImGui::Button(e.text.c_str())) engine::Gui::InjectClick(e.text);
        ImGui::PopID();
    }

    // A button the layout put on the screen: a bare window of its own at the
    // button's rectangle.
    void PlacedButton(const engine::GuiElement& e, std::size_t index) {
        char name[32];
        // The index makes the name unique within a pass. It has to stay the same from press to
        // release, or ImGui loses the click.
        std::snprintf(name, sizeof name, "##placed%zu", index);
        ImGui::SetNextWindowPos(ImVec2(e.rect.x, e.rect.y));
        // Exactly the button's size: a bigger window would cover the next button.
        ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
        ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
        // ImGui's default minimum size would enlarge the window of a small button.
        ImGui::PushStyleVar(ImGuiStyleVar_WindowMinSize, ImVec2(1, 1));
        ImGui::Begin(name, nullptr, kPlacedButtonFlags);
        if (ImGui::Button(e.text.c_str(), ImVec2(e.rect.width, e.rect.height))) engine::Gui::InjectClick(e.text);
        // Must stand between Begin and End, as it reads the current window.
        Remember();
        ImGui::End();
        ImGui::PopStyleVar(3);
    }

    void OpenWindow(const engine::GuiElement& e) {
        // The id keeps the window's state while its title changes.
        title_.assign(e.text);
        char suffix[32];
        // ImGui hashes only the part from "###" on: "Log###window7" and "Log (3)###window7" are
        // the same window.
        std::snprintf(suffix, sizeof suffix, "###window%d", e.id);
        title_ += suffix;
        ImGui::SetNextWindowPos(ImVec2(e.rect.x, e.rect.y));
        ImGui::SetNextWindowSize(ImVec2(e.rect.width, e.rect.height));
        // The result of Begin is ignored on purpose: End is due even when the window is collapsed
        // or clipped.
        ImGui::Begin(title_.c_str(), nullptr, kLayoutWindowFlags);
        Remember();
        open_.push_back(Open::Window);
    }

    // Also closes what was left open inside: with a window, a scroll view and a group on the
    // stack, the group goes first and the window last. Outer windows stay open.
    void CloseWindow() {
        while (!open_.empty()) {
            const bool window = open_.back() == Open::Window;
            Close();
            if (window) return;
        }
    }

    void OpenScrollView(const engine::GuiElement& e, std::size_t index) {
        // Adding 1 keeps the first element's pointer from being null. The id follows the element's
        // index, so the scroll position carries over while the pass keeps its order.
        const ImGuiID id = ImGui::GetID(reinterpret_cast<const void*>(static_cast<std::uintptr_t>(index + 1)));
        ImGui::BeginChild(id, ImVec2(e.width, e.height), false,
                          ImGuiWindowFlags_AlwaysVerticalScrollbar | ImGuiWindowFlags_HorizontalScrollbar);
        open_.push_back(Open::ScrollView);
    }

    // An end that matches no open container is left out.
    void CloseTop(Open kind) {
        // With a scroll view on top, a stray group end does nothing; closing out of order would
        // break ImGui's nesting.
        if (!open_.empty() && open_.back() == kind) Close();
    }

    // Needs a container on the stack; the callers check that first.
    void Close() {
        switch (open_.back()) {
            case Open::Window: ImGui::End(); break;
            case Open::ScrollView: ImGui::EndChild(); break;
            case Open::Group: ImGui::EndGroup(); break;
        }
        open_.pop_back();
    }

    // The current window's rectangle, for routing the next clicks.
    void Remember() {
        const ImVec2 at = ImGui::GetWindowPos(), size = ImGui::GetWindowSize();
        windows_.push_back({at.x, at.y, size.x, size.y});
    }

    std::vector<SDL_FRect>& windows_;
    // Innermost last. Scroll views and groups are pushed only when something is open, so the
    // bottom entry is always a window.
    std::vector<Open> open_;
    std::string title_;
};

void ImmediateGui::Build(const std::vector<engine::GuiElement>& pass, int width, int height, float dt) {
    // No ImGui at all until a pass draws something (most runs have no GUI).
    if (!context_ && pass.empty()) return;
    // From the first drawn pass on, empty passes are built too; otherwise the last windows would
    // stay on screen and keep taking clicks.
    EnsureContext();
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(float(width), float(height));
    // ImGui needs a positive step, so a frame with no time passed counts as a sixtieth of a
    // second.
    io.DeltaTime = dt > 0 ? dt : 1.0f / 60;
    // The lowest float is ImGui's mark for no mouse, so nothing stays hovered after the pointer
    // leaves.
    io.MousePos = mouseInside_ ? ImVec2(mouseX_, mouseY_) : ImVec2(-FLT_MAX, -FLT_MAX);
    for (std::size_t i = 0; i < down_.size(); ++i) io.MouseDown[i] = down_[i] || pressed_[i];
    pressed_ = {};
    io.MouseWheel = wheel_;
    wheel_ = 0;

    ImGui::NewFrame();
    // Cleared before the walk, which fills it again through Frame's reference.
    windows_.clear();
    Frame frame(windows_);
    for (std::size_t i = 0; i < pass.size(); ++i) frame.Add(pass[i], i);
    frame.Finish();
    ImGui::Render();
    built_ = true;
}

// [SECTION] drawing ImGui's lists

void ImmediateGui::Draw() {
    // Build leaves the lists in the context, so drawing again without a new build repeats the same
    // picture.
    if (!context_ || !built_) return;
    ImGui::SetCurrentContext(context_);
    const ImDrawData* data = ImGui::GetDrawData();
    if (!data) return;
    for (int n = 0; n < data->CmdListsCount; ++n) {
        const ImDrawList* list = data->CmdLists[n];
        const ImDrawVert* vertices = list->VtxBuffer.Data;
        const ImDrawIdx* indices = list->IdxBuffer.Data;
        for (const ImDrawCmd& cmd : list->CmdBuffer) {
            if (cmd.UserCallback) continue;
            const ImVec2 origin = data->DisplayPos;
            // The clip rectangle holds two corners: (10, 20, 110, 70) with the origin at zero
            // becomes x 10, y 20, width 100, height 50.
            const SDL_Rect clip{int(cmd.ClipRect.x - origin.x), int(cmd.ClipRect.y - origin.y),
                                int(cmd.ClipRect.z - cmd.ClipRect.x), int(cmd.ClipRect.w - cmd.ClipRect.y)};
            if (clip.w <= 0 || clip.h <= 0) continue;
            SDL_RenderSetClipRect(renderer_, &clip);
            const ImDrawVert* first = vertices + cmd.VtxOffset;
            // Position, colour and texture coordinates sit in the same vertex struct, so all three
            // strides are its size. Indices count from the command's first vertex, so the vertex
            // count shrinks by the same offset.
            SDL_RenderGeometryRaw(renderer_, static_cast<SDL_Texture*>(cmd.GetTexID()), &first->pos.x,
                                  sizeof(ImDrawVert), reinterpret_cast<const SDL_Color*>(&first->col),
                                  sizeof(ImDrawVert), &first->uv.x, sizeof(ImDrawVert),
                                  list->VtxBuffer.Size - int(cmd.VtxOffset), indices + cmd.IdxOffset,
                                  int(cmd.ElemCount), sizeof(ImDrawIdx));
        }
    }
    // The clip is renderer state; left set, it would cut whatever is drawn next.
    SDL_RenderSetClipRect(renderer_, nullptr);
}

}  // namespace uikit::sdl

}  // namespace hotstart
