// Which screen the calibration window covers, decided from a plain
// description of the screens so that it can be checked without a display.
//
// Thread: no shared state; any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "vantrel/app/app_options.h"

namespace orvant {

struct ScreenDescription {
  std::string outputName;  // the connector's name, "eDP-1", "HDMI-1", ...
  bool isMain = false;     // the screen of the key window (else the primary screen)
};

// A laptop panel: an output whose name begins with "eDP", "LVDS" or "DSI"
// (any case).
bool isBuiltInOutputName(const std::string& outputName);

// The index of the screen to use: the first built-in one, the first other
// one or the main one as selected; when that finds nothing, the main screen,
// else the first screen; nothing when there are no screens.
std::optional<size_t> chooseScreen(const std::vector<ScreenDescription>& screens, DisplaySelection selection);

}  // namespace orvant
