/*
 * Classifies how a bootstrap run failed: which kinds a retry can mend, and the snake-case text
 * each kind is written as in the result line.
 */
#include "bootstrap/flow/bootstrap_failure.h"

namespace orvant {

bool BootstrapFailure::recoverable() const {
  switch (kind) {
    case Kind::alreadyClaimed:
    case Kind::releaseBroken:
    case Kind::accountDisabled:
    case Kind::appUpdateRequired:
    case Kind::cancelled:
    case Kind::engineMissing:
      return false;
    // Every kind not listed above counts as recoverable, so a kind added to the enum is retryable
    // unless it is named here.
    default:
      return true;
  }
}

std::string_view rawValue(BootstrapFailure::Kind kind) {
  using Kind = BootstrapFailure::Kind;
  switch (kind) {
    case Kind::claimRefused: return "claim_refused";
    case Kind::alreadyClaimed: return "already_claimed";
    case Kind::modelNotReady: return "model_not_ready";
    case Kind::releaseNotRegistered: return "release_not_registered";
    case Kind::releaseBroken: return "release_broken";
    case Kind::tokenRejected: return "token_rejected";
    case Kind::accountDisabled: return "account_disabled";
    case Kind::network: return "network";
    case Kind::downloadFailed: return "download_failed";
    case Kind::verificationFailed: return "verification_failed";
    case Kind::selfTestFailed: return "self_test_failed";
    case Kind::appUpdateRequired: return "app_update_required";
    case Kind::storageFailed: return "storage_failed";
    case Kind::cancelled: return "cancelled";
    case Kind::engineMissing: return "engine_missing";
  }
  // Reached only for a value outside the enumerators, such as one cast from an integer; it falls
  // back to the default kind's text.
  return "network";
}

}  // namespace orvant
