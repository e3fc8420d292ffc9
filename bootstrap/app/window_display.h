// Whether doskin's window can be shown at all. Qt ends the process (SIGABRT)
// when its platform plugin finds no display, before the program can say
// anything, so window mode asks first and runs headless when there is none.
//
// Thread: pure function; any thread.
#pragma once

#include <optional>
#include <string>

#include "bootstrap/app/doskin_options.h"

namespace orvant::doskin {

// Absent when one of the windowing systems Qt would try here has a display
// to connect to (or needs none, like "offscreen"); otherwise why the window
// cannot be shown, as one log line. Follows Qt's choice of platform:
// QT_QPA_PLATFORM (a list separated by ";", each name optionally followed by
// ":" and its settings), else Wayland before X11 in a Wayland session and X11
// alone otherwise.
std::optional<std::string> missingDisplayReason(const Environment& environment);

}  // namespace orvant::doskin
