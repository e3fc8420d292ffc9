// One bootstrap pass for one account: makes sure an account token exists
// (claiming one with the invited address when none is stored), checks the
// active release and repairs or rolls it back, asks the model service for the
// account's current release and installs a newer one through a staging
// folder, download, verification, unpacking, the engine self-test and
// activation. It keeps the installed release whenever a newer one cannot be
// fetched or used, and falls back to it when the service cannot be reached.
//
// Only proof about the content (a size or digest mismatch, an entry the
// archive tool refused, a link found) counts as damage. Any other failure
// while checking the installed release (the disk, the process table, a lost
// child status, an archive tool that could not run) ends the run as
// `storageFailed` with everything left in place; during an install it keeps
// the local release.
//
// One run at a time changes an account's store: a run holds the account's
// lock from its first read of the store until the coordinator is destroyed
// or runs again (so the front-end's result line is written under it). A run
// that finds the lock held says so (`say`) and waits for it
// (`storeLockWaitSeconds`), then reads the store afresh; if it is still held,
// the run fails as `storageFailed` with nothing touched.
//
// Every run ends in exactly one terminal state, `ready` or `failed`, which is
// reported to the presenter and returned; nothing is thrown.
//
// Thread: `run` blocks the calling thread through every network call and the
// self-test and calls the presenter on that thread (download progress comes
// from the download's callbacks). One run at a time per coordinator.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "bootstrap/core/delivery_client.h"
#include "bootstrap/core/model_access_token_store.h"
#include "bootstrap/core/model_store.h"
#include "bootstrap/flow/bootstrap_state.h"

namespace orvant {

class BootstrapCoordinator {
 public:
  // The delivery client's request timeout when the coordinator makes its own.
  static constexpr double kClientTimeoutSeconds = 20;
  // How long the engine self-test may run.
  static constexpr double kSelfTestTimeoutSeconds = 180;

  // Without `client` the coordinator makes a `DeliveryClient` on
  // `config.serverURL` with a 20 s timeout. The presenter is held weakly.
  BootstrapCoordinator(BootstrapConfiguration config, std::shared_ptr<ModelStore> store,
                       std::shared_ptr<ModelAccessTokenStoring> tokenStore,
                       std::shared_ptr<ModelDeliveryClient> client = nullptr,
                       std::weak_ptr<BootstrapPresenter> presenter = {});

  const BootstrapConfiguration& config() const { return config_; }

  // One pass; returns the terminal state after presenting it.
  BootstrapState run();

 private:
  struct LocalRelease {
    std::optional<ActiveRelease> release;
    std::optional<std::string> warning;  // set when the run rolled back
    // The disk failed while the local release was checked; nothing was
    // discarded or rolled back, and the run ends with this failure.
    std::optional<BootstrapFailure> storageFailure;
  };

  // No local release to use: the run ends with `failed`, nothing touched.
  static LocalRelease endedWith(BootstrapFailure failed);

  BootstrapState execute();
  std::variant<ModelAccessToken, BootstrapFailure> obtainToken();
  // The stored token when it may be used for this run's service, none when
  // none is (nothing stored, another service's, or stored bytes that prove
  // to be no token), or the failure when the store cannot be read.
  std::variant<std::optional<ModelAccessToken>, BootstrapFailure> loadStoredToken();
  // Claims a token for the address and keeps it: the token, the failure
  // that ends the run, or the message of the next prompt. Checks that the
  // store can keep the answer and takes the claim lock first, saying so when
  // it has to wait for another start; a token that another start kept
  // meanwhile is used instead. No stop signal ends the process between the
  // claim and the save: a stop waits for the answer (`stopWaitsForClaim`),
  // then for the save (`stopWaitsForSave`, counted from the save's start).
  std::variant<ModelAccessToken, BootstrapFailure, std::string> claimAndKeep(const std::string& email);
  // Records the service of the token in use for the launcher; a failure is
  // left for the next run to mend (the token itself is kept).
  void keepRecord() const;
  // Takes the account's store lock; the failure that ends the run when it
  // cannot be had.
  std::optional<BootstrapFailure> lockStore(const std::string& email);
  LocalRelease resolveIntactActive(const std::string& email);
  // Rolls back to the previous release or discards the damaged one(s).
  LocalRelease repairDamaged(const std::string& email, const ModelStore::ActivePointerState& pointer,
                             const std::string& damage);
  // Removes what an interrupted earlier run left (its staging folders,
  // unpacking and writing leftovers) and any release folder the pointer does
  // not name. Only under the store lock.
  void removeLeftovers(const std::string& email, const std::optional<ModelStore::ActivePointerState>& pointer);
  // Ready from the local release, which must be present; after a rollback
  // the rollback warning comes first, and `appendToRollback` adds `warning`
  // after it.
  BootstrapState keepLocal(const LocalRelease& local, ReadySummary::Origin origin,
                           std::optional<std::string> warning, bool appendToRollback,
                           const ModelAccessToken& token) const;
  // Asks the service for the account's current release; when it cannot be
  // had, returns the run's end state instead.
  std::variant<ReleaseDescriptor, BootstrapState> fetchCurrentRelease(const ModelAccessToken& token,
                                                                      const LocalRelease& local);
  // The end state for a release request the service answered with an error.
  BootstrapState releaseRefused(const DeliveryError& error, const LocalRelease& local,
                                const ModelAccessToken& token);
  // The end state when the release needs a newer app than this one.
  std::optional<BootstrapState> refuseTooOldApp(const ReleaseDescriptor& descriptor, const LocalRelease& local,
                                                const ModelAccessToken& token) const;
  // Installs the release and tidies the store after it, keeping the local
  // release when the install fails.
  BootstrapState installNewer(const ReleaseDescriptor& descriptor, const LocalRelease& local,
                              const ModelAccessToken& token);

  // The steps of an install into a fresh staging folder, in their order;
  // each returns the failure that ends the install, if any.
  using StepFailure = std::optional<BootstrapFailure>;
  std::variant<ActiveRelease, BootstrapFailure> install(const ReleaseDescriptor& descriptor,
                                                        const ModelAccessToken& token);
  StepFailure downloadFiles(const ReleaseDescriptor& descriptor, const std::filesystem::path& staging);
  StepFailure downloadFile(const ReleaseFile& file, int index, int total, const std::filesystem::path& destination);
  StepFailure verifyStaged(const ReleaseDescriptor& descriptor, const std::filesystem::path& staging);
  StepFailure unpackStaged(const ReleaseDescriptor& descriptor, const std::filesystem::path& staging);
  StepFailure selfTestStaged(const ReleaseDescriptor& descriptor, const std::filesystem::path& staging);
  std::variant<ActiveRelease, BootstrapFailure> promoteAndActivate(const ReleaseDescriptor& descriptor,
                                                                   const std::filesystem::path& staging,
                                                                   const std::string& email);
  BootstrapState readyFrom(const ActiveRelease& release, ReadySummary::Origin origin,
                           std::optional<std::string> warning, const ModelAccessToken& token) const;
  void report(const BootstrapState& state);
  // One line about a wait, through the configuration's `say`.
  void say(const std::string& line) const;

  BootstrapConfiguration config_;
  std::shared_ptr<ModelStore> store_;
  std::shared_ptr<ModelAccessTokenStoring> tokenStore_;
  std::shared_ptr<ModelDeliveryClient> client_;
  std::weak_ptr<BootstrapPresenter> presenter_;
  std::optional<ModelStore::AccountLock> storeLock_;
};

}  // namespace orvant
