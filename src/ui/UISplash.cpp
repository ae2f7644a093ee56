/*
 * Provides the splash window, created on first use and then shared, and plays the transition t0 of
 * its content pane.
 */
#include "hotstart/ui/UISplash.h"

#include "hotstart/diagnostics/D.h"
#include "ui/launcher_window_internal.h"
#include "hotstart/uikit/Transition.h"

namespace hotstart {

UISplash* UISplash::Instance() {
    if (!_instance) _instance = CreatUISplash();
    return _instance.get();
}

std::shared_ptr<UISplash> UISplash::CreatUISplash() { return CreateLauncherWindow<UISplash>("UISplash"); }

void UISplash::OnInit() { Window::OnInit(); }

void UISplash::OnShown() { Window::OnShown(); }

void UISplash::OnHide() { Window::OnHide(); }

void UISplash::PlayTranstion(std::function<void()> ac) {
    auto transition = contentPane() ? contentPane()->GetTransition("t0") : nullptr;
    // Without a pane or a transition, ac is dropped and never runs, so a caller waiting for it
    // hears nothing.
    if (!transition) {
        D::LogError("UISplash: the window has no transition t0");
        return;
    }
    transition->Play(std::move(ac), 1, 0);
}

}  // namespace hotstart
