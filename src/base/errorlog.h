// The error log: one line per event, an RFC 3339 time (whole seconds, the
// local zone offset), a space and the text.
#pragma once

#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace quillmoor::base {

// Appends "<time> <text>\n" to the log file at path (mode 0600 when new). Line
// breaks inside text are kept, so a stack stays readable.
Status AppendErrorLog(const std::string& path, std::string_view text, Clock& clock = RealClock());

}  // namespace quillmoor::base
