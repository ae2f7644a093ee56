/*
 * Keeps one process-wide question and presses its confirm or cancel button without a person when
 * an automatic answer is set. AskQuestion records the buttons, MarkQuestionShown then makes the
 * question eligible, and AnswerPendingQuestion presses one of them. The buttons are held weakly,
 * so a question does not keep them alive.
 */
#include "hotstart/uikit/AutoAnswer.h"

#include "hotstart/engine/log.h"
#include "hotstart/uikit/GObject.h"
#include "hotstart/uikit/Renderer.h"

namespace hotstart {

namespace uikit {

namespace {

struct Question {
    Answer answer = Answer::Ask;
    bool asked = false;
    bool shown = false;
    bool mayConfirm = true;
    std::weak_ptr<GButton> confirm, cancel;
};

Question& State() {
    static Question question;
    return question;
}

}  // namespace

void SetAutoAnswer(Answer answer) { State().answer = answer; }

Answer autoAnswer() { return State().answer; }

void AskQuestion(const std::shared_ptr<GButton>& confirm, const std::shared_ptr<GButton>& cancel, bool mayConfirm) {
    auto& question = State();
    question.asked = true;
    // A new question starts unshown even when it replaces a shown one, so it waits for its own
    // MarkQuestionShown.
    question.shown = false;
    question.mayConfirm = mayConfirm;
    question.confirm = confirm;
    question.cancel = cancel;
}

void ForgetQuestion() {
    auto& question = State();
    question.asked = false;
    question.shown = false;
    question.confirm.reset();
    question.cancel.reset();
}

void MarkQuestionShown() {
    auto& question = State();
    if (question.asked) question.shown = true;
}

bool AnswerPendingQuestion() {
    auto& question = State();
    if (!question.asked || !question.shown || question.answer == Answer::Ask) return false;
    // Confirm with mayConfirm false falls to the cancel button, just as Cancel does.
    const bool confirm = question.answer == Answer::Confirm && question.mayConfirm;
    auto button = (confirm ? question.confirm : question.cancel).lock();
    // Forgotten before the press, so that a question posed by the handler is not wiped. A button
    // that is gone or off screen uses the question up too.
    ForgetQuestion();
    if (!button || !button->onscreen()) {
        engine::Debug::LogWarning("uikit: the automatic answer found no button to press");
        return false;
    }
    // Said before the press: the handler may quit or show the next panel.
    if (Renderer* renderer = CurrentRenderer()) renderer->Note("answered [" + button->title() + "] automatically");
    engine::Debug::Log(confirm ? "uikit: answered confirm automatically" : "uikit: answered cancel automatically");
    if (!button->FireClick()) {
        engine::Debug::LogWarning("uikit: the automatic answer found no button to press");
        return false;
    }
    return true;
}

}  // namespace uikit

}  // namespace hotstart
