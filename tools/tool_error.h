#pragma once
// The failures of a subcommand: an error type per command whose kind is its
// exit code.
//
//   enum class PublishFailure : int { Failure = 1, Usage = 2, ... };
//   using PublishError = ToolError<PublishFailure>;
//   throw PublishError(PublishFailure::Usage, "the version must be 0 or more");
//
// tools/command_support.h turns one into the command's error line.

#include <stdexcept>
#include <string>

namespace hotstart::tool {

template <class Failure>
class ToolError : public std::runtime_error {
public:
    ToolError(Failure failure, const std::string& message) : std::runtime_error(message), failure_(failure) {}
    Failure failure() const { return failure_; }
    int exitCode() const { return static_cast<int>(failure_); }

private:
    Failure failure_;
};

}  // namespace hotstart::tool
