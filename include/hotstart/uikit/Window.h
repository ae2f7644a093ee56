#pragma once
// A window: a content pane shown on the UI root.
//
//   class Hello : public uikit::Window {
//   protected:
//       void OnShown() override { Window::OnShown(); ... contentPane()->GetChild("title") ... }
//   };
//   auto w = std::make_shared<Hello>();
//   w->set_contentPane(uikit::UIPackage::CreateObject("Hello", "Main"));
//   w->Show();                                 // OnInit (first show only), then OnShown
//   w->SetSize(uikit::UIRoot::inst()->width(), uikit::UIRoot::inst()->height());
//   w->Center();
//   w->Hide();                                 // OnHide
//   w->Dispose();                              // hidden if shown, pane released
//
// States (State), each change inside the call named:
//   Created   constructed, never shown
//   Shown     on the root (Show)
//   Hidden    off the root (Hide, or the engine ended)
//   Disposed  Dispose: the pane is released; Show does nothing any more
// Windows are held by std::shared_ptr: the root keeps the shown ones.

#include <memory>
#include <string>

#include "hotstart/export.h"
#include "hotstart/uikit/GObject.h"

namespace hotstart {

namespace uikit {

class HOTSTART_API Window : public std::enable_shared_from_this<Window> {
public:
    enum class State { Created, Shown, Hidden, Disposed };

    Window();
    virtual ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    const std::shared_ptr<GComponent>& contentPane() const { return contentPane_; }
    void set_contentPane(std::shared_ptr<GComponent> pane);
    // The pane's name ("" without a pane).
    std::string name() const;

    void Show();
    void Hide();
    void Dispose();
    State state() const { return state_; }
    bool isShowing() const { return state_ == State::Shown; }
    bool isDisposed() const { return state_ == State::Disposed; }

    float x() const { return x_; }
    float y() const { return y_; }
    float width() const { return width_; }
    float height() const { return height_; }
    void SetXY(float x, float y);
    void SetSize(float width, float height);
    // Centres the window on the UI root.
    void Center();

protected:
    // Runs once, inside the first Show, before OnShown.
    virtual void OnInit() {}
    // After each Show.
    virtual void OnShown() {}
    // After each Hide.
    virtual void OnHide() {}

private:
    friend class UIRoot;
    void SetOnStage(bool onStage);

    std::shared_ptr<GComponent> contentPane_;
    State state_ = State::Created;
    bool inited_ = false;
    float x_ = 0, y_ = 0, width_ = 0, height_ = 0;
};

}  // namespace uikit

}  // namespace hotstart
