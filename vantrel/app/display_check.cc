/*
 * Builds the one-line explanation printed when Qt cannot start a platform. It prefers the
 * environment check's result, then Qt's platform warning, then its fatal message.
 */
#include "vantrel/app/display_check.h"

#include "platform/system/display_environment.h"

namespace orvant {
namespace {

// Up to the first line break, without trailing white space.
std::string_view firstLine(std::string_view text) {
  // find returns npos when there is no line break, and substr then keeps the whole text.
  text = text.substr(0, text.find('\n'));
  while (!text.empty() && (text.back() == ' ' || text.back() == '\r' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::string noDisplayReason(const EnvironmentLookup& environment, std::string_view platformWarning,
                            std::string_view fatalMessage) {
  if (std::optional<std::string> unset = platform::missingDisplayVariables(environment)) return *unset + " not set";
  std::string_view reason = firstLine(platformWarning);
  // A warning that is blank after trimming falls back to the first line of the fatal message.
  if (reason.empty()) reason = firstLine(fatalMessage);
  return std::string(reason);
}

std::string noDisplayLine(std::string_view reason) {
  return "no display to show the windows on (" + std::string(reason) +
         "); to run without a window, start with QT_QPA_PLATFORM=offscreen";
}

}  // namespace orvant
