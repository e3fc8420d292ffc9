// The vocabulary shared by the bootstrap state machine and its presenters:
// the states a run goes through, the summary of a usable release, the e-mail
// prompt, the presenter interface and the settings of a run.
//
// Thread: plain values; any thread. Presenters accept `present` from any
// thread (see BootstrapPresenter).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "bootstrap/core/model_store.h"
#include "bootstrap/core/release_manifest.h"
#include "bootstrap/flow/bootstrap_failure.h"

namespace orvant {

// A usable release at the end of a run and how it came to be active.
struct ReadySummary {
  enum class Origin { activated, unchanged, offlineFallback, keptPreviousAfterFailure, rolledBack };

  ActiveRelease release;
  Origin origin = Origin::unchanged;
  std::string maskedEmail;
  std::filesystem::path calibrationPath;
  bool needsCalibration = true;
  std::optional<std::string> warning;

  friend bool operator==(const ReadySummary&, const ReadySummary&) = default;
};

// "activated", "unchanged", "offline_fallback", "kept_previous", "rolled_back".
std::string_view rawValue(ReadySummary::Origin origin);

// One state of a bootstrap run; `ready` and `failed` are terminal.
struct BootstrapState {
  struct NeedsEmail {
    std::optional<std::string> message;
    friend bool operator==(const NeedsEmail&, const NeedsEmail&) = default;
  };
  struct Claiming {
    std::string maskedEmail;
    friend bool operator==(const Claiming&, const Claiming&) = default;
  };
  struct CheckingForUpdates {
    std::string maskedEmail;
    friend bool operator==(const CheckingForUpdates&, const CheckingForUpdates&) = default;
  };
  struct Downloading {
    ReleaseFileRole role = ReleaseFileRole::encoder;
    int index = 1;  // from 1
    int total = 1;
    double fraction = 0;  // 0 to 1
    friend bool operator==(const Downloading&, const Downloading&) = default;
  };
  struct Activating {
    std::string releaseId;
    friend bool operator==(const Activating&, const Activating&) = default;
  };
  struct Verifying {
    friend bool operator==(const Verifying&, const Verifying&) = default;
  };
  struct SelfTesting {
    friend bool operator==(const SelfTesting&, const SelfTesting&) = default;
  };

  using Value = std::variant<NeedsEmail, Claiming, CheckingForUpdates, Downloading, Activating, ReadySummary,
                             BootstrapFailure, Verifying, SelfTesting>;
  Value value;

  // Any case converts to a state.
  template <typename T>
    requires(!std::is_same_v<std::decay_t<T>, BootstrapState> && std::is_constructible_v<Value, T &&>)
  BootstrapState(T&& v) : value(std::forward<T>(v)) {}  // NOLINT(google-explicit-constructor)

  bool isTerminal() const {
    return std::holds_alternative<ReadySummary>(value) || std::holds_alternative<BootstrapFailure>(value);
  }
  const ReadySummary* ready() const { return std::get_if<ReadySummary>(&value); }
  const BootstrapFailure* failure() const { return std::get_if<BootstrapFailure>(&value); }

  friend bool operator==(const BootstrapState&, const BootstrapState&) = default;
};

// Why the address is asked for: absent message at the first prompt of a run.
struct EmailPrompt {
  std::optional<std::string> message;
  bool isRetry = false;
  friend bool operator==(const EmailPrompt&, const EmailPrompt&) = default;
};

// What the state machine reports to. Held weakly by the coordinator: a
// presenter that went away silences the reports and cancels an e-mail prompt.
// Thread: `present` may be called from any thread (download progress comes
// from the download's thread) and must return at once; `requestEmail` is
// called on the thread that runs the coordinator and may block it.
class BootstrapPresenter {
 public:
  virtual ~BootstrapPresenter() = default;
  virtual void present(const BootstrapState& state) = 0;
  // The address to claim with, or nothing when the user gave up.
  virtual std::optional<std::string> requestEmail(const EmailPrompt& prompt) = 0;
};

// The settings of one run, built by the front-end.
struct BootstrapConfiguration {
  std::string serverURL;
  std::filesystem::path enginePath;  // engine of "onnx" releases
  std::optional<std::filesystem::path> nativeEnginePath;  // brevix, for "coreml" releases
  std::filesystem::path resourcesDirectory;
  std::string appVersion;
  bool skipSelfTest = false;
  // How long a run waits for another run that holds the account's store.
  double storeLockWaitSeconds = 60;
  // The service a stored token without a record of its own service belongs
  // to (the one the launcher remembers); none: such a token belongs to
  // `serverURL`.
  std::optional<std::string> rememberedServiceURL;
  // Where the record of the stored token's service is kept for the
  // launcher; none: no record is kept.
  std::optional<std::filesystem::path> tokenRecordPath;
  // How long a claim waits for another start's claim to end: the claim's
  // own time limit and the save.
  double claimLockWaitSeconds = 60;
  // How long a stop waits for the claim's answer, and then for its save;
  // the launcher's grace period for doskin is longer than both together.
  std::chrono::milliseconds stopWaitsForClaim = std::chrono::seconds(20);
  std::chrono::milliseconds stopWaitsForSave = std::chrono::seconds(10);
  // Says, in one line, what a run waits for when it has to wait for another
  // start (doskin writes it to standard error); none: nothing is said.
  // Called on the thread that runs the coordinator.
  std::function<void(const std::string&)> say;
};

}  // namespace orvant
