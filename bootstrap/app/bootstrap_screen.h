// What the bootstrap window shows for each state of a run: a plain
// description of one screen that the window applies to its controls. Kept
// apart from Qt so that every text and visibility rule is decided (and
// tested) without a window.
//
// Thread: pure functions; any thread.
#pragma once

#include <optional>
#include <string>

#include "bootstrap/flow/bootstrap_state.h"

namespace orvant::doskin {

// The window's four text colours.
enum class Ink { title, body, bad, warn };

struct BootstrapScreen {
  enum class Progress { hidden, indeterminate, determinate };

  std::string title;
  std::string body;
  std::string note;  // shown only when `noteVisible`
  bool noteVisible = false;
  Ink noteInk = Ink::warn;
  bool emailVisible = false;  // the field, enabled, with its text kept
  Progress progress = Progress::indeterminate;
  double progressValue = 0;  // 0..1, for a determinate bar
  bool primaryVisible = false;
  std::string primaryTitle = "开始";
  bool secondaryVisible = false;
  // The field takes the focus and the application comes to the front.
  bool asksForAttention = false;

  friend bool operator==(const BootstrapScreen&, const BootstrapScreen&) = default;
};

// The layout before the first state arrives.
BootstrapScreen preparingScreen();
// The e-mail form, with the prompt's message (if any) as an orange note.
BootstrapScreen emailScreen(const std::optional<std::string>& message);
BootstrapScreen readyScreen(const ReadySummary& summary);
// The detail is cut to its first 400 characters for the note.
BootstrapScreen failureScreen(const BootstrapFailure& failure);
// The screen for any state.
BootstrapScreen screenFor(const BootstrapState& state);

// The first `count` characters (code points) of UTF-8 text.
std::string firstCharacters(const std::string& text, std::size_t count);

}  // namespace orvant::doskin
