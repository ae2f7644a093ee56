/*
 * Sends a message by level: in debug mode on a phone it joins the on-screen list, and level 2 also
 * reaches the engine log; otherwise the level picks log, warning or error.
 */
#include "hotstart/diagnostics/D.h"

#include "diagnostics/DebugManager.h"
#include "hotstart/engine/application.h"
#include "hotstart/engine/log.h"

namespace hotstart {

void D::Route(int level, std::string_view message) {
    const bool onPhone = engine::Application::isMobilePlatform();
    if (AOTConst::debugMode && onPhone) {
        DebugManager::Log(std::string(message));
        if (level == 2) engine::Debug::LogError(message);
        return;
    }
    switch (level) {
        case 0: engine::Debug::Log(message); break;
        case 1: engine::Debug::LogWarning(message); break;
        default: engine::Debug::LogError(message); break;
    }
}

}  // namespace hotstart
