// Whether this process's environment names a display for Qt's windowing
// system. Qt ends the process (SIGABRT) when no platform plugin starts, so
// the programs with windows ask first.
//
// Thread: pure function; any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace orvant::platform {

// One environment variable's value; nothing when it is unset.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The display variables that are missing ("DISPLAY", "WAYLAND_DISPLAY" or
// "DISPLAY and WAYLAND_DISPLAY") when every windowing system Qt would try
// here needs one that is unset or empty; nothing when one of them has its
// display named or needs none (like "offscreen"). Follows Qt's choice of
// platform: QT_QPA_PLATFORM (a list separated by ";", each name optionally
// followed by ":" and its settings), else Wayland before X11 in a Wayland
// session and X11 alone otherwise.
std::optional<std::string> missingDisplayVariables(const EnvironmentLookup& environment);

}  // namespace orvant::platform
