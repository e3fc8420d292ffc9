// The upload run: posts the queued accuracy reports of an outbox to the model
// service one by one, in the outbox's order, removing each report only after
// the service accepted it. Reports the service rejects (409, 400, 413) stay
// for a later run; a rejected token clears the token store; any other failure
// stops the run and leaves the rest of the outbox untouched.
//
// Thread: `drain` runs on its caller's thread (doskin's main thread in the
// upload mode) and blocks on each upload.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "accuracy/gaze_accuracy_outbox.h"
#include "bootstrap/core/delivery_client.h"
#include "bootstrap/core/model_access_token_store.h"

namespace orvant {

// Why a run sent nothing: the token store holds no usable token, or another
// upload run is draining the same outbox. It carries no text of its own; the
// front-end words it.
class AccuracyUploadError : public std::exception {
 public:
  enum class Kind { noModelAccessToken, outboxBusy };

  static AccuracyUploadError noModelAccessToken() { return AccuracyUploadError(Kind::noModelAccessToken); }
  static AccuracyUploadError outboxBusy() { return AccuracyUploadError(Kind::outboxBusy); }

  Kind kind() const { return kind_; }
  const char* what() const noexcept override {
    return kind_ == Kind::outboxBusy ? "outboxBusy" : "noModelAccessToken";
  }

  friend bool operator==(const AccuracyUploadError& a, const AccuracyUploadError& b) { return a.kind_ == b.kind_; }

 private:
  explicit AccuracyUploadError(Kind kind) : kind_(kind) {}
  Kind kind_;
};

class AccuracyUploadCoordinator {
 public:
  // `service` is the client's base address, when the caller knows it: a
  // token of another service is then no token for this run (it is never
  // sent elsewhere than to the service it was claimed from).
  // `rememberedService` owns tokens stored without that record.
  AccuracyUploadCoordinator(std::shared_ptr<AccuracyDeliveryClient> client,
                            std::shared_ptr<ModelAccessTokenStoring> tokenStore,
                            std::optional<std::string> service = std::nullopt,
                            std::optional<std::string> rememberedService = std::nullopt);

  // Uploads and removes the outbox's reports; returns how many went out.
  // Holds the outbox's drain lock from the listing to the last removal; when
  // another run holds it, throws `AccuracyUploadError::outboxBusy` at once and
  // sends nothing. Throws `AccuracyUploadError::noModelAccessToken` (checked
  // before the outbox), `DeliveryError`, or the token store's, the outbox's
  // or the report encoder's error unchanged. After the last report, the first
  // rejection (releaseBroken or malformedResponse) is thrown instead of the count.
  int drain(const GazeAccuracyOutbox& outbox);

 private:
  std::shared_ptr<AccuracyDeliveryClient> client_;
  std::shared_ptr<ModelAccessTokenStoring> tokenStore_;
  std::optional<std::string> service_;
  std::optional<std::string> rememberedService_;
};

}  // namespace orvant
