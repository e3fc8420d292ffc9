/*
 * Maps each ready origin to the snake-case text written into the result line.
 */
#include "bootstrap/flow/bootstrap_state.h"

namespace orvant {

std::string_view rawValue(ReadySummary::Origin origin) {
  switch (origin) {
    case ReadySummary::Origin::activated: return "activated";
    case ReadySummary::Origin::unchanged: return "unchanged";
    case ReadySummary::Origin::offlineFallback: return "offline_fallback";
    // The text is shorter than the enumerator's name.
    case ReadySummary::Origin::keptPreviousAfterFailure: return "kept_previous";
    case ReadySummary::Origin::rolledBack: return "rolled_back";
  }
  // An out-of-range value falls back to the default origin's text.
  return "unchanged";
}

}  // namespace orvant
