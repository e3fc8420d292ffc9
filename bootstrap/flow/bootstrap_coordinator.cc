#include "bootstrap/flow/bootstrap_coordinator.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <set>
#include <system_error>

#include "bootstrap/core/app_version.h"
#include "bootstrap/core/email_normalizer.h"
#include "base/file_lock.h"
#include "base/outside_text.h"
#include "bootstrap/core/self_test_runner.h"
#include "platform/system/stop_signals.h"

namespace orvant {
namespace {

namespace texts = BootstrapTexts;
using Kind = BootstrapFailure::Kind;
using Origin = ReadySummary::Origin;

BootstrapFailure failure(Kind kind, std::string message, std::optional<std::string> detail = std::nullopt) {
  return BootstrapFailure{kind, std::move(message), std::move(detail)};
}

// The text of an error that carries no description of its own. Every error
// type of the delivery core answers `what()` with its description.
std::string errorText(const std::exception& error) { return error.what(); }
constexpr std::string_view kUnknownError = "未知错误";

// "20 s", or "1.5 s" for a bound that is not whole seconds.
std::string secondsText(std::chrono::milliseconds bound) {
  const long long ms = bound.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  std::string text = std::to_string(ms / 1000) + "." + std::to_string(1000 + ms % 1000).substr(1);
  while (text.back() == '0') text.pop_back();
  return text + " s";
}
std::string secondsText(double seconds) {
  return secondsText(std::chrono::milliseconds(std::llround(seconds * 1000)));
}

// What a stop that meets the claim or the save of its token waits for, and
// what is lost when its bound runs out first.
std::string claimHoldNotice(std::chrono::milliseconds bound) {
  return "stopping once the model service answers the claim, so that the account token it hands out is kept "
         "(waiting at most " + secondsText(bound) + ")";
}
// `how`: "after waiting 20 s" when the stop's bound ran out, or the reason
// the request itself ended.
std::string claimGivenUpNotice(const std::string& how) {
  return "stopping without the model service's answer to the claim " + how +
         ": the claim is given up. If the service answered it after all, the next start will be told that this "
         "address was already claimed; then contact Kelvo support";
}
std::string claimGivenUpNotice(std::chrono::milliseconds bound) {
  return claimGivenUpNotice("after waiting " + secondsText(bound));
}
std::string saveHoldNotice(std::chrono::milliseconds bound) {
  return "stopping once the account token is saved (waiting at most " + secondsText(bound) + ")";
}
std::string saveGivenUpNotice(std::chrono::milliseconds bound) {
  return "stopping before the account token was saved, after waiting " + secondsText(bound) +
         ": the token is lost, and the next start will be told that this address was already claimed; then "
         "contact Kelvo support";
}

constexpr std::string_view kCannotCheckPrefix = "无法检查本机模型：";
constexpr std::string_view kAnotherRunInProgress = "另一次启动正在进行中，请等它结束后再打开 Orvant。";

// The end of a run whose local release could not be checked for a local
// reason (the disk, the process table, a lost child status, anything that is
// no proof about the content): nothing was discarded or rolled back.
BootstrapFailure localFailure(const std::exception& error) {
  if (const auto* storeError = dynamic_cast<const ModelStoreError*>(&error)) {
    return failure(Kind::storageFailed, storeError->description());
  }
  return failure(Kind::storageFailed, std::string(kCannotCheckPrefix) + errorText(error));
}
BootstrapFailure unknownLocalFailure() {
  return failure(Kind::storageFailed, std::string(kCannotCheckPrefix) + std::string(kUnknownError));
}

// How a claim ended: the token, the failure that ends the run or the text
// that asks for the address again; and, when no token came, the line that
// tells a stop which waited for the claim how it ended.
struct ClaimAnswer {
  std::variant<ModelAccessToken, BootstrapFailure, std::string> outcome;
  std::string closingLine;
};

ClaimAnswer refusedClaim(std::variant<ModelAccessToken, BootstrapFailure, std::string> outcome) {
  const std::string& shown = std::holds_alternative<BootstrapFailure>(outcome)
                                 ? std::get<BootstrapFailure>(outcome).message
                                 : std::get<std::string>(outcome);
  std::string line = escapeOutsideText(shown);
  return ClaimAnswer{std::move(outcome), std::move(line)};
}

// Sends the claim and turns every way it can end into an answer; never
// throws.
ClaimAnswer askForToken(ModelDeliveryClient& client, const std::string& email) {
  try {
    return ClaimAnswer{client.claim(email), {}};
  } catch (const DeliveryError& error) {
    switch (error.kind()) {
      case DeliveryError::Kind::temporarilyUnavailable:
        return refusedClaim(std::string(texts::kTemporarilyUnavailable) + error.text());
      case DeliveryError::Kind::network: {
        ClaimAnswer answer = refusedClaim(std::string(texts::kClaimNetwork) + error.text());
        // The claim went out and no answer came back: the service may have
        // handed out the token all the same.
        if (error.requestSent()) answer.closingLine = claimGivenUpNotice("(" + escapeOutsideText(error.text()) + ")");
        return answer;
      }
      case DeliveryError::Kind::claimRefused:
        return refusedClaim(std::string(texts::kClaimRefused));
      case DeliveryError::Kind::invalidAddress:
        return refusedClaim(std::string(texts::kInvalidAddress));
      case DeliveryError::Kind::alreadyClaimed:
        return refusedClaim(failure(Kind::alreadyClaimed, std::string(texts::kAlreadyClaimed)));
      case DeliveryError::Kind::rateLimited:
        return refusedClaim(std::string(texts::kRateLimited));
      default:
        return refusedClaim(error.description());
    }
  } catch (const std::exception& error) {
    return refusedClaim(errorText(error));
  } catch (...) {
    return refusedClaim(std::string(kUnknownError));
  }
}

// Runs `body`, turning whatever it throws into the text of the error.
template <typename Body>
std::optional<std::string> attempt(Body&& body) {
  try {
    body();
    return std::nullopt;
  } catch (const std::exception& error) {
    return errorText(error);
  } catch (...) {
    return std::string(kUnknownError);
  }
}

}  // namespace

BootstrapCoordinator::BootstrapCoordinator(BootstrapConfiguration config, std::shared_ptr<ModelStore> store,
                                           std::shared_ptr<ModelAccessTokenStoring> tokenStore,
                                           std::shared_ptr<ModelDeliveryClient> client,
                                           std::weak_ptr<BootstrapPresenter> presenter)
    : config_(std::move(config)),
      store_(std::move(store)),
      tokenStore_(std::move(tokenStore)),
      client_(std::move(client)),
      presenter_(std::move(presenter)) {
  if (!client_) client_ = std::make_shared<DeliveryClient>(config_.serverURL, kClientTimeoutSeconds);
}

BootstrapState BootstrapCoordinator::run() {
  BootstrapState state = BootstrapState(failure(Kind::network, std::string(kUnknownError)));
  try {
    state = execute();
  } catch (const std::exception& error) {
    // Every step turns its own errors into states; this only keeps a slip
    // from leaving the run without a terminal state.
    state = failure(Kind::network, errorText(error));
  } catch (...) {
    state = failure(Kind::network, std::string(kUnknownError));
  }
  if (std::shared_ptr<BootstrapPresenter> presenter = presenter_.lock()) presenter->present(state);
  return state;
}

void BootstrapCoordinator::say(const std::string& line) const {
  if (config_.say) config_.say(line);
}

void BootstrapCoordinator::report(const BootstrapState& state) {
  if (std::shared_ptr<BootstrapPresenter> presenter = presenter_.lock()) presenter->present(state);
}

BootstrapState BootstrapCoordinator::execute() {
  std::variant<ModelAccessToken, BootstrapFailure> obtained = obtainToken();
  if (auto* failed = std::get_if<BootstrapFailure>(&obtained)) return *failed;
  const ModelAccessToken token = std::get<ModelAccessToken>(std::move(obtained));

  if (std::optional<BootstrapFailure> busy = lockStore(token.email)) return *busy;
  LocalRelease local = resolveIntactActive(token.email);
  if (local.storageFailure) return *local.storageFailure;
  // The rollback warning only counts when a release came back with it.
  if (!local.release) local.warning.reset();

  std::variant<ReleaseDescriptor, BootstrapState> fetched = fetchCurrentRelease(token, local);
  if (auto* ended = std::get_if<BootstrapState>(&fetched)) return *ended;
  const ReleaseDescriptor& descriptor = std::get<ReleaseDescriptor>(fetched);

  if (std::optional<BootstrapState> tooOld = refuseTooOldApp(descriptor, local, token)) return *tooOld;
  if (local.release && local.release->releaseId == descriptor.releaseId) {
    return keepLocal(local, Origin::unchanged, std::nullopt, false, token);
  }
  return installNewer(descriptor, local, token);
}

BootstrapState BootstrapCoordinator::keepLocal(const LocalRelease& local, Origin origin,
                                               std::optional<std::string> warning, bool appendToRollback,
                                               const ModelAccessToken& token) const {
  // After a rollback the origin is always "rolled back" and the rollback
  // warning comes first.
  if (!local.warning) return readyFrom(*local.release, origin, std::move(warning), token);
  std::optional<std::string> combined = local.warning;
  if (appendToRollback && warning) combined = *local.warning + " " + *warning;
  return readyFrom(*local.release, Origin::rolledBack, combined, token);
}

std::variant<ReleaseDescriptor, BootstrapState> BootstrapCoordinator::fetchCurrentRelease(
    const ModelAccessToken& token, const LocalRelease& local) {
  report(BootstrapState::CheckingForUpdates{token.maskedEmail});
  const bool hasLocal = local.release.has_value();
  try {
    return client_->currentRelease(token.token);
  } catch (const DeliveryError& error) {
    return releaseRefused(error, local, token);
  } catch (const std::exception& error) {
    if (!hasLocal) return failure(Kind::network, errorText(error));
    return keepLocal(local, Origin::offlineFallback, errorText(error), false, token);
  } catch (...) {
    if (!hasLocal) return failure(Kind::network, std::string(kUnknownError));
    return keepLocal(local, Origin::offlineFallback, std::string(kUnknownError), false, token);
  }
}

BootstrapState BootstrapCoordinator::releaseRefused(const DeliveryError& error, const LocalRelease& local,
                                                    const ModelAccessToken& token) {
  const bool hasLocal = local.release.has_value();
  switch (error.kind()) {
    case DeliveryError::Kind::tokenRejected:
      try {
        tokenStore_->clear();
      } catch (...) {
        // The failure stands whether or not the stale token could be removed.
      }
      return failure(Kind::tokenRejected, std::string(texts::kTokenRejected));
    case DeliveryError::Kind::accountDisabled:
      return failure(Kind::accountDisabled, std::string(texts::kAccountDisabled));
    case DeliveryError::Kind::modelNotReady:
      if (!hasLocal) return failure(Kind::modelNotReady, token.maskedEmail + std::string(texts::kModelNotReadySuffix));
      return keepLocal(local, Origin::unchanged, std::nullopt, false, token);
    case DeliveryError::Kind::releaseNotRegistered:
      if (!hasLocal) return failure(Kind::releaseNotRegistered, std::string(texts::kReleaseNotRegistered));
      return keepLocal(local, Origin::keptPreviousAfterFailure, std::string(texts::kReleaseNotRegisteredWarning),
                       false, token);
    case DeliveryError::Kind::releaseBroken:
      if (!hasLocal) return failure(Kind::releaseBroken, std::string(texts::kReleaseBroken), error.text());
      return keepLocal(local, Origin::keptPreviousAfterFailure, error.description(), false, token);
    default:
      if (!hasLocal) return failure(Kind::network, std::string(texts::kNetworkNoLocal), error.description());
      return keepLocal(local, Origin::offlineFallback, error.description(), false, token);
  }
}

std::optional<BootstrapState> BootstrapCoordinator::refuseTooOldApp(const ReleaseDescriptor& descriptor,
                                                                    const LocalRelease& local,
                                                                    const ModelAccessToken& token) const {
  if (!descriptor.minimumAppVersion || descriptor.minimumAppVersion->empty() ||
      AppVersion::isAtLeast(config_.appVersion, *descriptor.minimumAppVersion)) {
    return std::nullopt;
  }
  std::string message = "你的专属模型需要 Orvant " + *descriptor.minimumAppVersion + " 或更高版本" + "（本机 " +
                        config_.appVersion + "）。请更新 App 后再打开。";
  if (!local.release) return failure(Kind::appUpdateRequired, std::move(message));
  return keepLocal(local, Origin::keptPreviousAfterFailure, std::move(message), true, token);
}

BootstrapState BootstrapCoordinator::installNewer(const ReleaseDescriptor& descriptor, const LocalRelease& local,
                                                  const ModelAccessToken& token) {
  std::variant<ActiveRelease, BootstrapFailure> installed = install(descriptor, token);
  if (auto* release = std::get_if<ActiveRelease>(&installed)) {
    // Keep the new release and the one it replaces, for a later rollback.
    std::set<std::string, std::less<>> keep = {release->releaseId};
    if (local.release) keep.insert(local.release->releaseId);
    store_->pruneReleases(token.email, keep);
    store_->clearStaging(token.email);
    return readyFrom(*release, Origin::activated, std::nullopt, token);
  }
  store_->clearStaging(token.email);
  BootstrapFailure& failed = std::get<BootstrapFailure>(installed);
  if (!local.release) return failed;
  return keepLocal(local, Origin::keptPreviousAfterFailure, failed.message, true, token);
}

std::variant<ModelAccessToken, BootstrapFailure> BootstrapCoordinator::obtainToken() {
  std::variant<std::optional<ModelAccessToken>, BootstrapFailure> loaded = loadStoredToken();
  if (auto* failed = std::get_if<BootstrapFailure>(&loaded)) return *failed;
  if (std::optional<ModelAccessToken>& stored = std::get<std::optional<ModelAccessToken>>(loaded)) return *stored;

  const BootstrapFailure cancelled = failure(Kind::cancelled, std::string(texts::kCancelled));
  if (presenter_.expired()) return cancelled;

  EmailPrompt prompt;
  while (true) {
    std::optional<std::string> answer;
    if (std::shared_ptr<BootstrapPresenter> presenter = presenter_.lock()) {
      answer = presenter->requestEmail(prompt);
    }
    if (!answer) return cancelled;

    const std::string email = EmailNormalizer::normalize(*answer);
    std::string next;
    if (!EmailNormalizer::looksLikeEmail(email)) {
      next = std::string(texts::kInvalidEmail);
    } else {
      std::variant<ModelAccessToken, BootstrapFailure, std::string> claimed = claimAndKeep(email);
      if (auto* token = std::get_if<ModelAccessToken>(&claimed)) return *token;
      if (auto* failed = std::get_if<BootstrapFailure>(&claimed)) return *failed;
      next = std::get<std::string>(std::move(claimed));
    }
    if (presenter_.expired()) return cancelled;
    prompt = EmailPrompt{std::move(next), /*isRetry=*/true};
  }
}

std::variant<std::optional<ModelAccessToken>, BootstrapFailure> BootstrapCoordinator::loadStoredToken() {
  // Only proof lets a one-time claim go out: nothing stored, or stored bytes
  // that are no usable token. A store that cannot be read (a keyring locked
  // or out of reach, a token file that cannot be opened) may hold the
  // account's token.
  std::optional<ModelAccessToken> stored;
  try {
    stored = tokenStore_->load();
  } catch (const std::exception& error) {
    if (!ModelAccessTokenStore::failureProvesDamage(error)) {
      return failure(Kind::storageFailed, std::string(ModelAccessTokenStore::unreadableAdvice(error)),
                     errorText(error));
    }
    stored.reset();
  } catch (...) {
    return failure(Kind::storageFailed, std::string(ModelAccessTokenStore::kUnreadableAdvice),
                   std::string(kUnknownError));
  }
  // A token of another service is never sent here: this service gets a claim
  // of its own, and the stored token stays until that claim's token is kept.
  if (!stored || stored->token.empty() || stored->email.empty() ||
      !stored->belongsTo(config_.serverURL, config_.rememberedServiceURL)) {
    return std::optional<ModelAccessToken>();
  }
  keepRecord();
  return stored;
}

std::variant<ModelAccessToken, BootstrapFailure, std::string> BootstrapCoordinator::claimAndKeep(
    const std::string& email) {
  // The claim can be made once only: a store that could not keep its answer
  // must fail the run before the claim is sent, not after, and any question
  // the store asks the user comes now.
  if (std::optional<std::string> unusable = attempt([&] { tokenStore_->checkCanSave(); })) {
    return failure(Kind::storageFailed, std::string(texts::kTokenStoreUnusable), *unusable);
  }
  // One claim at a time: a start that waited for another one uses the
  // token that one kept.
  std::optional<FileLock> claimLock;
  if (const std::optional<std::filesystem::path> lockFile = tokenStore_->claimLockFile()) {
    if (std::optional<std::string> unusable = attempt([&] {
          std::filesystem::create_directories(lockFile->parent_path());
          claimLock = FileLock::acquire(*lockFile, /*waitSeconds=*/0);
          if (!claimLock) {
            say("waiting for another start of Orvant to finish its claim, so that the account token it keeps is "
                "used (waiting at most " + secondsText(config_.claimLockWaitSeconds) + ")");
            claimLock = FileLock::acquire(*lockFile, config_.claimLockWaitSeconds);
          }
        })) {
      return failure(Kind::storageFailed, std::string(texts::kTokenStoreUnusable), *unusable);
    }
    if (!claimLock) return failure(Kind::storageFailed, std::string(texts::kAnotherClaimInProgress));
    std::variant<std::optional<ModelAccessToken>, BootstrapFailure> loaded = loadStoredToken();
    if (auto* failed = std::get_if<BootstrapFailure>(&loaded)) return *failed;
    if (std::optional<ModelAccessToken>& stored = std::get<std::optional<ModelAccessToken>>(loaded)) return *stored;
  }

  report(BootstrapState::Claiming{EmailNormalizer::mask(email)});
  // A stop between the claim and the save would lose the only token the
  // service hands out for this address: it waits for the answer and then
  // for the save, each for a bounded time, so that the launcher never has
  // to kill this process while it saves. However the claim ends, such a stop
  // first says how.
  std::optional<platform::UninterruptibleSection> claiming;
  claiming.emplace(claimHoldNotice(config_.stopWaitsForClaim), config_.stopWaitsForClaim,
                   claimGivenUpNotice(config_.stopWaitsForClaim));
  ClaimAnswer answer = askForToken(*client_, email);
  auto* token = std::get_if<ModelAccessToken>(&answer.outcome);
  if (!token) {
    claiming->setClosingLine(std::move(answer.closingLine));
    return std::move(answer.outcome);
  }
  ModelAccessToken claimed = std::move(*token);
  claimed.service = config_.serverURL;
  // The save's section begins before the claim's ends, so no stop slips in
  // between; from then on the save's own bound is the one a stop waits.
  platform::UninterruptibleSection saving(saveHoldNotice(config_.stopWaitsForSave), config_.stopWaitsForSave,
                                          saveGivenUpNotice(config_.stopWaitsForSave));
  claiming.reset();
  if (std::optional<std::string> saveError = attempt([&] { tokenStore_->save(claimed); })) {
    BootstrapFailure failed = failure(Kind::storageFailed, std::string(texts::kTokenSaveFailed), *saveError);
    saving.setClosingLine(escapeOutsideText(failed.message + "（" + *saveError + "）"));
    return failed;
  }
  keepRecord();
  return claimed;
}

void BootstrapCoordinator::keepRecord() const {
  if (!config_.tokenRecordPath) return;
  // The token in hand belongs to this run's service, whether it was claimed
  // now or stored before its service was recorded with it.
  if (const std::optional<std::string> recorded = ModelAccessTokenStore::readRecordedService(*config_.tokenRecordPath);
      recorded == config_.serverURL) {
    return;
  }
  (void)attempt([&] { ModelAccessTokenStore::writeRecordedService(*config_.tokenRecordPath, config_.serverURL); });
}

BootstrapCoordinator::LocalRelease BootstrapCoordinator::endedWith(BootstrapFailure failed) {
  LocalRelease local;
  local.storageFailure = std::move(failed);
  return local;
}

std::optional<BootstrapFailure> BootstrapCoordinator::lockStore(const std::string& email) {
  storeLock_.reset();
  try {
    storeLock_ = store_->lockAccount(email, /*waitSeconds=*/0);
    if (!storeLock_) {
      say("waiting for another start of Orvant to finish with the model store (waiting at most " +
          secondsText(config_.storeLockWaitSeconds) + ")");
      storeLock_ = store_->lockAccount(email, config_.storeLockWaitSeconds);
    }
  } catch (const std::exception& error) {
    return localFailure(error);
  } catch (...) {
    return unknownLocalFailure();
  }
  if (!storeLock_) return failure(Kind::storageFailed, std::string(kAnotherRunInProgress));
  return std::nullopt;
}

BootstrapCoordinator::LocalRelease BootstrapCoordinator::resolveIntactActive(const std::string& email) {
  const auto corruptPointer = [](const std::string& damage) {
    return LocalRelease{std::nullopt, "本机模型指针已损坏（" + damage + "），将重新下载。", std::nullopt};
  };
  std::optional<ModelStore::ActivePointerState> pointer;
  try {
    // A folder in the pointer's place (an older build's mistake) is no
    // pointer; it is kept aside and the run goes on as with a corrupt one.
    if (store_->setAsidePointerFolder(email)) {
      return corruptPointer(ModelStoreError::corruptActiveState("active.json").description());
    }
    pointer = store_->readActivePointer(email);
  } catch (const std::exception& error) {
    if (!ModelStore::provesDamage(error)) return endedWith(localFailure(error));
    return corruptPointer(errorText(error));
  } catch (...) {
    return endedWith(unknownLocalFailure());
  }
  removeLeftovers(email, pointer);
  if (!pointer) return {};

  std::optional<ActiveRelease> active;
  try {
    active = store_->readActive(email);
    if (!active) throw ModelStoreError::corruptActiveState("版本目录 " + pointer->releaseId + " 不存在");
    store_->verifyInstalled(*active);
    store_->refreshExpandedModels(*active);
    return {active, std::nullopt, std::nullopt};
  } catch (const std::exception& error) {
    // Only proof about the content counts as damage; anything else keeps
    // the release where it is and ends the run.
    if (!ModelStore::provesDamage(error)) return endedWith(localFailure(error));
    return repairDamaged(email, *pointer, errorText(error));
  } catch (...) {
    return endedWith(unknownLocalFailure());
  }
}

BootstrapCoordinator::LocalRelease BootstrapCoordinator::repairDamaged(
    const std::string& email, const ModelStore::ActivePointerState& pointer, const std::string& damage) {
  const std::string& damagedId = pointer.releaseId;
  const std::string discarded = "本机模型已损坏（" + damage + "），将重新下载。";
  if (pointer.previousReleaseId) {
    const std::string& previousId = *pointer.previousReleaseId;
    std::optional<ActiveRelease> restored;
    // Proof that the previous release is damaged too means there is none to
    // go back to. Any other failure proves nothing about either release:
    // both stay, and the run ends with it.
    try {
      // Read once, throwing: a local failure is not taken for "no release",
      // not even one that comes only on a second look.
      std::optional<ActiveRelease> previous;
      if (std::optional<ModelStore::StoredRelease> stored = store_->readRelease(email, previousId)) {
        previous = ActiveRelease{email,           previousId, stored->modelId, stored->engine,
                                 std::nullopt,    store_->releaseDirectory(email, previousId),
                                 stored->fixtureDirectory};
      }
      if (previous) {
        store_->verifyInstalled(*previous);
        store_->refreshExpandedModels(*previous);
        restored = store_->rollbackToPrevious(email);
      }
    } catch (const std::exception& error) {
      if (!ModelStore::provesDamage(error)) return endedWith(localFailure(error));
    } catch (...) {
      return endedWith(unknownLocalFailure());
    }
    if (restored) {
      store_->discardRelease(email, damagedId);
      return {restored,
              "当前模型版本 " + damagedId + " 已损坏（" + damage + "），" + "已回滚到上一版 " + restored->releaseId + "。",
              std::nullopt};
    }
    store_->discardRelease(email, damagedId);
    store_->discardRelease(email, previousId);
    return {std::nullopt, discarded, std::nullopt};
  }
  store_->discardRelease(email, damagedId);
  return {std::nullopt, discarded, std::nullopt};
}

void BootstrapCoordinator::removeLeftovers(const std::string& email,
                                           const std::optional<ModelStore::ActivePointerState>& pointer) {
  store_->removeLeftovers(email);
  std::set<std::string, std::less<>> keep;
  if (pointer) {
    keep.insert(pointer->releaseId);
    if (pointer->previousReleaseId) keep.insert(*pointer->previousReleaseId);
  }
  store_->pruneReleases(email, keep);
}

std::variant<ActiveRelease, BootstrapFailure> BootstrapCoordinator::install(const ReleaseDescriptor& descriptor,
                                                                            const ModelAccessToken& token) {
  std::filesystem::path staging;
  if (auto error = attempt([&] { staging = store_->makeStagingDirectory(token.email); })) {
    return failure(Kind::storageFailed, *error);
  }
  if (StepFailure failed = downloadFiles(descriptor, staging)) return *failed;
  if (StepFailure failed = verifyStaged(descriptor, staging)) return *failed;
  if (StepFailure failed = unpackStaged(descriptor, staging)) return *failed;
  if (StepFailure failed = selfTestStaged(descriptor, staging)) return *failed;
  return promoteAndActivate(descriptor, staging, token.email);
}

BootstrapCoordinator::StepFailure BootstrapCoordinator::downloadFiles(const ReleaseDescriptor& descriptor,
                                                                      const std::filesystem::path& staging) {
  const int total = static_cast<int>(descriptor.files.size());
  for (int i = 0; i < total; ++i) {
    const ReleaseFile& file = descriptor.files[static_cast<std::size_t>(i)];
    if (StepFailure failed = downloadFile(file, i + 1, total, staging / std::string(file.relativePath()))) {
      return failed;
    }
  }
  return std::nullopt;
}

BootstrapCoordinator::StepFailure BootstrapCoordinator::downloadFile(const ReleaseFile& file, int index, int total,
                                                                     const std::filesystem::path& destination) {
  report(BootstrapState::Downloading{file.role, index, total, 0.0});
  const DownloadProgressCallback progress = [this, role = file.role, index, total](std::int64_t written,
                                                                                std::int64_t expected) {
    if (expected < 1) return;
    const double fraction = std::min(1.0, static_cast<double>(written) / static_cast<double>(expected));
    report(BootstrapState::Downloading{role, index, total, fraction});
  };
  try {
    const DownloadResult result = client_->download(file, destination, progress);
    if (result.bytes != file.sizeBytes) {
      return failure(Kind::downloadFailed, "下载 " + std::string(rawValue(file.role)) + " 不完整（" +
                                               std::to_string(result.bytes) + "/" + std::to_string(file.sizeBytes) +
                                               " 字节），请重试。");
    }
  } catch (const DeliveryError& error) {
    // A body larger than announced is a file that fails its check, not a
    // network fault.
    if (error.kind() == DeliveryError::Kind::oversizedResponse) {
      return failure(Kind::verificationFailed, std::string(texts::kVerificationPrefix) + error.description());
    }
    return failure(Kind::downloadFailed, std::string(texts::kDownloadPrefix) + error.description());
  } catch (const std::exception& error) {
    return failure(Kind::downloadFailed, std::string(texts::kDownloadPrefix) + errorText(error));
  } catch (...) {
    return failure(Kind::downloadFailed, std::string(texts::kDownloadPrefix) + std::string(kUnknownError));
  }
  return std::nullopt;
}

BootstrapCoordinator::StepFailure BootstrapCoordinator::verifyStaged(const ReleaseDescriptor& descriptor,
                                                                     const std::filesystem::path& staging) {
  report(BootstrapState::Verifying{});
  try {
    store_->verify(descriptor, staging);
  } catch (const ModelStoreError& error) {
    if (!error.provesDamage()) return failure(Kind::storageFailed, error.description());
    return failure(Kind::verificationFailed, std::string(texts::kVerificationPrefix) + error.description());
  } catch (const std::exception& error) {
    return failure(Kind::verificationFailed, errorText(error));
  } catch (...) {
    return failure(Kind::verificationFailed, std::string(kUnknownError));
  }
  return std::nullopt;
}

// Expands the verified archives and records the release beside them.
BootstrapCoordinator::StepFailure BootstrapCoordinator::unpackStaged(const ReleaseDescriptor& descriptor,
                                                                     const std::filesystem::path& staging) {
  try {
    store_->expandArchives(descriptor, staging);
  } catch (const ModelStoreError& error) {
    if (!error.provesDamage()) return failure(Kind::storageFailed, error.description());
    return failure(Kind::verificationFailed, std::string(texts::kExpansionPrefix) + error.description());
  } catch (const std::exception& error) {
    return failure(Kind::verificationFailed, errorText(error));
  } catch (...) {
    return failure(Kind::verificationFailed, std::string(kUnknownError));
  }
  if (auto error = attempt([&] { store_->writeReleaseJSON(descriptor, staging); })) {
    return failure(Kind::storageFailed, std::string(texts::kReleaseJsonPrefix) + *error);
  }
  return std::nullopt;
}

BootstrapCoordinator::StepFailure BootstrapCoordinator::selfTestStaged(const ReleaseDescriptor& descriptor,
                                                                       const std::filesystem::path& staging) {
  if (config_.skipSelfTest) return std::nullopt;
  report(BootstrapState::SelfTesting{});
  const SelfTestRunner runner(config_.enginePath, config_.resourcesDirectory, config_.nativeEnginePath,
                              kSelfTestTimeoutSeconds);
  SelfTestResult result;
  try {
    result = runner.run(staging, descriptor.releaseId, descriptor.engine, descriptor.fixtureDirectory);
  } catch (const SelfTestError& error) {
    return failure(Kind::engineMissing, error.description());
  } catch (const std::exception& error) {
    return failure(Kind::selfTestFailed, errorText(error));
  } catch (...) {
    return failure(Kind::selfTestFailed, std::string(kUnknownError));
  }
  if (!result.passed) return failure(Kind::selfTestFailed, std::string(texts::kSelfTestFailed), result.detail);
  return std::nullopt;
}

std::variant<ActiveRelease, BootstrapFailure> BootstrapCoordinator::promoteAndActivate(
    const ReleaseDescriptor& descriptor, const std::filesystem::path& staging, const std::string& email) {
  report(BootstrapState::Activating{descriptor.releaseId});
  std::optional<ActiveRelease> activated;
  if (auto error = attempt([&] {
        store_->promote(staging, email, descriptor.releaseId);
        activated = store_->activate(descriptor, email);
      })) {
    return failure(Kind::storageFailed, *error);
  }
  return *activated;
}

BootstrapState BootstrapCoordinator::readyFrom(const ActiveRelease& release, Origin origin,
                                               std::optional<std::string> warning,
                                               const ModelAccessToken& token) const {
  ReadySummary summary;
  summary.release = release;
  summary.origin = origin;
  summary.maskedEmail = token.maskedEmail;
  summary.calibrationPath = store_->calibrationPath(release.modelId, release.releaseId);
  std::error_code ec;
  summary.needsCalibration = !std::filesystem::exists(summary.calibrationPath, ec);
  summary.warning = std::move(warning);
  return summary;
}

}  // namespace orvant
