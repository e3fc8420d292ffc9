#include "bootstrap/core/accuracy_upload_coordinator.h"

#include <optional>
#include <utility>

namespace orvant {

AccuracyUploadCoordinator::AccuracyUploadCoordinator(std::shared_ptr<AccuracyDeliveryClient> client,
                                                     std::shared_ptr<ModelAccessTokenStoring> tokenStore,
                                                     std::optional<std::string> service,
                                                     std::optional<std::string> rememberedService)
    : client_(std::move(client)),
      tokenStore_(std::move(tokenStore)),
      service_(std::move(service)),
      rememberedService_(std::move(rememberedService)) {}

int AccuracyUploadCoordinator::drain(const GazeAccuracyOutbox& outbox) {
  const std::optional<ModelAccessToken> token = tokenStore_->load();
  if (!token || token->token.empty()) throw AccuracyUploadError::noModelAccessToken();
  if (service_ && !token->belongsTo(*service_, rememberedService_)) throw AccuracyUploadError::noModelAccessToken();

  // Two runs draining one folder would send its reports twice; the one that
  // comes second leaves the folder to the first, which sends them all.
  const GazeAccuracyOutboxDrainLock lock = outbox.lockForDraining();
  switch (lock.state()) {
    case GazeAccuracyOutboxDrainLock::State::noFolder: return 0;
    case GazeAccuracyOutboxDrainLock::State::heldByAnotherRun: throw AccuracyUploadError::outboxBusy();
    case GazeAccuracyOutboxDrainLock::State::held: break;
  }

  const std::vector<PendingGazeAccuracyReport> pending = outbox.pending();
  int uploaded = 0;
  std::optional<DeliveryError> firstRejection;
  for (const PendingGazeAccuracyReport& report : pending) {
    try {
      client_->uploadAccuracy(token->token, report.report);
      outbox.remove(report);
      ++uploaded;
    } catch (const DeliveryError& error) {
      switch (error.kind()) {
        case DeliveryError::Kind::releaseBroken:
        case DeliveryError::Kind::malformedResponse:
          // The service refused this one report; it stays for a later run.
          if (!firstRejection) firstRejection = error;
          continue;
        case DeliveryError::Kind::tokenRejected:
          try {
            tokenStore_->clear();
          } catch (const std::exception&) {
            // The rejection is what the caller must hear about.
          }
          throw;
        default:
          throw;
      }
    }
  }
  if (firstRejection) throw *firstRejection;
  return uploaded;
}

}  // namespace orvant
