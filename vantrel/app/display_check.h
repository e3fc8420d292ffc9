// What vantrel says when its windows cannot be shown. Qt ends the process
// (SIGABRT) when no platform plugin starts, for example without a display
// or with one that cannot be reached; the program intercepts that and ends
// with one line of its own instead. This part decides the line.
//
// Thread: pure functions; any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace orvant {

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

// Why the windows cannot be shown, as a short clause: the missing display
// variables ("DISPLAY not set") when those are the cause, else what Qt said
// about its platform before giving up (`platformWarning`, e.g. "could not
// connect to display :5"), else the first line of Qt's fatal message.
std::string noDisplayReason(const EnvironmentLookup& environment, std::string_view platformWarning,
                            std::string_view fatalMessage);

// "no display to show the windows on (<reason>); to run without a window,
// start with QT_QPA_PLATFORM=offscreen" (without the log prefix).
std::string noDisplayLine(std::string_view reason);

}  // namespace orvant
