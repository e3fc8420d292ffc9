/*
 * Runs the accuracy upload mode. It opens the outbox folder, builds a delivery client with a
 * 20-second timeout and hands both to the coordinator, which drains the outbox. The outcome, or
 * whichever error was thrown, becomes one log line and an exit status. A delivery error is logged
 * in the plain form that plainForm builds, with service text quoted and then escaped for the log.
 */
#include "bootstrap/app/upload_mode.h"

#include "accuracy/gaze_accuracy_outbox.h"
#include "base/outside_text.h"
#include "bootstrap/app/doskin_options.h"
#include "bootstrap/core/accuracy_upload_coordinator.h"

namespace orvant::doskin {
namespace {

// Puts the text in double quotes and backslash-escapes only quotes and backslashes, so a"b becomes
// "a\"b". Line feeds and other control bytes pass through unchanged; the caller's
// escapeOutsideText deals with them.
std::string quotedText(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace

// Each listed kind gives its case name. Kinds that carry text put it in quotes, and server puts
// its status first, as in server(500, "").
std::string plainForm(const DeliveryError& error) {
  using Kind = DeliveryError::Kind;
  switch (error.kind()) {
    case Kind::releaseBroken: return "releaseBroken(" + quotedText(error.text()) + ")";
    case Kind::temporarilyUnavailable: return "temporarilyUnavailable(" + quotedText(error.text()) + ")";
    case Kind::oversizedResponse:
      return "oversizedResponse(role: " + quotedText(error.text()) + ", limit: " + std::to_string(error.limit()) + ")";
    case Kind::network: return "network(" + quotedText(error.text()) + ")";
    case Kind::server: return "server(" + std::to_string(error.status()) + ", " + quotedText(error.text()) + ")";
    case Kind::malformedResponse: return "malformedResponse(" + quotedText(error.text()) + ")";
    case Kind::tokenRejected: return "tokenRejected";
    case Kind::accountDisabled: return "accountDisabled";
    case Kind::claimRefused: return "claimRefused";
    case Kind::invalidAddress: return "invalidAddress";
    case Kind::alreadyClaimed: return "alreadyClaimed";
    case Kind::modelNotReady: return "modelNotReady";
    case Kind::releaseNotRegistered: return "releaseNotRegistered";
    case Kind::rateLimited: return "rateLimited";
  }
  // Reached only when kind() holds a value that none of the listed cases match; the error's own
  // description is used instead.
  return error.description();
}

// AccuracyUploadError is caught ahead of std::exception so that the generic handler cannot take
// it. Its kind then picks kUploadDone or kUploadNoToken, and every other failure gives
// kUploadFailed.
int runUploadMode(const std::filesystem::path& outboxFolder, const std::string& server,
                  std::shared_ptr<ModelAccessTokenStoring> tokenStore,
                  const std::optional<std::string>& rememberedService) {
  try {
    const GazeAccuracyOutbox outbox(outboxFolder);
    auto client = std::make_shared<DeliveryClient>(server, /*timeout=*/20.0);
    AccuracyUploadCoordinator coordinator(client, std::move(tokenStore), server, rememberedService);
    const int count = coordinator.drain(outbox);
    logErr("accuracy upload complete (" + std::to_string(count) + " report(s))");
    return kUploadDone;
  } catch (const AccuracyUploadError& error) {
    if (error.kind() == AccuracyUploadError::Kind::outboxBusy) {
      // Not a failure: the run under way sends what it listed, and what it
      // did not list stays queued for the next run.
      logErr("accuracy upload skipped: another upload run is draining this outbox");
      return kUploadDone;
    }
    // Any AccuracyUploadError kind other than outboxBusy ends here; in the declared enum that is
    // only noModelAccessToken.
    logErr("accuracy upload deferred: no model credential");
    return kUploadNoToken;
  } catch (const DeliveryError& error) {
    // plainForm may contain line feeds or control bytes from the service, so the result is escaped
    // before it reaches the log line.
    logErr("accuracy upload deferred: " + escapeOutsideText(plainForm(error)));
    return kUploadFailed;
  } catch (const std::exception& error) {
    logErr("accuracy upload deferred: " + escapeOutsideText(error.what()));
    return kUploadFailed;
  } catch (...) {
    logErr("accuracy upload deferred: unknown error");
    return kUploadFailed;
  }
}

}  // namespace orvant::doskin
