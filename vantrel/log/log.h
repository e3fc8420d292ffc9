// vantrel's log: one line on standard error per message. Every line vantrel
// writes goes through here, so that text from outside it (engine details,
// file and profile names, peers' lines) is escaped wherever it appears.
//
// Each line goes out in a single write of at most kMaxLogLineBytes, a longer
// message cut to fit (base/log_line.h), so lines logged from the main thread,
// the engine client's thread and the relay thread, and those of the other
// programs that share standard error, never interleave.
//
// Thread: any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace orvant {

inline constexpr std::string_view kGazeLogPrefix = "[gaze] ";

// Writes "[gaze] " + message + line feed to standard error, with control and
// bidirectional characters of the message escaped (base/outside_text.h).
void logErr(std::string_view message);

// Writes line + line feed to standard error without the "[gaze] " prefix,
// escaped the same way: the start-up line and the accuracy summary line,
// which begin "vantrel: ". `line` carries no line feed of its own.
void logUnprefixed(std::string_view line);

// Where lines go instead of standard error while a sink is set; the sink
// receives each line without the "[gaze] " prefix (when it has one) and
// without its line feed. For tests that check what was logged; pass an empty
// function to write to standard error again.
void setLogSinkForTesting(std::function<void(const std::string& message)> sink);

}  // namespace orvant
