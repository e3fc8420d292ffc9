// The bootstrap result line: one compact JSON object with sorted keys that
// tells the caller (the launcher, the calibration application) how a
// bootstrap ended and where the release's files are, and the exit status that
// goes with it.
//
// Thread: any thread; `emitResult` writes standard output once.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "bootstrap/app/doskin_options.h"
#include "bootstrap/flow/bootstrap_state.h"

namespace orvant::doskin {

// The result's members for the state ("type": "bootstrap" always).
nlohmann::json resultObject(const BootstrapState& state);

// The serialised line without its line feed: compact, keys sorted, "/"
// written as "\/", non-ASCII text as UTF-8. Absent when the object holds
// text that is not UTF-8.
std::optional<std::string> resultLine(const BootstrapState& state);

// 0 for ready, 3 for a cancelled failure, 1 for any other state.
int exitStatus(const BootstrapState& state);

// Prints the result line and a line feed on standard output and flushes it
// when `options.json` is set (nothing when it cannot be serialised); returns
// the exit status.
int emitResult(const BootstrapState& state, const Options& options);

}  // namespace orvant::doskin
