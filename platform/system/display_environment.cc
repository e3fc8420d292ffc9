/*
 * Decides whether Qt will find a display. platformCandidates turns QT_QPA_PLATFORM into the
 * ordered plugin names, or falls back on the session type. missingDisplayVariables walks that
 * list, stops at the first platform that is usable, and otherwise names every display variable the
 * list wanted.
 */
#include "platform/system/display_environment.h"

#include <vector>

namespace orvant::platform {
namespace {

std::string valueOf(const EnvironmentLookup& environment, std::string_view name) {
  return environment(name).value_or(std::string());
}

// The platform names Qt tries, in order.
std::vector<std::string> platformCandidates(const EnvironmentLookup& environment) {
  const std::string requested = valueOf(environment, "QT_QPA_PLATFORM");
  std::vector<std::string> names;
  std::size_t start = 0;
  // The "<=" also yields the empty entry after a trailing ";" or of an empty value, which is
  // skipped; "wayland:x=1;xcb" gives "wayland", then "xcb".
  while (start <= requested.size()) {
    std::size_t end = requested.find(';', start);
    if (end == std::string::npos) end = requested.size();
    const std::string entry = requested.substr(start, end - start);
    const std::string name = entry.substr(0, entry.find(':'));
    if (!name.empty()) names.push_back(name);
    start = end + 1;
  }
  if (names.empty()) {
    if (valueOf(environment, "XDG_SESSION_TYPE") == "wayland") return {"wayland", "xcb"};
    return {"xcb"};
  }
  return names;
}

}  // namespace

std::optional<std::string> missingDisplayVariables(const EnvironmentLookup& environment) {
  bool wantsX11 = false;
  bool wantsWayland = false;
  for (const std::string& name : platformCandidates(environment)) {
    if (name == "xcb") {
      if (!valueOf(environment, "DISPLAY").empty()) return std::nullopt;
      wantsX11 = true;
    } else if (name.rfind("wayland", 0) == 0) {
      if (!valueOf(environment, "WAYLAND_DISPLAY").empty()) return std::nullopt;
      wantsWayland = true;
    } else {
      // offscreen, minimal, vnc, eglfs, linuxfb ... need no display server.
      return std::nullopt;
    }
  }
  std::string unset;
  if (wantsX11) unset = "DISPLAY";
  // The list is never empty, so at least one flag is set; both set gives "DISPLAY and
  // WAYLAND_DISPLAY".
  if (wantsWayland) unset += unset.empty() ? "WAYLAND_DISPLAY" : " and WAYLAND_DISPLAY";
  return unset;
}

}  // namespace orvant::platform
