#pragma once
// The player's choice of renderer, automatic answers and audio sink.
#include <string>

class PlayerUi {
public:
    enum class Answer { Ask, Confirm, Cancel };
    // False (with a message on stderr) when the choice cannot be honoured.
    bool Start(const std::string& renderer, Answer answer, const std::string& audioOut);
    void Stop();
};
