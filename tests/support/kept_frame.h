#pragma once
// Marks a function that a test expects to find in a stack trace: never
// inlined, and its last call never turned into a jump, which in an optimised
// build would replace its frame by the callee's.
//
//   HOTSTART_KEEP_FRAME void LogFromNamedFunction() { hotstart::engine::Debug::LogError("boom"); }

#if defined(__clang__)
#define HOTSTART_KEEP_FRAME __attribute__((noinline, disable_tail_calls))
#else
#define HOTSTART_KEEP_FRAME __attribute__((noinline, optimize("no-optimize-sibling-calls")))
#endif
