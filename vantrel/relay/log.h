// vantrel's log: one line on standard error per message, prefixed "[gaze] ".
//
// Each line goes out in a single write, so lines logged from the main thread,
// the engine client's thread and the relay thread never interleave.
//
// Thread: any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace orvant {

inline constexpr std::string_view kGazeLogPrefix = "[gaze] ";

// Writes "[gaze] " + message + line feed to standard error, with control and
// bidirectional characters of the message escapes (base/outside_text.h).
void logErr(std::string_view message);

// Where lines go instead of standard error while a sink is set; the sink
// receives the message without prefix and line feed. For tests that check
// what was logged; pass an empty function to write to standard error again.
void setLogSinkForTesting(std::function<void(const std::string& message)> sink);

}  // namespace orvant
