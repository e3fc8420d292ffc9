/*
 * Decides whether the window can have a display by asking the platform check which display
 * variables are unset. The environment map is looked up through a callback. A reason line is
 * returned only when the check names a missing variable.
 */
#include "bootstrap/app/window_display.h"

#include <string_view>

#include "platform/system/display_environment.h"

namespace orvant::doskin {

std::optional<std::string> missingDisplayReason(const Environment& environment) {
  const std::optional<std::string> unset =
      platform::missingDisplayVariables([&](std::string_view name) -> std::optional<std::string> {
        const auto found = environment.find(name);
        if (found == environment.end()) return std::nullopt;
        return found->second;
      });
  // No variable is named, so a display is reachable or none is needed, and there is nothing to
  // report.
  if (!unset) return std::nullopt;
  return "no display for the window (" + *unset + " not set); running headless";
}

}  // namespace orvant::doskin
