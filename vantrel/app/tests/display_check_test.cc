/*
 * Tests how start-up explains a missing display. noDisplayReason takes an environment lookup, Qt's
 * platform warning and its fatal message. platform::missingDisplayVariables decides from the
 * environment alone whether a needed display variable is unset. The environment is faked through
 * lookupIn, so no real variables are read.
 */
#include "vantrel/app/display_check.h"

#include <map>

#include <gtest/gtest.h>

namespace orvant {
namespace {

EnvironmentLookup lookupIn(const std::map<std::string, std::string>& variables) {
  // The map is captured by value, so the lookup stays usable after the caller's map is gone.
  return [variables](std::string_view name) -> std::optional<std::string> {
    auto found = variables.find(std::string(name));
    if (found == variables.end()) return std::nullopt;
    return found->second;
  };
}

// The reason names the display variables when their absence is the cause,
// for the platforms Qt would try; otherwise Qt's own word on its platform,
// else the first line of its fatal message.
TEST(NoDisplayReasonTest, NamesWhatKeepsTheWindowsFromShowing) {
  const std::string fatal =
      "This application failed to start because no Qt platform plugin could be initialized. Reinstalling the "
      "application may fix this problem.\n\nAvailable platform plugins are: offscreen, xcb.";
  struct Case {
    const char* name;
    std::map<std::string, std::string> environment;
    std::string platformWarning;
    std::string want;
  };
  // An empty DISPLAY counts as unset, and a wayland session names both variables. A requested
  // platform decides which variable is named, and settings after a colon are ignored. Once a
  // usable variable is set, Qt's warning is the reason; with no warning, the fatal message is used
  // up to its first line break.
  const Case kCases[] = {
      {"nothing_set", {}, "could not connect to display ", "DISPLAY not set"},
      {"empty_display", {{"DISPLAY", ""}}, "could not connect to display ", "DISPLAY not set"},
      {"wayland_session", {{"XDG_SESSION_TYPE", "wayland"}}, "", "DISPLAY and WAYLAND_DISPLAY not set"},
      {"wayland_asked_for", {{"QT_QPA_PLATFORM", "wayland-egl"}, {"DISPLAY", ":0"}}, "", "WAYLAND_DISPLAY not set"},
      {"x11_asked_for_with_settings", {{"QT_QPA_PLATFORM", "xcb:nograb"}}, "", "DISPLAY not set"},
      {"display_unreachable", {{"DISPLAY", ":77"}}, "could not connect to display :77",
       "could not connect to display :77"},
      {"wayland_session_with_display_unreachable", {{"XDG_SESSION_TYPE", "wayland"}, {"DISPLAY", ":77"}},
       "could not connect to display :77", "could not connect to display :77"},
      {"unknown_platform", {{"QT_QPA_PLATFORM", "bogus"}},
       "Could not find the Qt platform plugin \"bogus\" in \"\"",
       "Could not find the Qt platform plugin \"bogus\" in \"\""},
      {"nothing_said_before_failing", {{"DISPLAY", ":77"}}, "",
       "This application failed to start because no Qt platform plugin could be initialized. Reinstalling the "
       "application may fix this problem."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(noDisplayReason(lookupIn(c.environment), c.platformWarning, fatal), c.want);
  }
}

// A platform that has its display, or needs none, is no missing display.
TEST(NoDisplayReasonTest, ADisplayNamedOrNoneNeededIsNotMissing) {
  // offscreen needs no display, and a platform list like wayland;xcb is satisfied by DISPLAY
  // alone.
  const std::map<std::string, std::string> kEnvironments[] = {
      {{"DISPLAY", ":0"}},
      {{"XDG_SESSION_TYPE", "wayland"}, {"WAYLAND_DISPLAY", "wayland-0"}},
      {{"QT_QPA_PLATFORM", "offscreen"}},
      {{"QT_QPA_PLATFORM", "wayland;xcb"}, {"DISPLAY", ":0"}},
  };
  for (const auto& environment : kEnvironments) {
    EXPECT_EQ(platform::missingDisplayVariables(lookupIn(environment)), std::nullopt);
  }
}

TEST(NoDisplayReasonTest, TheLineSaysHowToRunWithoutAWindow) {
  EXPECT_EQ(noDisplayLine("DISPLAY not set"),
            "no display to show the windows on (DISPLAY not set); to run without a window, start with "
            "QT_QPA_PLATFORM=offscreen");
}

}  // namespace
}  // namespace orvant
