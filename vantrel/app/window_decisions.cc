/*
 * Turns a hide request, plus whether a system tray exists, into the window changes and log line
 * that the caller must apply. No window is touched here: callers act on the returned flags and log
 * `logLine` when it is non-empty. The two small helpers give the start-up line for a desktop
 * without a tray, and the page's hint key, which exists only without a tray.
 */
#include "vantrel/app/window_decisions.h"

namespace orvant {

HideEffects hideEffects(HideRequest request, bool trayAvailable, std::string_view relayAddress) {
  // The view is copied into a string once, so each branch can build its log line with `operator+`.
  const std::string relay(relayAddress);
  HideEffects effects;
  switch (request) {
    case HideRequest::statusPage:
      if (trayAvailable) {
        effects.hideStatusPage = true;
        effects.logLine =
            "status page hidden — still relaying calibrated gaze on " + relay + " (menu-bar 👁 to come back).";
      } else {
        effects.minimiseStatusPage = true;
        effects.logLine =
            "status page minimised — still relaying calibrated gaze on " + relay + " (no system tray: restore the "
            "status window to come back).";
      }
      break;
    // Only this request leaves `logLine` empty whatever the tray state, so nothing is logged when
    // the calibration window comes up.
    case HideRequest::calibrationWindowShown:
      // Without a tray the page stays where it is, behind the calibration
      // window: whatever ends that window, a window of ours is still there.
      effects.hideStatusPage = trayAvailable;
      break;
    case HideRequest::calibrationWindow:
      effects.hideCalibrationWindow = true;
      if (trayAvailable) {
        effects.logLine =
            "calibration window hidden — relaying on " + relay + ". Use the menu-bar 👁 icon to Recalibrate / Show "
            "window / Quit.";
      } else {
        // Without a tray the page was left behind the calibration window when that window came up,
        // so leaving the calibration window brings the page back.
        effects.showStatusPage = true;
        effects.logLine =
            "calibration window hidden — relaying on " + relay + ". Back to the status window (no system tray on "
            "this desktop).";
      }
      break;
  }
  return effects;
}

std::string noSystemTrayLine() {
  return "no system tray on this desktop — the status window stays on screen as the way back (minimised, never "
         "hidden)";
}

std::optional<std::string> statusPageHintKey(bool trayAvailable) {
  // With a tray the page shows no hint.
  if (trayAvailable) return std::nullopt;
  return "status.noTrayHint";
}

}  // namespace orvant
