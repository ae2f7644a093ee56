#pragma once
// The numbered durable steps of the data folder: every create, write, flush,
// rename, unlink and new folder that the update makes passes through Step,
// so that a test can stop the process at the n-th one and see them all.
//
//   StepTrace::Step(StepTrace::Kind::Rename, from, to);   // before the rename
//
// Two variables of the environment switch it on (both are read once):
//   HOTSTART_STOP_AT_STEP=N   the process is killed (SIGKILL) as step N is
//                             reached, before it is made: steps 1 to N-1 are done
//   HOTSTART_STEP_LOG=FILE    each step is appended to FILE as a line
//                             "N kind path" or "N rename from to"
// Without them a step costs one load of a flag. Steps may come from any
// thread; their numbers are given in the order they are reached.
#include <string_view>

namespace hotstart::StepTrace {

enum class Kind { Create, Write, Flush, Rename, Unlink, MakeFolder };

void Step(Kind kind, std::string_view path, std::string_view to = {});

}  // namespace hotstart::StepTrace
