#include "player_ui.h"

#include <iostream>

bool PlayerUi::Start(const std::string& renderer, Answer answer, const std::string& audioOut) {
    if (renderer == "window") {
        std::cerr << "hotstart-player: --ui window is not available in this build\n";
        return false;
    }
    return true;
}

void PlayerUi::Stop() {}
