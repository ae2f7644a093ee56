#pragma once
// The splash window: the object "UISplash" of the UI package "UISplash" and
// its animation "t0".
//
//   UISplash::Instance()->PlayTranstion([] {   // the package must be added first
//       UISplash::Instance()->Dispose();       // the caller's business
//       uikit::UIPackage::RemovePackage("UISplash");
//   });
//
// States: not created -> shown (first Instance()) -> playing (PlayTranstion)
// -> the callback runs once, in the toolkit's transition step of the frame
// on which "t0" ends. Instance() keeps returning the window after Dispose.
// Without a "t0" PlayTranstion logs an error and the callback never runs.

#include <functional>
#include <memory>

#include "hotstart/export.h"
#include "hotstart/uikit/Window.h"

namespace hotstart {

class HOTSTART_API UISplash : public uikit::Window {
public:
    static UISplash* Instance();
    // A new window from the package, shown and sized to the UI root.
    static std::shared_ptr<UISplash> CreatUISplash();

    void PlayTranstion(std::function<void()> ac);

protected:
    void OnInit() override;
    void OnShown() override;
    void OnHide() override;

private:
    static inline std::shared_ptr<UISplash> _instance;
};

}  // namespace hotstart
