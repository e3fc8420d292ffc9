// What vantrel says when its windows cannot be shown. Qt ends the process
// (SIGABRT) when no platform plugin starts, for example without a display
// or with one that cannot be reached; the program intercepts that and ends
// with one line of its own instead. This part decides the line.
//
// Thread: pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/system/display_environment.h"

namespace orvant {

using platform::EnvironmentLookup;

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
