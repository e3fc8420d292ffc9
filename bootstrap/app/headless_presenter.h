// The presenter of the headless bootstrap: every state becomes one log line
// on standard error, and the one e-mail request of a run is answered with the
// "--email" address. It never blocks and never asks anybody.
//
// Thread: `present` from any thread (one write per line, no shared field);
// `requestEmail` on the thread that runs the coordinator.
#pragma once

#include <optional>
#include <string>

#include "bootstrap/flow/bootstrap_state.h"

namespace orvant::doskin {

// The log line for a state, without the "[bootstrap] " prefix.
std::string headlessLine(const BootstrapState& state);

class HeadlessPresenter : public BootstrapPresenter {
 public:
  explicit HeadlessPresenter(std::optional<std::string> pendingEmail) : pendingEmail_(std::move(pendingEmail)) {}

  void present(const BootstrapState& state) override;
  // Logs the prompt's message when it has one, then hands out the address
  // once; every later request gets nothing.
  std::optional<std::string> requestEmail(const EmailPrompt& prompt) override;

 private:
  std::optional<std::string> pendingEmail_;
};

}  // namespace orvant::doskin
