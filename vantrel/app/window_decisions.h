// What showing and hiding the calibration application's windows comes to,
// with or without a system tray that hosts the status item.
//
// With a tray the status item is the way back, so both windows simply hide.
// Without one, a hidden application could not be reached again (while it
// still holds its ports), so the status page is never hidden: its own hide
// minimises it, it stays behind the calibration window while that window is
// up, and every way of leaving the calibration window brings it back
// restored, raised and active. Ctrl+Q quits from any window, and the page
// says so.
//
// Thread: no shared state; the calibration application's main thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvant {

// Every request that takes a window off the screen.
enum class HideRequest {
  // The status page's close button, Esc and "Hide to background (Esc)".
  statusPage,
  // The calibration window comes up in front of the status page: the page's
  // calibrate and accuracy buttons and "Recalibrate (9-point)".
  calibrationWindowShown,
  // Leaving the calibration window: Esc, its close button, the window
  // manager's close (Alt+F4 among them).
  calibrationWindow,
};

struct HideEffects {
  bool hideStatusPage = false;
  bool minimiseStatusPage = false;
  bool hideCalibrationWindow = false;
  // Back to the status page, restored, raised and active.
  bool showStatusPage = false;
  // Nothing to log when empty.
  std::string logLine;

  friend bool operator==(const HideEffects&, const HideEffects&) = default;
};

// The one decision every path that hides a window goes through. The log
// lines name `relayAddress`, where the relay listens ("127.0.0.1:PORT").
HideEffects hideEffects(HideRequest request, bool trayAvailable, std::string_view relayAddress);

// The line logged at start-up when no tray can host the status item.
std::string noSystemTrayLine();

// The localisation key of the status page's hint, when it shows one: without
// a tray it tells how to come back to the page and how to quit.
std::optional<std::string> statusPageHintKey(bool trayAvailable);

}  // namespace orvant
