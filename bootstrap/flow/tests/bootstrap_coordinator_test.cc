// The bootstrap state machine against a real model service process, a real
// model store in a temporary folder, real downloads and a real self-test
// child process. Each case checks the terminal state, what was reported on
// the way and what is left on disk.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file_lock.h"
#include "bootstrap/core/tests/delivery_test_support.h"
#include "bootstrap/flow/bootstrap_coordinator.h"
#include "platform/system/stop_signals.h"
#include "platform/keychain/keychain_test_support.h"
#include "testing/model_service/model_service_process.h"
#include "testing/support/test_support.h"

namespace orvant {
namespace {

namespace fs = std::filesystem;
using delivery_testing::TemporaryFolder;
using Kind = BootstrapFailure::Kind;
using Origin = ReadySummary::Origin;
using nlohmann::json;

constexpr const char* kEmail = "user@example.com";
constexpr const char* kMasked = "u***@example.com";
constexpr const char* kToken = "tok-1";

std::string describe(const BootstrapState& state) {
  if (const BootstrapFailure* failure = state.failure()) {
    return std::string(rawValue(failure->kind)) + ": " + failure->message + " / " + failure->detail.value_or("");
  }
  return state.ready() != nullptr ? "ready" : "not terminal";
}

// A failure carrying what a child process reported.
BootstrapFailure testFailure(std::string message) { return {Kind::network, std::move(message), std::nullopt}; }

// Records every state and prompt; answers prompts from a script.
class RecordingPresenter : public BootstrapPresenter {
 public:
  explicit RecordingPresenter(std::deque<std::optional<std::string>> answers = {}) : answers_(std::move(answers)) {}

  void present(const BootstrapState& state) override {
    std::lock_guard<std::mutex> lock(mutex_);
    states_.push_back(state);
  }
  std::optional<std::string> requestEmail(const EmailPrompt& prompt) override {
    std::lock_guard<std::mutex> lock(mutex_);
    prompts_.push_back(prompt);
    if (answers_.empty()) return std::nullopt;
    std::optional<std::string> answer = answers_.front();
    answers_.pop_front();
    return answer;
  }

  std::vector<BootstrapState> states() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return states_;
  }
  std::vector<EmailPrompt> prompts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return prompts_;
  }
  // The case names of the reported states, progress reports folded into one
  // "downloading" per file start.
  std::vector<std::string> stateNames() const {
    std::vector<std::string> names;
    for (const BootstrapState& state : states()) {
      std::visit(
          [&](const auto& s) {
            using T = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<T, BootstrapState::Claiming>) names.push_back("claiming");
            if constexpr (std::is_same_v<T, BootstrapState::CheckingForUpdates>) names.push_back("checking");
            if constexpr (std::is_same_v<T, BootstrapState::Downloading>) {
              if (s.fraction == 0.0) names.push_back("downloading");
            }
            if constexpr (std::is_same_v<T, BootstrapState::Verifying>) names.push_back("verifying");
            if constexpr (std::is_same_v<T, BootstrapState::SelfTesting>) names.push_back("self_testing");
            if constexpr (std::is_same_v<T, BootstrapState::Activating>) names.push_back("activating");
            if constexpr (std::is_same_v<T, ReadySummary>) names.push_back("ready");
            if constexpr (std::is_same_v<T, BootstrapFailure>) names.push_back("failed");
          },
          state.value);
    }
    return names;
  }

 private:
  mutable std::mutex mutex_;
  std::deque<std::optional<std::string>> answers_;
  std::vector<BootstrapState> states_;
  std::vector<EmailPrompt> prompts_;
};

class BootstrapCoordinatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = std::make_unique<orvant::test_service::ModelServiceProcess>(
        orvant::test_service::ModelServiceOptions(folder_.path() / "service"));
    store_ = std::make_shared<ModelStore>(folder_.path() / "support",
                                          delivery_testing::bundleResources() / "ditto");
    tokens_ = std::make_shared<InMemoryModelAccessTokenStore>(
        ModelAccessToken{kToken, kEmail, kMasked, std::nullopt});
    config_.serverURL = service_->baseURL();
    config_.enginePath = writeEngine("pass_engine", R"(echo '{"type":"selftest","result":"PASS"}')");
    config_.resourcesDirectory = delivery_testing::bundleResources();
    config_.appVersion = "0.3.0";
    config_.skipSelfTest = false;
    script_ = {{"accounts", {{kEmail, {{"token", kToken}, {"masked_email", kMasked}}}}}};
  }

  // An engine for onnx releases: a shell script with this body.
  fs::path writeEngine(const std::string& name, const std::string& body) {
    const fs::path path = folder_.path() / name;
    delivery_testing::writeFile(path, "#!/bin/sh\n" + body + "\n");
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  // Publishes an onnx release under its id and makes it the current one.
  void publish(const std::string& releaseId, int seed, json extra = json::object()) {
    delivery_testing::makeOnnxRelease(service_->releasesDirectory() / releaseId, releaseId, "m1", seed);
    json current = {{"release_id", releaseId}, {"model_id", "m1"}, {"engine", "onnx"}};
    current.update(extra);
    script_["current"] = current;
    script_.erase("manifest");
    script_.erase("faults");
    service_->setScript(script_);
  }
  // Publishes r2 with the manifest as it stands, except that the file of
  // `role` is declared `extraBytes` larger than it is.
  void publishWithLargerDeclaredSize(ReleaseFileRole role, int extraBytes) {
    const fs::path folder = service_->releasesDirectory() / "r2";
    delivery_testing::makeOnnxRelease(folder, "r2", "m1", 2);
    const ReleaseDescriptor descriptor =
        delivery_testing::describeFolder(folder, "r2", "m1", ReleaseEngine::onnx, "${BASE}/files/r2/");
    json files = json::array();
    for (const ReleaseFile& file : descriptor.files) {
      files.push_back({{"role", rawValue(file.role)},
                       {"name", file.relativePath()},
                       {"size_bytes", file.sizeBytes + (file.role == role ? extraBytes : 0)},
                       {"sha256", file.sha256},
                       {"download_url", file.downloadURL}});
    }
    script_.erase("current");
    script_.erase("faults");
    script_["manifest"] = {{"release_id", "r2"}, {"model_id", "m1"}, {"engine", "onnx"},
                           {"fixture_directory", "fixtures"}, {"files", files}};
    service_->setScript(script_);
  }
  // Publishes a coreml release (skip the self-test to install it): the onnx
  // release's common files plus two model archives; the encoder's model
  // folder nests `depth` folders deep.
  void publishCoreml(const std::string& releaseId, int seed, int depth = 1) {
    const fs::path folder = service_->releasesDirectory() / releaseId;
    delivery_testing::makeOnnxRelease(folder, releaseId, "m1", seed);
    const std::string encoder = "v25_mptask_encoder.mlmodelc/";
    std::vector<delivery_testing::ZipEntry> entries = {
        {delivery_testing::ZipEntry::Kind::folder, encoder, ""},
        {delivery_testing::ZipEntry::Kind::file, encoder + "model.onnx", "encoder " + std::to_string(seed)}};
    std::string nested = encoder;
    for (int i = 0; i < depth; ++i) {
      nested += "d/";
      entries.push_back({delivery_testing::ZipEntry::Kind::folder, nested, ""});
    }
    delivery_testing::writeZip(folder / "v25_mptask_encoder.mlmodelc.zip", entries);
    const std::string head = "v25_mptask_gru_head.mlmodelc/";
    delivery_testing::writeZip(folder / "v25_mptask_gru_head.mlmodelc.zip",
                               {{delivery_testing::ZipEntry::Kind::folder, head, ""},
                                {delivery_testing::ZipEntry::Kind::file, head + "model.onnx", "head"}});
    script_["current"] = {{"release_id", releaseId}, {"model_id", "m1"}, {"engine", "coreml"}};
    script_.erase("manifest");
    script_.erase("faults");
    service_->setScript(script_);
  }

  void setFaults(json faults) {
    // The service counts each rule's answers by its position for as long as
    // it runs; new rules take fresh positions behind inert ones.
    json rules = json::array();
    for (std::size_t i = 0; i < usedFaultPositions_; ++i) rules.push_back({{"path", "/inert"}});
    for (json& rule : faults) rules.push_back(std::move(rule));
    usedFaultPositions_ = rules.size();
    script_["faults"] = std::move(rules);
    service_->setScript(script_);
  }
  void setNoCurrent() {
    script_.erase("current");
    script_.erase("manifest");
    service_->setScript(script_);
  }

  BootstrapState run(const std::shared_ptr<RecordingPresenter>& presenter) {
    BootstrapCoordinator coordinator(config_, store_, tokens_, /*client=*/nullptr, presenter);
    return coordinator.run();
  }
  BootstrapState run() { return run(std::make_shared<RecordingPresenter>()); }

  // What runs made from config_ say about their waits, from the thread that
  // runs them.
  class SaidLines {
   public:
    void add(const std::string& line) {
      std::lock_guard<std::mutex> guard(lock_);
      lines_.push_back(line);
    }
    std::vector<std::string> lines() {
      std::lock_guard<std::mutex> guard(lock_);
      return lines_;
    }

   private:
    std::mutex lock_;
    std::vector<std::string> lines_;
  };
  std::shared_ptr<SaidLines> recordWhatIsSaid() {
    auto said = std::make_shared<SaidLines>();
    config_.say = [said](const std::string& line) { said->add(line); };
    return said;
  }

  std::optional<ModelStore::ActivePointerState> pointer() const { return store_->readActivePointer(kEmail); }
  bool hasReleaseFolder(const std::string& id) const { return fs::is_directory(store_->releaseDirectory(kEmail, id)); }
  bool stagingCleared() const { return !fs::exists(store_->accountDirectory(kEmail) / ".staging"); }
  int requestsTo(const std::string& prefix) const {
    int count = 0;
    for (const json& request : service_->requests()) {
      if (request["path"].get<std::string>().rfind(prefix, 0) == 0) ++count;
    }
    return count;
  }

  TemporaryFolder folder_;
  std::unique_ptr<orvant::test_service::ModelServiceProcess> service_;
  std::shared_ptr<ModelStore> store_;
  std::shared_ptr<InMemoryModelAccessTokenStore> tokens_;
  BootstrapConfiguration config_;
  json script_;
  std::size_t usedFaultPositions_ = 0;
};

