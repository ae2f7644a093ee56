/*
 * Moves a window between hidden, shown and disposed, keeping its state, its place in the root's
 * list and the on-stage flag of its pane in step. A call that would not change the state returns
 * early, so the hooks run once per change. Show and Hide take a shared pointer to the window
 * itself, so a shared_ptr must already own it.
 */
#include "hotstart/uikit/Window.h"

#include "hotstart/uikit/UIRoot.h"

namespace hotstart {

namespace uikit {

Window::Window() = default;

Window::~Window() {
    if (contentPane_) contentPane_->onStage_ = false;
}

void Window::set_contentPane(std::shared_ptr<GComponent> pane) {
    if (contentPane_) contentPane_->onStage_ = false;
    contentPane_ = std::move(pane);
    SetOnStage(isShowing());
}

std::string Window::name() const { return contentPane_ ? contentPane_->name() : std::string(); }

void Window::SetOnStage(bool onStage) {
    if (!contentPane_ || contentPane_->onStage_ == onStage) return;
    contentPane_->onStage_ = onStage;
    MarkViewChanged();
}

void Window::Show() {
    if (state_ == State::Disposed || state_ == State::Shown) return;
    state_ = State::Shown;
    UIRoot::inst()->AddWindow(shared_from_this());
    SetOnStage(true);
    if (!inited_) {
        // Set before the call, so an OnInit that hides and shows the window again does not run
        // twice.
        inited_ = true;
        OnInit();
    }
    OnShown();
}

void Window::Hide() {
    if (state_ != State::Shown) return;
    state_ = State::Hidden;
    SetOnStage(false);
    // The root may hold the last reference: keep this window until OnHide ends.
    auto self = shared_from_this();
    UIRoot::inst()->RemoveWindow(this);
    OnHide();
}

void Window::Dispose() {
    if (state_ == State::Disposed) return;
    // Hide acts only while the state is Shown, so Disposed is set afterwards.
    Hide();
    state_ = State::Disposed;
    contentPane_.reset();
}

void Window::SetXY(float x, float y) {
    x_ = x;
    y_ = y;
    MarkViewChanged();
}

void Window::SetSize(float width, float height) {
    width_ = width;
    height_ = height;
    if (contentPane_) contentPane_->SetSize(width, height);
    MarkViewChanged();
}

void Window::Center() {
    auto* root = UIRoot::inst();
    SetXY((root->width() - width_) / 2, (root->height() - height_) / 2);
}

}  // namespace uikit

}  // namespace hotstart
