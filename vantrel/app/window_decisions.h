// What hiding one of the calibration application's windows comes to, with or
// without a system tray that hosts the status item.
//
// With a tray the status item is the way back, so both windows simply hide.
// Without one, a hidden application could not be reached again (while it
// still holds its ports), so the status page stays on screen: its own hide
// minimises it, and leaving the calibration window returns to it.
//
// Thread: no shared state; the calibration application's main thread.
#pragma once

#include <string>

namespace orvant {

struct HideEffects {
  bool hideStatusPage = false;
  bool minimiseStatusPage = false;
  bool hideCalibrationWindow = false;
  // The calibration window's Esc goes back to the status page.
  bool showStatusPage = false;
  std::string logLine;

  friend bool operator==(const HideEffects&, const HideEffects&) = default;
};

// The status page's close button, Esc and "Hide to background (Esc)".
HideEffects statusPageHideEffects(bool trayAvailable);

// Esc in the calibration window (the window itself is hidden in both cases).
HideEffects calibrationWindowHideEffects(bool trayAvailable);

// The line logged at start-up when no tray can host the status item.
std::string noSystemTrayLine();

}  // namespace orvant
