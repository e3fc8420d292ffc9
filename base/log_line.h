// One log line on standard error, written in a single write so that lines
// of different threads never interleave; the loop only finishes a write that
// a signal or a full pipe cut short. Nothing is escaped here: text from
// outside goes through escapeOutsideText first.
//
// Thread: any thread.
#pragma once

#include <string_view>

namespace orvant {

// Writes prefix + message + line feed to standard error.
void writeLogLine(std::string_view prefix, std::string_view message);

}  // namespace orvant
