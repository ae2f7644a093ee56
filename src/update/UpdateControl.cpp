// What a host sees of the update and how it steers it (UpdateControl.h):
// the observer, the pause and the cancel, and the reports the update's steps
// make. Main thread only, like the steps themselves.
#include "hotstart/update/UpdateControl.h"

#include "hotstart/ui/UIUpdate.h"
#include "update/update_internal.h"

namespace hotstart {

namespace {
struct ControlState {
    UpdateObserver observer;
    UpdateStage stage = UpdateStage::None;
    bool paused = false;
    bool cancelRequested = false;
};

ControlState& State() {
    static ControlState state;
    return state;
}

void OnPanelShown(const std::string& message, int exitCode) {
    auto& observer = State().observer;
    if (observer.onMessage) observer.onMessage(message);
    if (exitCode == UIUpdate::kExitDeclined) {
        update_internal::ReportStage(UpdateStage::Confirming);
    } else {
        update_internal::ReportStage(UpdateStage::Stopped);
        update_internal::ReportOutcome(UpdateOutcome::Failed, message);
    }
}
}  // namespace

void UpdateControl::SetObserver(UpdateObserver observer) {
    State().observer = std::move(observer);
    UIUpdate::onPanelShown = OnPanelShown;
}

void UpdateControl::Pause() { State().paused = true; }
void UpdateControl::Resume() { State().paused = false; }
void UpdateControl::Cancel() { State().cancelRequested = true; }
UpdateStage UpdateControl::stage() { return State().stage; }
bool UpdateControl::paused() { return State().paused; }

namespace update_internal {

void ReportStage(UpdateStage stage) {
    auto& state = State();
    if (state.stage == stage) return;
    state.stage = stage;
    if (state.observer.onStage) state.observer.onStage(stage);
}

void ReportProgress(const UpdateProgress& progress) {
    if (State().observer.onProgress) State().observer.onProgress(progress);
}

void ReportOutcome(UpdateOutcome outcome, const std::string& reason) {
    if (State().observer.onOutcome) State().observer.onOutcome(outcome, reason);
    ReportAttempt(outcome, reason);
}

void WatchPanels() {
    if (!UIUpdate::onPanelShown) UIUpdate::onPanelShown = OnPanelShown;
}

bool TakeCancel() {
    const bool requested = State().cancelRequested;
    State().cancelRequested = false;
    return requested;
}

}  // namespace update_internal

}  // namespace hotstart
