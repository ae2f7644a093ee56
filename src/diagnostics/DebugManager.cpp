/*
 * Collects error lines in one shared list and draws them in a window. Lines come from direct Log
 * calls and, once Awake has subscribed, from engine log events; OnGUI shows the list while
 * DebugInfo is on.
 */
#include "diagnostics/DebugManager.h"

namespace hotstart {

bool DebugManager::DebugInfo = false;
int DebugManager::DebugCount = 0;
std::vector<std::string> DebugManager::errorInfoList;

void DebugManager::Log(std::string str) { errorInfoList.push_back(std::move(str)); }

// Opening clears the list and heads it with the new count, so the third opening starts with "3";
// closing keeps the lines. The ShowError button flips the flag alone.
void DebugManager::Switch() {
    DebugInfo = !DebugInfo;
    if (DebugInfo) {
        ++DebugCount;
        errorInfoList.clear();
        errorInfoList.push_back(std::to_string(DebugCount));
    }
}

void DebugManager::Awake() {
    // Never unsubscribed: the handler touches only process-wide data.
    engine::Debug::logMessageReceived().Subscribe(&DebugManager::HandleErrorLog);
}

void DebugManager::HandleErrorLog(const std::string& logString, const std::string& stackTrace,
                                  engine::LogType type) {
    if (type != engine::LogType::Error && type != engine::LogType::Exception) return;
    std::string line;
    // The 3 covers the line feed after the message and the two after the stack trace.
    line.reserve(logString.size() + stackTrace.size() + 3);
    line += logString;
    line += '\n';
    line += stackTrace;
    line += "\n\n";
    Log(std::move(line));
}

void DebugManager::OnGUI() {
    engine::GuiLayout::Space(100);
    if (engine::GuiLayout::Button("ShowError")) {
        DebugInfo = !DebugInfo;
    } else if (engine::GuiLayout::Button("Clear")) {
        errorInfoList.clear();
    }
    if (DebugInfo) {
        errorInfoWindowRect = engine::GuiLayout::Window(
            1, errorInfoWindowRect, [this](int id) { DebugErrorWindow(id); }, "Debug Error Window");
    }
}

void DebugManager::DebugErrorWindow(int windowID) {
    errorInfoPos = engine::GuiLayout::BeginScrollView(errorInfoPos, false, true, 1000, 600);
    // Ends the groups in reverse order of opening, even if drawing a label throws.
    struct Close {
        ~Close() {
            engine::GuiLayout::EndVertical();
            engine::GuiLayout::EndScrollView();
        }
    };
    engine::GuiLayout::Space(30);
    engine::GuiLayout::BeginVertical();
    Close close;
    for (const auto& line : errorInfoList) engine::GuiLayout::Label(line, 800);
}

}  // namespace hotstart
