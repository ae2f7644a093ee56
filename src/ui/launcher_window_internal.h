#pragma once
// The launcher's windows are built the same way: the object of the same name
// as its package, shown full screen.

#include <memory>
#include <string>

#include "hotstart/diagnostics/D.h"
#include "hotstart/uikit/UIPackage.h"
#include "hotstart/uikit/UIRoot.h"

namespace hotstart {

template <class W>
std::shared_ptr<W> CreateLauncherWindow(const std::string& package) {
    auto view = uikit::UIPackage::CreateObject(package, package);
    if (!view) {
        // Without its package the window still exists, empty, so that the
        // launcher's calls on it do nothing instead of failing.
        D::LogError(package + ": the window has no content; add the package \"" + package + "\" first");
        view = std::make_shared<uikit::GComponent>();
        view->set_name(package);
    }
    auto window = std::make_shared<W>();
    window->set_contentPane(view);
    window->Show();
    auto* root = uikit::UIRoot::inst();
    window->SetSize(root->width(), root->height());
    window->Center();
    return window;
}

}  // namespace hotstart
