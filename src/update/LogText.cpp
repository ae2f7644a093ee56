// The update's name for the one escaping rule of server text in log lines
// (util/LogText.h), which the modules below the update use too.
#include "update/update_internal.h"
#include "util/LogText.h"

namespace hotstart::update_internal {

std::string ForLog(std::string_view text, std::size_t maxChars) { return EscapeForLog(text, maxChars); }

}  // namespace hotstart::update_internal
