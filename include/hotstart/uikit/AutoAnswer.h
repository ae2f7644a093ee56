#pragma once
// Automatic answers to the question a panel asks, for runs without anyone at
// the keyboard.
//
//   uikit::SetAutoAnswer(uikit::Answer::Confirm);      // the player's --yes
//   ... a window shows a panel and poses its question:
//   uikit::AskQuestion(btnConfirm, btnCancel);
//   ... the frame renders the panel (the lines view prints its text); the
//   next frame's input step presses btnConfirm and the lines view prints
//   "ui: answered [确定] automatically"
//   uikit::ForgetQuestion();                           // the panel now asks something else
//
// States of the question: none -> asked (AskQuestion) -> shown (a render step
// has passed, MarkQuestionShown) -> none (answered in the next input step, or
// ForgetQuestion at any time). A question is never answered in the frame
// that asks it, so the panel is on screen, and in the lines view's output,
// before its answer. With Answer::Ask a question stays until a person
// presses a button or it is forgotten.

#include <memory>

#include "hotstart/export.h"

namespace hotstart {

namespace uikit {

class GButton;

enum class Answer { Ask, Confirm, Cancel };

HOTSTART_API void SetAutoAnswer(Answer answer);
HOTSTART_API Answer autoAnswer();

// `mayConfirm` false: an automatic confirm becomes a cancel (a question whose
// confirm could repeat for ever, such as a retry).
HOTSTART_API void AskQuestion(const std::shared_ptr<GButton>& confirm, const std::shared_ptr<GButton>& cancel,
                 bool mayConfirm = true);
HOTSTART_API void ForgetQuestion();

// The toolkit's input step: presses the chosen button of a question already
// shown; returns whether it pressed one.
HOTSTART_API bool AnswerPendingQuestion();
// The toolkit's render step has passed: an asked question is on screen.
HOTSTART_API void MarkQuestionShown();

}  // namespace uikit

}  // namespace hotstart
