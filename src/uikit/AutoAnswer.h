#pragma once
// Automatic answers to a yes/no question, for runs without anyone at the
// keyboard.
//
//   uikit::SetAutoAnswer(uikit::Answer::Confirm);      // the player's --yes
//   ... a window poses its question:
//   uikit::AskQuestion(btnConfirm, btnCancel);
//   ... the toolkit's next input step presses btnConfirm (when it is on screen)
//   uikit::ForgetQuestion();                           // the panel now asks something else
//
// States of the question: none -> asked (AskQuestion) -> none (answered in an
// input step, or ForgetQuestion). With Answer::Ask a question stays asked
// until a person presses a button or it is forgotten.

#include <memory>

namespace uikit {

class GButton;

enum class Answer { Ask, Confirm, Cancel };

void SetAutoAnswer(Answer answer);
Answer autoAnswer();

void AskQuestion(const std::shared_ptr<GButton>& confirm, const std::shared_ptr<GButton>& cancel);
void ForgetQuestion();

// The toolkit's input step: presses the chosen button of an asked question;
// returns whether it pressed one.
bool AnswerPendingQuestion();

}  // namespace uikit
