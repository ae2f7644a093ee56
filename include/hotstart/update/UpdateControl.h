#pragma once
// What a host sees of the update, and how it steers it.
//
//   hotstart::UpdateControl::SetObserver({
//       .onStage = [](hotstart::UpdateStage stage) { ... },
//       .onProgress = [](const hotstart::UpdateProgress& p) { draw(p.bytesDone, p.bytesTotal); },
//       .onMessage = [](const std::string& text) { ... },          // a panel the update window shows
//       .onOutcome = [](hotstart::UpdateOutcome outcome, const std::string& reason) { ... },
//   });
//   ... the app goes to the background:   hotstart::UpdateControl::Pause();
//   ... and comes back:                   hotstart::UpdateControl::Resume();
//   ... the player gives up:              hotstart::UpdateControl::Cancel();
//
// Stages of one start, in order (each reported once, when it begins):
//   CheckingVersion  the version check and the remote version file
//   Planning         the manifests compared
//   Confirming       the size question is asked
//   Downloading      files on their way into staging (Paused while paused)
//   Committing       every file verified: the update is being stored
//   LoadingCode      the code images are read
//   Running          the game's root object exists: the outcome follows
//   Stopped          a message stops the start, or the update was cancelled
//
// Threads: every call is for the main thread, and every callback is made on
// it, inside the frame's routines; a callback may call Pause, Resume or
// Cancel. The observer is kept until it is replaced (an empty one removes it).
//
// Pause: the transfers in flight are stopped at once, their bodies kept on
// disk; nothing new starts. Resume: the download goes on where it was, each
// kept body continued with a Range request. Outside the download, a pause is
// held for it: a download that begins while paused begins paused. Cancel:
// the download stops (its bodies kept for the next start), nothing is
// stored, and the outcome is Cancelled; before the download, the update
// ends the same way when it would begin. After a cancel the launcher does
// nothing more: the host decides (quit, or try again at the next start).
#include <cstdint>
#include <functional>
#include <string>

#include "hotstart/export.h"

namespace hotstart {

enum class UpdateStage { None, CheckingVersion, Planning, Confirming, Downloading, Paused, Committing, LoadingCode, Running, Stopped };

enum class UpdateOutcome {
    Current,    // the game ran without an update: the stored or packaged version was the one to run
    Updated,    // an update was stored, and the game ran it
    Failed,     // a message stopped the start (reason: its log line)
    Cancelled,  // Cancel ended the update
};

struct UpdateProgress {
    std::int64_t bytesDone = 0;   // of the plan, in hand (staged, or arrived of the files on their way)
    std::int64_t bytesTotal = 0;  // what the size question counted
    double bytesPerSecond = 0;    // over the last few seconds; 0 until known
    double secondsLeft = 0;       // at that speed; 0 until known
};

struct UpdateObserver {
    std::function<void(UpdateStage)> onStage;
    std::function<void(const UpdateProgress&)> onProgress;
    std::function<void(const std::string& message)> onMessage;
    std::function<void(UpdateOutcome, const std::string& reason)> onOutcome;
};

class HOTSTART_API UpdateControl {
public:
    static void SetObserver(UpdateObserver observer);
    static void Pause();
    static void Resume();
    static void Cancel();
    // The game runs well: the version an update stored is off probation
    // (setting "probation"). The game calls it once it is up, e.g. from its
    // first frame; without it, the setting "probationSeconds" of running
    // counts as the report. Main thread only.
    static void ReportHealthy();
    static UpdateStage stage();
    static bool paused();
};

}  // namespace hotstart
