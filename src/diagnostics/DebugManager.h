#pragma once
// The on-screen error console.
//
//   go->AddComponent<DebugManager>();   // subscribes to the engine log
//   DebugManager::Switch();             // window on, fresh list headed "1"
//
// The list, the window switch and the open count are process-wide and exist
// without a component; a component captures every engine error and exception
// (message, a line feed, the stack trace, two line feeds) and draws the
// "ShowError"/"Clear" buttons and, while on, the "Debug Error Window" through
// the immediate GUI. Main thread only.

#include <string>
#include <vector>

#include "hotstart/engine/behaviour.h"
#include "hotstart/engine/gui.h"
#include "hotstart/engine/log.h"

namespace hotstart {

class DebugManager : public engine::Behaviour {
public:
    static bool DebugInfo;
    static int DebugCount;
    static std::vector<std::string> errorInfoList;

    engine::Rect errorInfoWindowRect{80, 20, 800, 2000};

    static void Log(std::string str);
    static void Switch();

    void Awake() override;
    void OnGUI() override;

    engine::Vector2 scrollPosition() const { return errorInfoPos; }

private:
    static void HandleErrorLog(const std::string& logString, const std::string& stackTrace, engine::LogType type);
    void DebugErrorWindow(int windowID);

    engine::Vector2 errorInfoPos{0, 0};
};

}  // namespace hotstart
