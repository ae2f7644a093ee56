#include "uikit/AutoAnswer.h"

#include "engine/log.h"
#include "uikit/GObject.h"

namespace uikit {

namespace {

struct Question {
    Answer answer = Answer::Ask;
    bool asked = false;
    std::weak_ptr<GButton> confirm, cancel;
};

Question& State() {
    static Question question;
    return question;
}

}  // namespace

void SetAutoAnswer(Answer answer) { State().answer = answer; }

Answer autoAnswer() { return State().answer; }

void AskQuestion(const std::shared_ptr<GButton>& confirm, const std::shared_ptr<GButton>& cancel) {
    auto& question = State();
    question.asked = true;
    question.confirm = confirm;
    question.cancel = cancel;
}

void ForgetQuestion() {
    auto& question = State();
    question.asked = false;
    question.confirm.reset();
    question.cancel.reset();
}

bool AnswerPendingQuestion() {
    auto& question = State();
    if (!question.asked || question.answer == Answer::Ask) return false;
    const bool confirm = question.answer == Answer::Confirm;
    auto button = (confirm ? question.confirm : question.cancel).lock();
    ForgetQuestion();
    if (!button || !button->FireClick()) {
        engine::Debug::LogWarning("uikit: the automatic answer found no button to press");
        return false;
    }
    engine::Debug::Log(confirm ? "uikit: answered confirm automatically" : "uikit: answered cancel automatically");
    return true;
}

}  // namespace uikit