TEST_F(BootstrapCoordinatorTest, ClaimsAfterRepromptsThenInstallsAndActivates) {
  tokens_->clear();
  publish("r1", 1);
  auto presenter = std::make_shared<RecordingPresenter>(std::deque<std::optional<std::string>>{
      "not-an-address", "stranger@example.com", "  User@Example.COM \n"});
  const BootstrapState state = run(presenter);

  ASSERT_NE(state.ready(), nullptr) << describe(state);
  EXPECT_EQ(state.ready()->origin, Origin::activated);
  EXPECT_EQ(state.ready()->release.releaseId, "r1");
  EXPECT_EQ(state.ready()->maskedEmail, kMasked);
  EXPECT_FALSE(state.ready()->warning.has_value());
  EXPECT_TRUE(state.ready()->needsCalibration);
  EXPECT_EQ(state.ready()->calibrationPath, folder_.path() / "support/calibrations/calibration_m1_r1.json");

  const std::vector<EmailPrompt> prompts = presenter->prompts();
  ASSERT_EQ(prompts.size(), 3u);
  EXPECT_EQ(prompts[0], (EmailPrompt{std::nullopt, false}));
  EXPECT_EQ(prompts[1], (EmailPrompt{"请输入完整的邮箱地址。", true}));
  EXPECT_EQ(prompts[2], (EmailPrompt{std::string(BootstrapTexts::kClaimRefused), true}));
  // The malformed address never reached the service.
  EXPECT_EQ(requestsTo("/v1/model-access/claim"), 2);
  ASSERT_TRUE(tokens_->stored().has_value());
  EXPECT_EQ(tokens_->stored()->token, kToken);
  EXPECT_EQ(tokens_->stored()->email, kEmail);

  const std::vector<std::string> names = presenter->stateNames();
  std::vector<std::string> want = {"claiming", "claiming", "checking"};
  for (int i = 0; i < 9; ++i) want.push_back("downloading");
  for (const char* name : {"verifying", "self_testing", "activating", "ready"}) want.push_back(name);
  EXPECT_EQ(names, want);

  // Every file's reports start at 0 and end at 1, positions run 1..9 of 9.
  std::vector<BootstrapState::Downloading> downloads;
  for (const BootstrapState& s : presenter->states()) {
    if (auto* d = std::get_if<BootstrapState::Downloading>(&s.value)) downloads.push_back(*d);
  }
  ASSERT_FALSE(downloads.empty());
  EXPECT_EQ(downloads.front().index, 1);
  EXPECT_EQ(downloads.back().index, 9);
  EXPECT_EQ(downloads.back().total, 9);
  EXPECT_DOUBLE_EQ(downloads.back().fraction, 1.0);

  ASSERT_TRUE(pointer().has_value());
  EXPECT_EQ(pointer()->releaseId, "r1");
  EXPECT_TRUE(hasReleaseFolder("r1"));
  EXPECT_TRUE(stagingCleared());
}

