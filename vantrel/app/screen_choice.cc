/*
 * Turns plain screen descriptions into the index of the screen to use: output names mark a laptop
 * panel by prefix, and chooseScreen takes the first screen matching the selection, falling back in
 * a fixed order.
 */
#include "vantrel/app/screen_choice.h"

#include <algorithm>
#include <cctype>

namespace orvant {

bool isBuiltInOutputName(const std::string& outputName) {
  std::string upper = outputName;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  for (const char* prefix : {"EDP", "LVDS", "DSI"}) {
    if (upper.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

std::optional<size_t> chooseScreen(const std::vector<ScreenDescription>& screens, DisplaySelection selection) {
  auto first = [&](auto predicate) -> std::optional<size_t> {
    for (size_t i = 0; i < screens.size(); ++i) {
      if (predicate(screens[i])) return i;
    }
    return std::nullopt;
  };
  auto isMain = [](const ScreenDescription& s) { return s.isMain; };
  std::optional<size_t> chosen;
  switch (selection) {
    case DisplaySelection::builtIn:
      chosen = first([](const ScreenDescription& s) { return isBuiltInOutputName(s.outputName); });
      break;
    case DisplaySelection::external:
      chosen = first([](const ScreenDescription& s) { return !isBuiltInOutputName(s.outputName); });
      break;
    case DisplaySelection::main:
      chosen = first(isMain);
      break;
  }
  if (chosen) return chosen;
  // Fallbacks when the selection finds nothing: with screens {"eDP-1", "eDP-2" main} and external
  // selected, no external screen exists, so the main one, index 1, is returned.
  if (std::optional<size_t> main = first(isMain)) return main;
  if (!screens.empty()) return 0;
  return std::nullopt;
}

}  // namespace orvant