TEST_F(BootstrapCoordinatorTest, ClaimOutcomes) {
  struct Case {
    const char* name;
    json faults;
    std::deque<std::optional<std::string>> answers;
    std::optional<Kind> wantKind;  // none: ready
    std::vector<std::optional<std::string>> wantMessages;  // of the prompts after the first
  };
  const Case kCases[] = {
      {"already_claimed_ends_at_once",
       json::array({{{"path", "/v1/model-access/claim"}, {"status", 409}}}),
       {kEmail, kEmail},
       Kind::alreadyClaimed,
       {}},
      {"unavailable_with_code_then_success",
       json::array({{{"path", "/v1/model-access/claim"}, {"status", 503}, {"code", "maint"}, {"times", 1}}}),
       {kEmail, kEmail},
       std::nullopt,
       {"模型服务暂时不可用，请稍后再试。maint"}},
      {"rate_limited_then_invalid_then_cancelled",
       json::array({{{"path", "/v1/model-access/claim"}, {"status", 429}, {"times", 1}},
                    {{"path", "/v1/model-access/claim"}, {"status", 400}, {"times", 1}}}),
       {kEmail, kEmail},
       Kind::cancelled,
       {std::string(BootstrapTexts::kRateLimited), std::string(BootstrapTexts::kInvalidAddress)}},
      {"server_error_asks_again_with_description",
       json::array({{{"path", "/v1/model-access/claim"}, {"status", 418}, {"times", 1}}}),
       {kEmail, std::nullopt},
       Kind::cancelled,
       {"模型服务返回 HTTP 418"}},
      {"no_answer_cancels", json::array(), {std::nullopt}, Kind::cancelled, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    tokens_->clear();
    publish("r1", 1);
    setFaults(c.faults);
    config_.skipSelfTest = true;
    auto presenter = std::make_shared<RecordingPresenter>(c.answers);
    const BootstrapState state = run(presenter);
    if (c.wantKind) {
      ASSERT_NE(state.failure(), nullptr);
      EXPECT_EQ(state.failure()->kind, *c.wantKind);
      if (*c.wantKind == Kind::cancelled) {
        EXPECT_EQ(state.failure()->message, "已取消");
      }
      if (*c.wantKind == Kind::alreadyClaimed) {
        EXPECT_EQ(state.failure()->message, BootstrapTexts::kAlreadyClaimed);
        EXPECT_FALSE(state.failure()->recoverable());
      }
    } else {
      EXPECT_NE(state.ready(), nullptr);
    }
    const std::vector<EmailPrompt> prompts = presenter->prompts();
    ASSERT_EQ(prompts.size(), c.wantMessages.size() + 1);
    for (std::size_t i = 0; i < c.wantMessages.size(); ++i) {
      EXPECT_EQ(prompts[i + 1].message, c.wantMessages[i]);
      EXPECT_TRUE(prompts[i + 1].isRetry);
    }
  }
}

TEST_F(BootstrapCoordinatorTest, AsksWhenTheStoredTokenIsIncompleteAndCancelsWithoutPresenter) {
  tokens_->save(ModelAccessToken{kToken, "", kMasked, std::nullopt});
  publish("r1", 1);
  auto presenter = std::make_shared<RecordingPresenter>();
  EXPECT_EQ(run(presenter).failure()->kind, Kind::cancelled);
  EXPECT_EQ(presenter->prompts().size(), 1u);

  tokens_->clear();
  BootstrapCoordinator orphan(config_, store_, tokens_, nullptr, std::weak_ptr<BootstrapPresenter>());
  const BootstrapState state = orphan.run();
  ASSERT_NE(state.failure(), nullptr);
  EXPECT_EQ(*state.failure(), (BootstrapFailure{Kind::cancelled, "已取消", std::nullopt}));
}

// A token is sent only to the service it was claimed from. Named another
// service, a run claims there as a first start does; the stored token is
// replaced only once that claim's token is kept, and a claim that fails
// leaves it as it was.
TEST_F(BootstrapCoordinatorTest, ATokenOfAnotherServiceIsNeverSentThere) {
  const std::string otherService = "https://a.example.com";
  ModelAccessToken recorded{"tok-of-a", kEmail, kMasked, std::nullopt};
  recorded.service = otherService;
  const ModelAccessToken unrecorded{"tok-of-a", kEmail, kMasked, std::nullopt};
  struct Case {
    const char* name;
    ModelAccessToken stored;
    std::optional<std::string> remembered;
    json faults;
    bool wantReplaced;
  };
  const Case kCases[] = {
      {"claimed_there", recorded, std::nullopt, json::array(), true},
      {"claim_already_claimed", recorded, std::nullopt,
       json::array({{{"path", "/v1/model-access/claim"}, {"status", 409}}}), false},
      {"claim_unreachable", recorded, std::nullopt,
       json::array({{{"path", "/v1/model-access/claim"}, {"kind", "close"}}}), false},
      {"unrecorded_token_of_the_remembered_service", unrecorded, otherService,
       json::array({{{"path", "/v1/model-access/claim"}, {"status", 403}, {"code", "claim_refused"}}}), false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    publish("r1", 1);
    setFaults(c.faults);
    config_.skipSelfTest = true;
    config_.rememberedServiceURL = c.remembered;
    tokens_->save(c.stored);
    const std::size_t before = service_->requests().size();
    const int claimsBefore = requestsTo("/v1/model-access/claim");
    const BootstrapState state = run(std::make_shared<RecordingPresenter>(
        std::deque<std::optional<std::string>>{kEmail, std::nullopt}));
    const std::vector<json> requests = service_->requests();
    for (std::size_t i = before; i < requests.size(); ++i) {
      EXPECT_NE(requests[i]["headers"].value("authorization", ""), "Bearer tok-of-a") << requests[i]["path"];
    }
    EXPECT_GT(requestsTo("/v1/model-access/claim"), claimsBefore) << "the service named gets a claim of its own";
    ASSERT_TRUE(tokens_->stored().has_value());
    if (c.wantReplaced) {
      ASSERT_NE(state.ready(), nullptr) << describe(state);
      EXPECT_EQ(tokens_->stored()->token, kToken);
      EXPECT_EQ(tokens_->stored()->service, config_.serverURL) << "the new token records its service";
    } else {
      EXPECT_NE(state.failure(), nullptr) << describe(state);
      EXPECT_EQ(*tokens_->stored(), c.stored) << "a failed claim deletes nothing";
    }
  }
}

// Only proof lets the one-time claim go out: stored bytes that are no token
// are replaced by a new claim's, but a store that cannot be read at all (a
// folder in the token file's place) may hold the account's token: the run
// ends before anything is sent, and the folder stays.
TEST_F(BootstrapCoordinatorTest, AClaimGoesOutOnlyWhenNoTokenIsProvedStored) {
  publish("r1", 1);
  config_.skipSelfTest = true;
  struct Case {
    const char* name;
    bool folderInPlace;  // else a file of bytes that are no token
    bool wantClaim;
  };
  const Case kCases[] = {{"unreadable_place", true, false}, {"damaged_content", false, true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const fs::path path = folder_.path() / c.name / "token.json";
    if (c.folderInPlace) {
      fs::create_directories(path / "inside");
    } else {
      fs::create_directories(path.parent_path());
      delivery_testing::writeFile(path, "not a token");
    }
    const int claimsBefore = requestsTo("/v1/model-access/claim");
    auto presenter = std::make_shared<RecordingPresenter>(std::deque<std::optional<std::string>>{kEmail});
    BootstrapCoordinator coordinator(config_, store_, std::make_shared<FileModelAccessTokenStore>(path),
                                     /*client=*/nullptr, presenter);
    const BootstrapState state = coordinator.run();
    if (c.wantClaim) {
      ASSERT_NE(state.ready(), nullptr) << describe(state);
      EXPECT_EQ(FileModelAccessTokenStore(path).load()->token, kToken);
    } else {
      ASSERT_NE(state.failure(), nullptr) << describe(state);
      EXPECT_EQ(state.failure()->kind, Kind::storageFailed);
      EXPECT_EQ(state.failure()->message, ModelAccessTokenStore::kUnreadableAdvice);
      EXPECT_TRUE(fs::is_directory(path / "inside"));
    }
    EXPECT_EQ(requestsTo("/v1/model-access/claim") - claimsBefore, c.wantClaim ? 1 : 0);
  }
}

// The record beside the token tells the launcher, which cannot read the
// keyring, which service the token in use came from; a claim that gave no
// token records nothing.
TEST_F(BootstrapCoordinatorTest, TheRecordNamesTheServiceOfTheTokenInUse) {
  struct Case {
    const char* name;
    bool stored;  // an unrecorded token of this service is stored
    bool claimRefused;
    std::optional<std::string> want;
  };
  const std::string here = config_.serverURL;
  const Case kCases[] = {
      {"claimed", false, false, here},
      {"claim_refused", false, true, std::nullopt},
      {"stored_before_records", true, false, here},
  };
  publish("r1", 1);
  config_.skipSelfTest = true;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = folder_.path() / c.name;
    config_.tokenRecordPath = folder / "record.json";
    auto tokens = std::make_shared<FileModelAccessTokenStore>(folder / "token.json");
    if (c.stored) tokens->save(ModelAccessToken{kToken, kEmail, kMasked, std::nullopt});
    setFaults(c.claimRefused ? json::array({{{"path", "/v1/model-access/claim"}, {"status", 403}}}) : json::array());
    auto presenter = std::make_shared<RecordingPresenter>(std::deque<std::optional<std::string>>{kEmail});
    BootstrapCoordinator coordinator(config_, store_, tokens, /*client=*/nullptr, presenter);
    const BootstrapState state = coordinator.run();
    EXPECT_EQ(state.ready() != nullptr, !c.claimRefused) << describe(state);
    EXPECT_EQ(ModelAccessTokenStore::readRecordedService(folder / "record.json"), c.want);
  }
}

// One claim at a time: a run that finds another start claiming waits for it
// and uses the token that one kept; one that waits past its limit claims
// nothing and fails as a local failure.
TEST_F(BootstrapCoordinatorTest, AClaimWaitsForAnotherStartsClaim) {
  publish("r1", 1);
  config_.skipSelfTest = true;
  struct Case {
    const char* name;
    bool otherClaims;  // another start holds the claim lock
    double waitSeconds;
    bool otherKeepsAToken;
    std::vector<std::string> wantSaid;
  };
  const auto waiting = [](const std::string& bound) {
    return "waiting for another start of Orvant to finish its claim, so that the account token it keeps is used "
           "(waiting at most " + bound + ")";
  };
  const Case kCases[] = {
      {"no_other_start", false, 20, false, {}},
      {"the_other_kept_a_token", true, 20, true, {waiting("20 s")}},
      {"still_claiming", true, 0.3, false, {waiting("0.3 s")}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const fs::path tokenFile = folder_.path() / c.name / "token.json";
    fs::create_directories(tokenFile.parent_path());
    auto tokens = std::make_shared<FileModelAccessTokenStore>(tokenFile);
    std::optional<FileLock> other;
    if (c.otherClaims) {
      other = FileLock::acquire(*tokens->claimLockFile(), /*waitSeconds=*/0);
      ASSERT_TRUE(other.has_value());
    }
    config_.claimLockWaitSeconds = c.waitSeconds;
    const std::shared_ptr<SaidLines> said = recordWhatIsSaid();
    const int claimsBefore = requestsTo("/v1/model-access/claim");
    auto presenter = std::make_shared<RecordingPresenter>(std::deque<std::optional<std::string>>{kEmail});
    BootstrapCoordinator coordinator(config_, store_, tokens, /*client=*/nullptr, presenter);
    std::future<BootstrapState> running = std::async(std::launch::async, [&] { return coordinator.run(); });
    if (c.otherKeepsAToken) {
      // The run says at once that it waits; the other start keeps its token
      // meanwhile.
      EXPECT_TRUE(test_support::waitUntil([&] { return said->lines() == c.wantSaid; }));
      EXPECT_EQ(running.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
      FileModelAccessTokenStore(tokenFile).save(ModelAccessToken{kToken, kEmail, kMasked, std::nullopt});
      other.reset();
    }
    const BootstrapState state = running.get();
    other.reset();
    if (c.otherClaims && !c.otherKeepsAToken) {
      ASSERT_NE(state.failure(), nullptr) << describe(state);
      EXPECT_EQ(state.failure()->kind, Kind::storageFailed);
      EXPECT_EQ(state.failure()->message, BootstrapTexts::kAnotherClaimInProgress);
    } else {
      ASSERT_NE(state.ready(), nullptr) << describe(state);
    }
    EXPECT_EQ(requestsTo("/v1/model-access/claim"), claimsBefore + (c.otherClaims ? 0 : 1))
        << "a claim goes out only where no other start claimed";
    EXPECT_EQ(said->lines(), c.wantSaid);
  }
}

// In a child of its own with the stop signals held, as doskin runs: a stop
// that meets the claim says what it waits for and then, before it ends the
// process, how the claim ended: the service's answer as the run would show
// it, or, when the claim went out and no answer came, that it was given up.
TEST_F(BootstrapCoordinatorTest, AStopDuringTheClaimSaysHowTheClaimEnded) {
  publish("r1", 1);
  config_.skipSelfTest = true;
  config_.stopWaitsForClaim = std::chrono::seconds(60);
  // The claim's request limit in seconds: room for the stop to be taken
  // after the claim reached the service, however busy the machine, and
  // still far inside the stop's bound.
  constexpr double kRequestLimit = 10;
  const std::string kHeld =
      "stopping once the model service answers the claim, so that the account token it hands out is kept "
      "(waiting at most 60 s)";
  const std::string kGivenUpBegins = "stopping without the model service's answer to the claim (";
  const std::string kGivenUpEnds =
      "): the claim is given up. If the service answered it after all, the next start will be told that this "
      "address was already claimed; then contact Kelvo support";
  struct Case {
    const char* name;
    json fault;            // answers the claim once the test writes "go"
    std::string wantLine;  // the line after the hold's; "" for the given-up line
  };
  const Case kCases[] = {
      {"already_claimed", {{"status", 409}}, std::string(BootstrapTexts::kAlreadyClaimed)},
      {"refused", {{"status", 403}}, std::string(BootstrapTexts::kClaimRefused)},
      {"rate_limited", {{"status", 429}}, std::string(BootstrapTexts::kRateLimited)},
      {"unavailable", {{"status", 503}, {"code", "maint"}}, "模型服务暂时不可用，请稍后再试。maint"},
      {"server_error", {{"status", 418}}, "模型服务返回 HTTP 418"},
      {"connection_lost", {{"kind", "close"}}, ""},
      // The request's own limit (kRequestLimit here) ends the wait long
      // before the stop's bound.
      {"no_answer_within_the_request_limit", {{"kind", "delay"}, {"until", "never"}}, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    tokens_->clear();
    fs::remove(service_->stateDirectory() / "go");
    json fault = c.fault;
    fault["path"] = "/v1/model-access/claim";
    if (!fault.contains("until")) fault["until"] = "go";
    setFaults(json::array({fault}));
    const int claimsBefore = requestsTo("/v1/model-access/claim");
    int lines[2];
    ASSERT_EQ(::pipe(lines), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(lines[0]);
      const int out = lines[1];
      if (platform::holdStopSignals([out](std::string_view line) {
            const std::string text = std::string(line) + "\n";
            (void)!::write(out, text.data(), text.size());
          }) != 0) {
        ::_exit(3);
      }
      auto presenter = std::make_shared<RecordingPresenter>(std::deque<std::optional<std::string>>{kEmail});
      BootstrapCoordinator coordinator(config_, store_, tokens_,
                                       std::make_shared<DeliveryClient>(config_.serverURL, kRequestLimit), presenter);
      (void)coordinator.run();
      ::_exit(0);
    }
    ::close(lines[1]);
    EXPECT_TRUE(test_support::waitUntil([&] { return requestsTo("/v1/model-access/claim") > claimsBefore; }));
    ASSERT_EQ(::kill(child, SIGTERM), 0);
    std::string said;
    EXPECT_TRUE(test_support::waitUntil([&] {
      pollfd ready{lines[0], POLLIN, 0};
      char buffer[512];
      if (::poll(&ready, 1, 0) == 1) {
        const ssize_t count = ::read(lines[0], buffer, sizeof buffer);
        if (count > 0) said.append(buffer, count);
      }
      return said.find(kHeld + "\n") != std::string::npos;
    })) << said;
    delivery_testing::writeFile(service_->stateDirectory() / "go", "");
    int status = 0;
    pid_t ended = 0;
    EXPECT_TRUE(test_support::waitUntil([&] { return (ended = ::waitpid(child, &status, WNOHANG)) != 0; }));
    if (ended == 0) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
    }
    char buffer[512];
    for (ssize_t count; (count = ::read(lines[0], buffer, sizeof buffer)) > 0;) said.append(buffer, count);
    ::close(lines[0]);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    ASSERT_TRUE(said.starts_with(kHeld + "\n")) << said;
    const std::string closing = said.substr(kHeld.size() + 1);
    if (c.wantLine.empty()) {
      EXPECT_TRUE(closing.starts_with(kGivenUpBegins) && closing.ends_with(kGivenUpEnds + "\n") &&
                  std::count(closing.begin(), closing.end(), '\n') == 1)
          << closing;
    } else {
      EXPECT_EQ(closing, c.wantLine + "\n");
    }
  }
}

TEST_F(BootstrapCoordinatorTest, SecondRunIsUnchangedWithoutDownloads) {
  publish("r1", 1);
  ASSERT_NE(run().ready(), nullptr);
  const int downloadsBefore = requestsTo("/files/");
  auto presenter = std::make_shared<RecordingPresenter>();
  const BootstrapState state = run(presenter);
  ASSERT_NE(state.ready(), nullptr);
  EXPECT_EQ(state.ready()->origin, Origin::unchanged);
  EXPECT_FALSE(state.ready()->warning.has_value());
  EXPECT_EQ(requestsTo("/files/"), downloadsBefore);
  EXPECT_EQ(presenter->stateNames(), (std::vector<std::string>{"checking", "ready"}));
}

TEST_F(BootstrapCoordinatorTest, CurrentReleaseErrorsWithAndWithoutLocalRelease) {
  struct Case {
    const char* name;
    json faults;
    bool noCurrent;
    // Without a local release.
    Kind kind;
    std::string message;
    std::optional<std::string> detail;
    // With one: ready with this origin and warning, or the same failure.
    std::optional<Origin> localOrigin;
    std::optional<std::string> localWarning;
  };
  const std::string current = "/v1/model-release/current";
  const Case kCases[] = {
      {"model_not_ready", json::array(), true, Kind::modelNotReady,
       std::string(kMasked) + " 的专属模型还没有发布。我们发布后，下次打开会自动下载。", std::nullopt,
       Origin::unchanged, std::nullopt},
      {"not_registered", json::array({{{"path", current}, {"status", 409}}}), false, Kind::releaseNotRegistered,
       std::string(BootstrapTexts::kReleaseNotRegistered), std::nullopt, Origin::keptPreviousAfterFailure,
       std::string(BootstrapTexts::kReleaseNotRegisteredWarning)},
      {"broken", json::array({{{"path", current}, {"status", 500}, {"code", "bad_release"}}}), false,
       Kind::releaseBroken, std::string(BootstrapTexts::kReleaseBroken), "bad_release",
       Origin::keptPreviousAfterFailure, "服务器上的模型发布信息有问题（bad_release）"},
      {"unavailable", json::array({{{"path", current}, {"status", 503}}}), false, Kind::network,
       std::string(BootstrapTexts::kNetworkNoLocal), "模型服务暂时不可用", Origin::offlineFallback, "模型服务暂时不可用"},
      {"account_disabled", json::array({{{"path", current}, {"status", 403}}}), false, Kind::accountDisabled,
       std::string(BootstrapTexts::kAccountDisabled), std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    for (const bool withLocal : {false, true}) {
      SCOPED_TRACE(withLocal ? "with local release" : "without local release");
      store_->discardRelease(kEmail, "r1");
      fs::remove(store_->activePointer(kEmail));
      config_.skipSelfTest = true;
      if (withLocal) {
        publish("r1", 1);
        ASSERT_NE(run().ready(), nullptr);
      }
      publish("r1", 1);
      if (c.noCurrent) setNoCurrent();
      setFaults(c.faults);
      const BootstrapState state = run();
      if (withLocal && c.localOrigin) {
        ASSERT_NE(state.ready(), nullptr);
        EXPECT_EQ(state.ready()->origin, *c.localOrigin);
        EXPECT_EQ(state.ready()->warning, c.localWarning);
        EXPECT_EQ(state.ready()->release.releaseId, "r1");
      } else {
        ASSERT_NE(state.failure(), nullptr);
        EXPECT_EQ(*state.failure(), (BootstrapFailure{c.kind, c.message, c.detail}));
      }
    }
  }
}

TEST_F(BootstrapCoordinatorTest, RejectedTokenIsClearedEvenWithALocalRelease) {
  config_.skipSelfTest = true;
  publish("r1", 1);
  ASSERT_NE(run().ready(), nullptr);
  tokens_->save(ModelAccessToken{"stale", kEmail, kMasked, std::nullopt});
  const BootstrapState state = run();
  ASSERT_NE(state.failure(), nullptr);
  EXPECT_EQ(*state.failure(),
            (BootstrapFailure{Kind::tokenRejected, std::string(BootstrapTexts::kTokenRejected), std::nullopt}));
  EXPECT_TRUE(state.failure()->returnsToEmail());
  EXPECT_FALSE(tokens_->stored().has_value());
  EXPECT_EQ(pointer()->releaseId, "r1");
}

TEST_F(BootstrapCoordinatorTest, ServiceUnreachableFallsBackOffline) {
  config_.skipSelfTest = true;
  publish("r1", 1);
  ASSERT_NE(run().ready(), nullptr);
  config_.serverURL = "http://127.0.0.1:1";
  const BootstrapState state = run();
  ASSERT_NE(state.ready(), nullptr);
  EXPECT_EQ(state.ready()->origin, Origin::offlineFallback);
  ASSERT_TRUE(state.ready()->warning.has_value());
  EXPECT_EQ(state.ready()->warning->rfind("无法连接模型服务：", 0), 0u) << *state.ready()->warning;

  store_->discardRelease(kEmail, "r1");
  fs::remove(store_->activePointer(kEmail));
  const BootstrapState none = run();
  ASSERT_NE(none.failure(), nullptr);
  EXPECT_EQ(none.failure()->kind, Kind::network);
  EXPECT_EQ(none.failure()->message, BootstrapTexts::kNetworkNoLocal);
  // The same error as the warning above; libcurl's text names the time the
  // attempt took, so only its kind is compared.
  ASSERT_TRUE(none.failure()->detail.has_value());
  EXPECT_EQ(none.failure()->detail->rfind("无法连接模型服务：", 0), 0u) << *none.failure()->detail;
}

TEST_F(BootstrapCoordinatorTest, MinimumAppVersionKeepsTheLocalRelease) {
  config_.skipSelfTest = true;
  const std::string message = "你的专属模型需要 Orvant 9.1 或更高版本（本机 0.3.0）。请更新 App 后再打开。";
  publish("r1", 1, {{"minimum_app_version", "9.1"}});
  BootstrapState state = run();
  ASSERT_NE(state.failure(), nullptr);
  EXPECT_EQ(*state.failure(), (BootstrapFailure{Kind::appUpdateRequired, message, std::nullopt}));

  publish("r1", 1);
  ASSERT_NE(run().ready(), nullptr);
  publish("r1", 1, {{"minimum_app_version", "9.1"}});
  state = run();
  ASSERT_NE(state.ready(), nullptr);
  EXPECT_EQ(state.ready()->origin, Origin::keptPreviousAfterFailure);
  EXPECT_EQ(state.ready()->warning, message);
}

TEST_F(BootstrapCoordinatorTest, FailedInstallKeepsThePreviousRelease) {
  const std::string kPass = R"(echo '{"type":"selftest","result":"PASS"}')";
  struct Case {
    const char* name;
    json faults;
    int extraDeclaredBytes;  // of gru_head, when not 0
    std::string engineBody;
    Kind kind;
    std::string messageStart;
    bool hasDetail;
  };
  const Case kCases[] = {
      {"fewer_bytes_than_declared", json::array(), 5, kPass, Kind::downloadFailed, "下载 gru_head 不完整（", false},
      // A transfer that ends early counts what arrived.
      {"connection_cut", json::array({{{"path_prefix", "/files/r2/v25_mptask_gru_head"}, {"kind", "truncate"},
                                       {"bytes", 10}}}),
       0, kPass, Kind::downloadFailed, "下载 gru_head 不完整（10/", false},
      {"oversized_download", json::array({{{"path_prefix", "/files/r2/v25_mptask_encoder"}, {"kind", "extra"}}}), 0,
       kPass, Kind::verificationFailed, "模型文件校验失败，已放弃这次更新：文件 encoder", false},
      {"missing_file", json::array({{{"path_prefix", "/files/r2/fixtures/landmarks"}, {"status", 404}}}), 0, kPass,
       Kind::downloadFailed, "下载模型文件失败：模型服务返回 HTTP 404", false},
      {"self_test_fails", json::array(), 0,
       "echo 'max error 0.9'\necho '{\"type\":\"selftest\",\"result\":\"FAIL\"}'\nexit 2", Kind::selfTestFailed,
       "新模型自检未通过，已放弃这次更新。", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    config_.enginePath = writeEngine("pass_engine", R"(echo '{"type":"selftest","result":"PASS"}')");
    publish("r1", 1);
    ASSERT_NE(run().ready(), nullptr);
    ASSERT_EQ(pointer()->releaseId, "r1");

    config_.enginePath = writeEngine("case_engine", c.engineBody);
    if (c.extraDeclaredBytes != 0) {
      publishWithLargerDeclaredSize(ReleaseFileRole::gruHead, c.extraDeclaredBytes);
    } else {
      publish("r2", 2);
    }
    setFaults(c.faults);
    const BootstrapState kept = run();
    ASSERT_NE(kept.ready(), nullptr);
    EXPECT_EQ(kept.ready()->origin, Origin::keptPreviousAfterFailure);
    EXPECT_EQ(kept.ready()->release.releaseId, "r1");
    ASSERT_TRUE(kept.ready()->warning.has_value());
    EXPECT_EQ(kept.ready()->warning->rfind(c.messageStart, 0), 0u) << *kept.ready()->warning;
    EXPECT_EQ(pointer()->releaseId, "r1");
    EXPECT_FALSE(hasReleaseFolder("r2"));
    EXPECT_TRUE(stagingCleared());

    // Without a local release the same problem fails the run.
    store_->discardRelease(kEmail, "r1");
    fs::remove(store_->activePointer(kEmail));
    const BootstrapState failed = run();
    ASSERT_NE(failed.failure(), nullptr);
    EXPECT_EQ(failed.failure()->kind, c.kind);
    EXPECT_EQ(failed.failure()->message.rfind(c.messageStart, 0), 0u) << failed.failure()->message;
    EXPECT_EQ(failed.failure()->detail.has_value(), c.hasDetail);
    if (c.hasDetail) {
      EXPECT_NE(failed.failure()->detail->find("max error 0.9"), std::string::npos);
    }
    EXPECT_FALSE(pointer().has_value());
    EXPECT_TRUE(stagingCleared());
  }
}

TEST_F(BootstrapCoordinatorTest, StalledDownloadFailsAtTheIdleLimit) {
  config_.skipSelfTest = true;
  publish("r1", 1);
  setFaults(json::array(
      {{{"path_prefix", "/files/r1/v25_mptask_gru_head"}, {"kind", "stall"}, {"bytes", 10}}}));
  const BootstrapState state = run();
  ASSERT_NE(state.failure(), nullptr);
  EXPECT_EQ(state.failure()->kind, Kind::downloadFailed);
  EXPECT_EQ(state.failure()->message.rfind("下载模型文件失败：无法连接模型服务：", 0), 0u) << state.failure()->message;
  EXPECT_FALSE(pointer().has_value());
  EXPECT_TRUE(stagingCleared());
}

TEST_F(BootstrapCoordinatorTest, MissingEngineAndSkippedSelfTest) {
  publish("r1", 1);
  config_.enginePath = folder_.path() / "no_such_engine";
  BootstrapState state = run();
  ASSERT_NE(state.failure(), nullptr);
  EXPECT_EQ(*state.failure(), (BootstrapFailure{Kind::engineMissing,
                                                "找不到推理引擎：" + config_.enginePath.string(), std::nullopt}));
  EXPECT_FALSE(state.failure()->recoverable());

  config_.skipSelfTest = true;
  auto presenter = std::make_shared<RecordingPresenter>();
  state = run(presenter);
  ASSERT_NE(state.ready(), nullptr);
  const std::vector<std::string> names = presenter->stateNames();
  EXPECT_EQ(std::count(names.begin(), names.end(), "self_testing"), 0);
  EXPECT_EQ(names[names.size() - 3], "verifying");
  EXPECT_EQ(names[names.size() - 2], "activating");
}

TEST_F(BootstrapCoordinatorTest, DamagedActiveReleaseRollsBack) {
  config_.skipSelfTest = true;
  publish("r1", 1);
  ASSERT_NE(run().ready(), nullptr);
  publish("r2", 2);
  BootstrapState state = run();
  ASSERT_NE(state.ready(), nullptr);
  EXPECT_EQ(state.ready()->release.previousReleaseId, "r1");

  // Damage r2 and serve r1 again: the run rolls back and keeps r1.
  delivery_testing::writeFile(store_->releaseDirectory(kEmail, "r2") / "runtime_manifest.yaml", "tampered");
  publish("r1", 1);
  state = run();
  ASSERT_NE(state.ready(), nullptr);
  EXPECT_EQ(state.ready()->origin, Origin::rolledBack);
  EXPECT_EQ(state.ready()->release.releaseId, "r1");
  ASSERT_TRUE(state.ready()->warning.has_value());
  EXPECT_EQ(state.ready()->warning->rfind("当前模型版本 r2 已损坏（文件 runtime_manifest 大小不符", 0), 0u)
      << *state.ready()->warning;
  EXPECT_NE(state.ready()->warning->find("），已回滚到上一版 r1。"), std::string::npos);
  EXPECT_EQ(pointer()->releaseId, "r1");
  EXPECT_FALSE(hasReleaseFolder("r2"));

  // A later problem is added after the rollback warning.
  publish("r2", 2);
  ASSERT_NE(run().ready(), nullptr);
  delivery_testing::writeFile(store_->releaseDirectory(kEmail, "r2") / "runtime_manifest.yaml", "tampered");
  publish("r3", 3, {{"minimum_app_version", "9"}});
  state = run();
  ASSERT_NE(state.ready(), nullptr);
  EXPECT_EQ(state.ready()->origin, Origin::rolledBack);
  ASSERT_TRUE(state.ready()->warning.has_value());
  EXPECT_NE(state.ready()->warning->find("已回滚到上一版 r1。 你的专属模型需要 Orvant 9 或更高版本"), std::string::npos)
      << *state.ready()->warning;

  // An install after a rollback is plainly activated and keeps the release
  // rolled back to.
  publish("r1", 1);
  ASSERT_NE(run().ready(), nullptr);
  publish("r2", 2);
  ASSERT_NE(run().ready(), nullptr);
  delivery_testing::writeFile(store_->releaseDirectory(kEmail, "r2") / "runtime_manifest.yaml", "tampered");
  publish("r3", 3);
  state = run();
  ASSERT_NE(state.ready(), nullptr);
  EXPECT_EQ(state.ready()->origin, Origin::activated);
  EXPECT_FALSE(state.ready()->warning.has_value());
  EXPECT_EQ(state.ready()->release.previousReleaseId, "r1");
  EXPECT_TRUE(hasReleaseFolder("r1"));
  EXPECT_TRUE(hasReleaseFolder("r3"));
  EXPECT_FALSE(hasReleaseFolder("r2"));
}

TEST_F(BootstrapCoordinatorTest, DamageWithoutUsablePreviousReinstalls) {
  config_.skipSelfTest = true;
  publish("r1", 1);
  ASSERT_NE(run().ready(), nullptr);
  delivery_testing::writeFile(store_->releaseDirectory(kEmail, "r1") / "runtime_manifest.yaml", "tampered");
  const BootstrapState state = run();
  ASSERT_NE(state.ready(), nullptr);
  EXPECT_EQ(state.ready()->origin, Origin::activated);
  EXPECT_FALSE(state.ready()->warning.has_value());
  EXPECT_TRUE(store_->isIntact(state.ready()->release));

  // A damaged pointer: no rollback, nothing discarded, a fresh install.
  publish("r2", 2);
  ASSERT_NE(run().ready(), nullptr);
  delivery_testing::writeFile(store_->activePointer(kEmail), "not json");
  publish("r3", 3);
  const BootstrapState fresh = run();
  ASSERT_NE(fresh.ready(), nullptr);
  EXPECT_EQ(fresh.ready()->origin, Origin::activated);
  EXPECT_FALSE(fresh.ready()->release.previousReleaseId.has_value());
}

// A store file that is no file the store wrote is damaged, not a failing
// disk: one larger than the store ever writes, or a FIFO in the file's place
// (neither waited on, which would hang every start and this test's time
// limit would catch, nor read). The run repairs it as it repairs a corrupt
// file: a damaged pointer leaves the run without a local release and
// discards nothing; a damaged release.json of the active release rolls back
// to the previous one; one of the previous release, with the active release
// damaged, leaves none to roll back to.
TEST_F(BootstrapCoordinatorTest, AStoreFileTheStoreNeverWroteCountsAsDamaged) {
  config_.skipSelfTest = true;
  enum class Damage { oversized, fifo };
  struct Case {
    const char* name;
    Damage damage;
    std::function<fs::path()> prepare;  // damages what it must; gives the file to replace
    std::string want;                   // "ready ORIGIN RELEASE" or the failure's kind
    std::optional<std::string> warning;
    std::vector<std::string> kept;
    std::vector<std::string> gone;
    bool fileKept;  // the replaced file is still there as it was made
  };
  const auto pointerFile = [&] { return store_->activePointer(kEmail); };
  const auto activeReleaseJson = [&] { return store_->releaseDirectory(kEmail, "r2") / "release.json"; };
  const auto previousReleaseJson = [&] {
    delivery_testing::writeFile(store_->releaseDirectory(kEmail, "r2") / "runtime_manifest.yaml", "tampered");
    return store_->releaseDirectory(kEmail, "r1") / "release.json";
  };
  const Case kCases[] = {
      {"oversized_pointer", Damage::oversized, pointerFile, "model_not_ready", std::nullopt, {"r1", "r2"}, {}, true},
      {"oversized_active_release_json", Damage::oversized, activeReleaseJson, "ready rolled_back r1",
       "当前模型版本 r2 已损坏（本机模型的 release.json 无法读取：File too large），已回滚到上一版 r1。", {"r1"},
       {"r2"}, false},
      {"fifo_pointer", Damage::fifo, pointerFile, "model_not_ready", std::nullopt, {"r1", "r2"}, {}, true},
      {"fifo_active_release_json", Damage::fifo, activeReleaseJson, "ready rolled_back r1",
       "当前模型版本 r2 已损坏（本机模型的 release.json 无法读取：Not a regular file），已回滚到上一版 r1。", {"r1"},
       {"r2"}, false},
      {"fifo_previous_release_json", Damage::fifo, previousReleaseJson, "model_not_ready", std::nullopt, {},
       {"r1", "r2"}, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(store_->supportDirectory());
    publish("r1", 1);
    ASSERT_NE(run().ready(), nullptr);
    publish("r2", 2);
    ASSERT_NE(run().ready(), nullptr);
    const fs::path file = c.prepare();
    std::string oversized;
    if (c.damage == Damage::oversized) {
      oversized = delivery_testing::readFile(file) + std::string(std::size_t{2} << 20, ' ');
      delivery_testing::writeFile(file, oversized);
    } else {
      fs::remove(file);
      ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    }

    // With no model on the service, an unusable pointer leaves nothing to
    // fall back on; a rollback finds r1.
    setNoCurrent();
    const BootstrapState state = run();
    if (const ReadySummary* ready = state.ready()) {
      EXPECT_EQ("ready " + std::string(rawValue(ready->origin)) + " " + ready->release.releaseId, c.want);
      EXPECT_EQ(ready->warning, c.warning);
    } else {
      ASSERT_NE(state.failure(), nullptr);
      EXPECT_EQ(std::string(rawValue(state.failure()->kind)), c.want) << describe(state);
    }
    for (const std::string& id : c.kept) EXPECT_TRUE(hasReleaseFolder(id)) << id;
    for (const std::string& id : c.gone) EXPECT_FALSE(hasReleaseFolder(id)) << id;
    const bool fileAsMade = c.damage == Damage::oversized
                                ? fs::exists(file) && delivery_testing::readFile(file) == oversized
                                : fs::is_fifo(fs::symlink_status(file));
    EXPECT_EQ(fileAsMade, c.fileKept);

    // The next release installs over what was damaged.
    publish("r3", 3);
    const BootstrapState next = run();
    ASSERT_NE(next.ready(), nullptr) << describe(next);
    EXPECT_EQ(next.ready()->origin, Origin::activated);
    EXPECT_EQ(pointer()->releaseId, "r3");
  }
}

TEST_F(BootstrapCoordinatorTest, AFailingDiskAtStartUpKeepsEverythingInPlace) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's runtime needs descriptors of its own and ends a process
  // that has none; the normal build runs this test.
  GTEST_SKIP() << "needs a process without free descriptors";
#endif
  publish("r1", 1);
  ASSERT_NE(run().ready(), nullptr);
  publish("r2", 2);
  ASSERT_NE(run().ready(), nullptr);
  const std::string pointerBefore = delivery_testing::readFile(store_->activePointer(kEmail));
  // A run in a process that has no file descriptor left, as on a machine out
  // of them: the intact release must be neither discarded nor rolled back,
  // and the run must say the disk failed, not the network.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int highest = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc/self/fd")) {
      highest = std::max(highest, std::stoi(entry.path().filename().string()));
    }
    const rlimit limit{static_cast<rlim_t>(highest), static_cast<rlim_t>(highest)};
    ::setrlimit(RLIMIT_NOFILE, &limit);
    while (::open("/dev/null", O_RDONLY) >= 0) {
    }
    const BootstrapState state = run();
    const BootstrapFailure* failed = state.failure();
    const bool storage = failed != nullptr && failed->kind == Kind::storageFailed &&
                         failed->message.starts_with("无法写入模型目录：") &&
                         failed->message.find("Too many open files") != std::string::npos;
    if (!storage) std::fprintf(stderr, "run ended with: %s\n", failed != nullptr ? failed->message.c_str() : "ready");
    ::_exit(storage ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  EXPECT_EQ(delivery_testing::readFile(store_->activePointer(kEmail)), pointerBefore);
  EXPECT_TRUE(hasReleaseFolder("r1"));
  EXPECT_TRUE(hasReleaseFolder("r2"));
  const BootstrapState after = run();
  ASSERT_NE(after.ready(), nullptr);
  EXPECT_EQ(after.ready()->origin, Origin::unchanged);
}

TEST_F(BootstrapCoordinatorTest, LeftoversOfAnInterruptedRunAreRemoved) {
  publish("r1", 1);
  ASSERT_NE(run().ready(), nullptr);
  // A killed attempt's staging folder, and a release promoted but never
  // activated.
  const fs::path staging = store_->makeStagingDirectory(kEmail);
  delivery_testing::writeFile(staging / "partial.bin", "x");
  const fs::path orphan = store_->makeStagingDirectory(kEmail);
  const ReleaseDescriptor descriptor = delivery_testing::makeOnnxRelease(orphan, "r7", "m1", 7);
  store_->writeReleaseJSON(descriptor, orphan);
  store_->promote(orphan, kEmail, "r7");
  ASSERT_TRUE(hasReleaseFolder("r7"));
  // A killed unpacking, a killed pointer write, and a model folder put aside
  // by a refresh killed before the fresh copy was moved in (it goes back) or
  // after (it goes).
  const fs::path r1 = store_->releaseDirectory(kEmail, "r1");
  const std::string uuid = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  delivery_testing::writeFile(r1 / (".expand-" + uuid) / "v25_mptask_encoder.mlmodelc" / "model.onnx", "half");
  delivery_testing::writeFile(store_->accountDirectory(kEmail) / ".active.json.tmp-abcdefghij", "{");
  delivery_testing::writeFile(r1 / (".v25_mptask_encoder.mlmodelc.aside-" + uuid) / "model.onnx", "old");
  delivery_testing::writeFile(r1 / "v25_mptask_gru_head.mlmodelc" / "model.onnx", "new");
  delivery_testing::writeFile(r1 / (".v25_mptask_gru_head.mlmodelc.aside-" + uuid) / "model.onnx", "old");
  const BootstrapState state = run();
  ASSERT_NE(state.ready(), nullptr);
  EXPECT_EQ(state.ready()->origin, Origin::unchanged);
  EXPECT_FALSE(hasReleaseFolder("r7"));
  EXPECT_TRUE(hasReleaseFolder("r1"));
  EXPECT_TRUE(stagingCleared());
  EXPECT_EQ(delivery_testing::readFile(r1 / "v25_mptask_encoder.mlmodelc" / "model.onnx"), "old");
  EXPECT_EQ(delivery_testing::readFile(r1 / "v25_mptask_gru_head.mlmodelc" / "model.onnx"), "new");
  std::vector<std::string> hidden;
  for (const fs::path& folder : {store_->accountDirectory(kEmail), r1}) {
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(".")) hidden.push_back(name);
    }
  }
  EXPECT_EQ(hidden, std::vector<std::string>{".lock"});
}

// Only proof about the content is damage. A check that could not be made at
// start-up (the archive tool's status lost, the tool killed, the walk out of
// descriptors) keeps the active release and the one before it, untouched,
// and ends the run as a storage failure.
TEST_F(BootstrapCoordinatorTest, LocalFailuresWhileCheckingKeepTheRelease) {
  config_.skipSelfTest = true;
  constexpr int kDepth = 200;
  publishCoreml("r1", 1, kDepth);
  ASSERT_NE(run().ready(), nullptr) << describe(run());
  publishCoreml("r2", 2, kDepth);
  const BootstrapState installed = run();
  ASSERT_NE(installed.ready(), nullptr) << describe(installed);
  ASSERT_EQ(installed.ready()->release.previousReleaseId, "r1");
  const ActiveRelease r2 = installed.ready()->release;
  const std::string pointerBefore = delivery_testing::readFile(store_->activePointer(kEmail));
  publishCoreml("r3", 3);
  const std::shared_ptr<ModelStore> realStore = store_;

  // The real archive tool, run by a script that then kills itself.
  const fs::path killed = writeEngine("killed_ditto", "\"" + (delivery_testing::bundleResources() / "ditto").string() +
                                                          "\" \"$@\"\nkill -KILL $$");
  struct Case {
    const char* name;
    std::function<BootstrapState()> run;
    std::string wantMessage;  // the failure's message contains it
  };
  const Case kCases[] = {
      {"sigchld_ignored",
       [&] {
         // As when the program that started doskin ignores SIGCHLD: the
         // kernel reaps the tool and its status is lost.
         struct sigaction ignore {};
         ignore.sa_handler = SIG_IGN;
         struct sigaction previous {};
         ::sigaction(SIGCHLD, &ignore, &previous);
         const BootstrapState state = run();
         ::sigaction(SIGCHLD, &previous, nullptr);
         return state;
       },
       "无法检查模型文件 coreml_encoder_archive：" + std::generic_category().message(ECHILD)},
      {"archive_tool_killed_by_a_signal",
       [&] {
         store_ = std::make_shared<ModelStore>(folder_.path() / "support", killed);
         const BootstrapState state = run();
         store_ = realStore;
         return state;
       },
       "无法检查模型文件 coreml_encoder_archive：ditto 被信号 9 终止"},
      {"walk_out_of_descriptors",
       [&] {
         // In a child with a hundred descriptors to spare: ample to check
         // the files and run the tool on any machine, too few to walk a
         // model folder 200 deep. (Fewer would let a machine whose run
         // needs a few more fail elsewhere first.) The limit is raised past
         // the highest descriptor open, so the hundred do not depend on how
         // many gaps this process happens to have below it.
         constexpr int kSpare = 100;
         int report[2];
         if (::pipe(report) != 0) return BootstrapState(testFailure("pipe"));
         const pid_t child = ::fork();
         if (child == 0) {
           ::close(report[0]);
           int highest = 0;
           for (const fs::directory_entry& entry : fs::directory_iterator("/proc/self/fd")) {
             highest = std::max(highest, std::stoi(entry.path().filename().string()));
           }
           const auto ceiling = static_cast<rlim_t>(highest + 1 + kSpare);
           const rlimit limit{ceiling, ceiling};
           ::setrlimit(RLIMIT_NOFILE, &limit);
           std::vector<int> spare;
           for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) spare.push_back(fd);
           for (int i = 0; i < kSpare && !spare.empty(); ++i) {
             ::close(spare.back());
             spare.pop_back();
           }
           const BootstrapState state = run();
           const std::string text = state.failure() != nullptr
                                        ? std::string(rawValue(state.failure()->kind)) + "\n" + state.failure()->message
                                        : std::string("ready");
           (void)!::write(report[1], text.data(), text.size());
           ::_exit(0);
         }
         ::close(report[1]);
         std::string text;
         char buffer[4096];
         for (ssize_t got; (got = ::read(report[0], buffer, sizeof buffer)) > 0;) text.append(buffer, got);
         ::close(report[0]);
         int status = 0;
         ::waitpid(child, &status, 0);
         const std::size_t newline = text.find('\n');
         if (newline == std::string::npos) return BootstrapState(testFailure(text));
         BootstrapFailure failed = testFailure(text.substr(newline + 1));
         failed.kind = text.substr(0, newline) == "storage_failed" ? Kind::storageFailed : Kind::network;
         return BootstrapState(failed);
       },
       std::generic_category().message(EMFILE)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const int downloadsBefore = requestsTo("/files/");
    const BootstrapState state = c.run();
    ASSERT_NE(state.failure(), nullptr) << describe(state);
    EXPECT_EQ(state.failure()->kind, Kind::storageFailed) << describe(state);
    EXPECT_NE(state.failure()->message.find(c.wantMessage), std::string::npos) << describe(state);
    // Nothing discarded, rolled back or installed.
    EXPECT_EQ(delivery_testing::readFile(store_->activePointer(kEmail)), pointerBefore);
    EXPECT_EQ(requestsTo("/files/"), downloadsBefore);
    EXPECT_TRUE(hasReleaseFolder("r1"));
    EXPECT_NO_THROW(store_->verifyInstalled(r2));
    EXPECT_TRUE(fs::is_regular_file(r2.coremlEncoder() / "model.onnx"));
  }
  // With the machine well again the same release is used as it was.
  publishCoreml("r2", 2, kDepth);
  const BootstrapState after = run();
  ASSERT_NE(after.ready(), nullptr) << describe(after);
  EXPECT_EQ(after.ready()->origin, Origin::unchanged);
  EXPECT_EQ(after.ready()->release.previousReleaseId, "r1");
}

// The rollback road follows the same rule: a previous release that cannot be
// checked for a local reason is not taken for a damaged one.
TEST_F(BootstrapCoordinatorTest, ALocalFailureOnTheRollbackRoadKeepsBothReleases) {
  config_.skipSelfTest = true;
  publishCoreml("r1", 1);
  ASSERT_NE(run().ready(), nullptr);
  publish("r2", 2);
  ASSERT_NE(run().ready(), nullptr);
  // r2 (onnx, checked without the tool) is damaged; r1 (coreml) needs the
  // archive tool, which is killed.
  delivery_testing::writeFile(store_->releaseDirectory(kEmail, "r2") / "runtime_manifest.yaml", "tampered");
  const std::string pointerBefore = delivery_testing::readFile(store_->activePointer(kEmail));
  store_ = std::make_shared<ModelStore>(folder_.path() / "support",
                                        writeEngine("killed_tool", "kill -KILL $$"));
  const BootstrapState state = run();
  ASSERT_NE(state.failure(), nullptr) << describe(state);
  EXPECT_EQ(state.failure()->kind, Kind::storageFailed);
  EXPECT_EQ(state.failure()->message, "无法检查模型文件 coreml_encoder_archive：ditto 被信号 9 终止");
  EXPECT_EQ(delivery_testing::readFile(store_->activePointer(kEmail)), pointerBefore);
  EXPECT_TRUE(hasReleaseFolder("r1"));
  EXPECT_TRUE(hasReleaseFolder("r2"));
}

// Only the run that holds the account's lock reads or tidies the store; a
// run that cannot get it within its bound touches nothing and says why.
TEST_F(BootstrapCoordinatorTest, ARunThatCannotTakeTheStoreLockTouchesNothing) {
  publish("r1", 1);
  ASSERT_NE(run().ready(), nullptr);
  // Another run's staging folder and a release it promoted, not yet active.
  const fs::path staging = store_->makeStagingDirectory(kEmail);
  delivery_testing::writeFile(staging / "partial.bin", "x");
  const fs::path promoted = store_->makeStagingDirectory(kEmail);
  store_->writeReleaseJSON(delivery_testing::makeOnnxRelease(promoted, "r2", "m1", 2), promoted);
  store_->promote(promoted, kEmail, "r2");

  std::optional<ModelStore::AccountLock> held = store_->lockAccount(kEmail, 0);
  ASSERT_TRUE(held.has_value());
  config_.storeLockWaitSeconds = 0.2;
  std::shared_ptr<SaidLines> said = recordWhatIsSaid();
  const BootstrapState busy = run();
  EXPECT_EQ(said->lines(), std::vector<std::string>{
                               "waiting for another start of Orvant to finish with the model store (waiting at most "
                               "0.2 s)"});
  ASSERT_NE(busy.failure(), nullptr) << describe(busy);
  EXPECT_EQ(busy.failure()->kind, Kind::storageFailed);
  EXPECT_EQ(busy.failure()->message, "另一次启动正在进行中，请等它结束后再打开 Orvant。");
  EXPECT_TRUE(busy.failure()->recoverable());
  EXPECT_TRUE(fs::exists(staging / "partial.bin"));
  EXPECT_TRUE(hasReleaseFolder("r2"));
  EXPECT_EQ(requestsTo("/v1/model-release/current"), 1);

  held.reset();
  said = recordWhatIsSaid();
  const BootstrapState state = run();
  ASSERT_NE(state.ready(), nullptr) << describe(state);
  EXPECT_TRUE(said->lines().empty()) << "a free store is taken without a word";
  EXPECT_EQ(state.ready()->origin, Origin::unchanged);
  EXPECT_FALSE(hasReleaseFolder("r2"));
  EXPECT_TRUE(stagingCleared());
}

// A folder where the pointer belongs (an older build's mistake) is kept for
// the user but out of the way; the run installs afresh as with a corrupt
// pointer.
TEST_F(BootstrapCoordinatorTest, AFolderInThePointersPlaceIsSetAside) {
  config_.skipSelfTest = true;
  delivery_testing::writeFile(store_->activePointer(kEmail) / "note.txt", "kept");
  publish("r1", 1);
  const BootstrapState state = run();
  ASSERT_NE(state.ready(), nullptr) << describe(state);
  EXPECT_EQ(state.ready()->origin, Origin::activated);
  EXPECT_TRUE(fs::is_regular_file(store_->activePointer(kEmail)));
  EXPECT_EQ(pointer()->releaseId, "r1");
  std::vector<fs::path> aside;
  for (const fs::directory_entry& entry : fs::directory_iterator(store_->accountDirectory(kEmail))) {
    if (entry.path().filename().string().starts_with(".active.json.folder-")) aside.push_back(entry.path());
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(delivery_testing::readFile(aside[0] / "note.txt"), "kept");
  // It survives later runs and their pruning.
  publish("r2", 2);
  ASSERT_NE(run().ready(), nullptr);
  EXPECT_TRUE(fs::exists(aside[0] / "note.txt"));
}

}  // namespace
}  // namespace orvant
