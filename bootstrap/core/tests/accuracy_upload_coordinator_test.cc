/*
 * Tests the accuracy upload coordinator against a real model service process. Each test fills an
 * on-disk outbox with numbered reports and drains it through the coordinator, using a token from
 * an in-memory store. It then compares the service's request log, what is still queued and whether
 * the token survived. Fault scripts fix, upload by upload, the status or connection behaviour the
 * service answers with. Substituted clients and stores simulate a report vanishing mid-upload and
 * an unreadable token store; a drain lock held by the test simulates a busy outbox.
 */
#include "bootstrap/core/accuracy_upload_coordinator.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bootstrap/core/tests/delivery_test_support.h"
#include "testing/model_service/model_service_process.h"

namespace orvant {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using delivery_testing::TemporaryFolder;
using test_service::ModelServiceOptions;
using test_service::ModelServiceProcess;

constexpr const char* kToken = "upload-token";
constexpr const char* kUploadPath = "/v1/model-accuracy-tests";

GazeAccuracyReport report(int index) {
  GazeAccuracyReport r;
  char id[64];
  // The index fills the last twelve-digit group, so each number gets its own id and `report(i)`
  // called twice gives the same id, which `queue` relies on.
  std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", index);
  r.reportID = id;
  r.testedAt = "2026-03-01T09:41:07Z";
  r.modelID = "m1";
  r.releaseID = "r1";
  r.appVersion = "1.0";
  r.engine = "coreml";
  r.deviceClass = "laptop";
  r.screen = "3024x1964";
  return r;
}

// The real client against the test service, an outbox on disk and a token in memory.
class AccuracyUploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = std::make_unique<ModelServiceProcess>(ModelServiceOptions(folder_.path() / "service"));
    tokens_ = std::make_shared<InMemoryModelAccessTokenStore>(
        ModelAccessToken{kToken, "ann@example.com", "a***@example.com", std::nullopt});
    // The second argument is the request timeout, the same ample value the delivery client tests
    // use.
    client_ = std::make_shared<DeliveryClient>(service_->baseURL(), 20);
  }

  std::vector<std::string> queue(int count) {
    std::vector<std::string> ids;
    for (int i = 1; i <= count; ++i) {
      // Reports are enqueued in numbering order, so report number n has id `ids[n - 1]`.
      outbox_.enqueue(report(i));
      ids.push_back(report(i).reportID);
    }
    return ids;
  }

  std::vector<std::string> remaining() const {
    std::vector<std::string> ids;
    for (const PendingGazeAccuracyReport& pending : outbox_.pending()) ids.push_back(pending.report.reportID);
    return ids;
  }

  std::vector<std::string> uploadedIds() const {
    std::vector<std::string> ids;
    for (const Json& request : service_->requests()) {
      // Only requests to the upload path count; each is reduced to the report_id in its logged
      // body, kept in log order.
      if (request["path"] == kUploadPath) ids.push_back(Json::parse(request["body"].get<std::string>())["report_id"]);
    }
    return ids;
  }

  TemporaryFolder folder_;
  GazeAccuracyOutbox outbox_{folder_.path() / "outbox"};
  std::unique_ptr<ModelServiceProcess> service_;
  std::shared_ptr<InMemoryModelAccessTokenStore> tokens_;
  std::shared_ptr<DeliveryClient> client_;
};

TEST_F(AccuracyUploadTest, DrainsInOrderAndStopsAsEachFailureRequires) {
  const DeliveryError rejected = DeliveryError::malformedResponse("accuracy report rejected");
  struct Case {
    const char* name;
    int reports;
    std::vector<Json> answers;  // per upload, in order; then 201
    std::optional<DeliveryError> error;
    std::vector<int> left;      // report numbers still queued afterwards
    std::vector<int> tried;     // report numbers sent, in order
    bool tokenCleared;
  };
  // Each answer becomes one single-use fault rule, so the n-th upload gets the n-th answer and
  // every later upload gets the normal 201. A 409 keeps its report but the drain goes on to the
  // next and throws at the end. A 401 stops at once and clears the token. A lost connection, 503,
  // 403, 429 and 500 stop at the failing report and leave it and everything after it queued.
  const Case kCases[] = {
      {"all_accepted", 3, {200, 201, 201}, std::nullopt, {}, {1, 2, 3}, false},
      {"second_conflicts", 3, {201, 409, 201}, DeliveryError::releaseBroken("c409"), {2}, {1, 2, 3}, false},
      {"two_rejections_first_wins", 3, {400, 413, 201}, rejected, {1, 2}, {1, 2, 3}, false},
      {"token_rejected_first", 3, {401}, DeliveryError::tokenRejected(), {1, 2, 3}, {1}, true},
      {"connection_lost_on_third_of_five", 5, {201, 201, "close"}, std::nullopt, {3, 4, 5}, {1, 2, 3}, false},
      {"unavailable_on_second", 3, {201, 503}, DeliveryError::temporarilyUnavailable("c503"), {2, 3}, {1, 2}, false},
      {"account_disabled", 2, {403}, DeliveryError::accountDisabled(), {1, 2}, {1}, false},
      {"rate_limited", 2, {201, 429}, DeliveryError::rateLimited(), {2}, {1, 2}, false},
      {"other_status", 2, {500}, DeliveryError::server(500, "c500"), {1, 2}, {1}, false},
  };
  // Every case starts with an empty outbox, an empty request log and the token stored again, since
  // an earlier case may have cleared the token or left reports behind.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(outbox_.directory());
    fs::remove(service_->stateDirectory() / "requests.jsonl");
    tokens_->save(ModelAccessToken{kToken, "ann@example.com", "a***@example.com", std::nullopt});
    Json faults = Json::array();
    for (const Json& answer : c.answers) {
      Json rule = {{"path", kUploadPath}, {"times", 1}};
      // A string answer names a connection behaviour such as "close". A number is a status sent
      // with the code "c" plus that number, which is where the codes "c409", "c503" and "c500" in
      // the expected errors come from.
      if (answer.is_string()) {
        rule["kind"] = answer;
      } else {
        rule["status"] = answer;
        rule["code"] = "c" + std::to_string(answer.get<int>());
      }
      faults.push_back(rule);
    }
    // A new script: every rule answers its one upload afresh.
    service_->setScript({{"accounts", {{"ann@example.com", {{"token", kToken}}}}}, {"faults", faults}});

    const std::vector<std::string> ids = queue(c.reports);
    AccuracyUploadCoordinator coordinator(client_, tokens_);
    // Three outcomes are checked: an expected DeliveryError, a full drain that returns the report
    // count, or, when neither applies, the network error of the lost connection.
    if (c.error) {
      try {
        coordinator.drain(outbox_);
        ADD_FAILURE() << "no error";
      } catch (const DeliveryError& error) {
        EXPECT_EQ(error, *c.error) << error.description();
      }
    } else if (c.left.empty()) {
      EXPECT_EQ(coordinator.drain(outbox_), c.reports);
    } else {
      try {
        coordinator.drain(outbox_);
        ADD_FAILURE() << "no error";
      } catch (const DeliveryError& error) {
        EXPECT_EQ(error.kind(), DeliveryError::Kind::network) << error.description();
      }
    }
    std::vector<std::string> left;
    // Report numbers are turned into ids so the comparison shows exactly which reports remain.
    for (int n : c.left) left.push_back(ids[static_cast<std::size_t>(n - 1)]);
    EXPECT_EQ(remaining(), left);
    std::vector<std::string> tried;
    for (int n : c.tried) tried.push_back(ids[static_cast<std::size_t>(n - 1)]);
    EXPECT_EQ(uploadedIds(), tried);
    // Only the 401 case is expected to leave the store empty.
    EXPECT_EQ(!tokens_->load().has_value(), c.tokenCleared);
  }
}

TEST_F(AccuracyUploadTest, TheTokenIsCheckedBeforeTheOutbox) {
  AccuracyUploadCoordinator coordinator(client_, tokens_);
  // A stored token and no outbox folder: nothing to do.
  EXPECT_EQ(coordinator.drain(outbox_), 0);

  // A missing token and a token whose string is empty both count as no token. The drain throws
  // both with an empty outbox and with one report queued, the report stays, and the service never
  // sees a request.
  for (const std::optional<ModelAccessToken>& stored :
       {std::optional<ModelAccessToken>(), std::optional<ModelAccessToken>(ModelAccessToken{"", "a@b.cd", "a***@b.cd", {}})}) {
    auto store = std::make_shared<InMemoryModelAccessTokenStore>(stored);
    AccuracyUploadCoordinator withoutToken(client_, store);
    EXPECT_THROW(withoutToken.drain(outbox_), AccuracyUploadError);
    queue(1);
    EXPECT_THROW(withoutToken.drain(outbox_), AccuracyUploadError);
    EXPECT_EQ(remaining().size(), 1u);
    fs::remove_all(outbox_.directory());
  }
  EXPECT_TRUE(service_->requests().empty());
}

// A token goes only to the service it was claimed from: with another
// service named, the run has no token for it, sends nothing and keeps the
// token and the reports (a 401 there would otherwise delete the token).
TEST_F(AccuracyUploadTest, ATokenOfAnotherServiceIsNotSentThere) {
  ModelAccessToken recorded{kToken, "ann@example.com", "a***@example.com", std::nullopt};
  recorded.service = "https://a.example.com";
  const ModelAccessToken unrecorded{kToken, "ann@example.com", "a***@example.com", std::nullopt};
  struct Case {
    const char* name;
    ModelAccessToken stored;
    std::optional<std::string> remembered;
    bool wantSent;
  };
  // A token recorded for another service is withheld, and so is an unrecorded token while another
  // service is remembered. Only an unrecorded token with nothing remembered is sent.
  const Case kCases[] = {
      {"recorded_other_service", recorded, std::nullopt, false},
      {"unrecorded_remembered_other_service", unrecorded, "https://a.example.com", false},
      {"unrecorded_nothing_remembered", unrecorded, std::nullopt, true},
  };
  service_->setScript({{"accounts", {{"ann@example.com", {{"token", kToken}}}}}});
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(outbox_.directory());
    queue(1);
    tokens_->save(c.stored);
    AccuracyUploadCoordinator coordinator(client_, tokens_, service_->baseURL(), c.remembered);
    if (c.wantSent) {
      EXPECT_EQ(coordinator.drain(outbox_), 1);
      continue;
    }
    // The request count is taken before the drain, so a withheld token shows up as no new request.
    const std::size_t before = service_->requests().size();
    EXPECT_THROW(coordinator.drain(outbox_), AccuracyUploadError);
    EXPECT_EQ(service_->requests().size(), before);
    EXPECT_EQ(remaining().size(), 1u);
    // The stored token must be unchanged, neither cleared nor rewritten.
    EXPECT_EQ(tokens_->stored(), c.stored);
  }
}

// The real client, but the report's file goes (as another run would remove
// it) while its upload is on the way.
class RemovedMeanwhileClient : public AccuracyDeliveryClient {
 public:
  RemovedMeanwhileClient(std::shared_ptr<DeliveryClient> client, fs::path folder)
      : client_(std::move(client)), folder_(std::move(folder)) {}
  // The report's file is removed before the upload is passed on, so by the time the coordinator
  // deletes it the file is already gone.
  void uploadAccuracy(std::string_view token, const GazeAccuracyReport& report) override {
    fs::remove(folder_ / (report.reportID + ".json"));
    client_->uploadAccuracy(token, report);
  }

 private:
  std::shared_ptr<DeliveryClient> client_;
  fs::path folder_;
};

TEST_F(AccuracyUploadTest, AReportAlreadyRemovedCountsAsRemoved) {
  service_->setScript({{"accounts", {{"ann@example.com", {{"token", kToken}}}}}});
  const std::vector<std::string> ids = queue(3);
  AccuracyUploadCoordinator coordinator(std::make_shared<RemovedMeanwhileClient>(client_, outbox_.directory()),
                                        tokens_);
  // All three still count as delivered even though none of their files was there to remove.
  EXPECT_EQ(coordinator.drain(outbox_), 3);
  EXPECT_EQ(uploadedIds(), ids);
  EXPECT_TRUE(remaining().empty());
}

TEST_F(AccuracyUploadTest, AnotherRunDrainingTheOutboxEndsThisOneAtOnce) {
  queue(2);
  // The lock held here plays the other run. The coordinator must fail with outboxBusy and neither
  // send nor remove anything.
  const GazeAccuracyOutboxDrainLock other = outbox_.lockForDraining();
  ASSERT_EQ(other.state(), GazeAccuracyOutboxDrainLock::State::held);
  AccuracyUploadCoordinator coordinator(client_, tokens_);
  try {
    coordinator.drain(outbox_);
    ADD_FAILURE() << "no error";
  } catch (const AccuracyUploadError& error) {
    EXPECT_EQ(error, AccuracyUploadError::outboxBusy());
  }
  EXPECT_EQ(remaining().size(), 2u);
  EXPECT_TRUE(service_->requests().empty());
}

// A token store that cannot be read stops the run before anything is sent.
class UnreadableTokenStore : public ModelAccessTokenStoring {
 public:
  void save(const ModelAccessToken&) override {}
  // Only `load` throws, and `save` and `clear` do nothing, so any error seen comes from reading
  // the token.
  std::optional<ModelAccessToken> load() override { throw ModelAccessTokenStoreError::unreadable("broken"); }
  void clear() override {}
  std::string describesLocation() const override { return "broken"; }
};

TEST_F(AccuracyUploadTest, StoreAndOutboxErrorsPassThrough) {
  queue(1);
  AccuracyUploadCoordinator broken(client_, std::make_shared<UnreadableTokenStore>());
  EXPECT_THROW(broken.drain(outbox_), ModelAccessTokenStoreError);

  // An outbox path that is a file cannot be listed.
  delivery_testing::writeFile(folder_.path() / "not-a-folder", "x");
  // The coordinator lets the listing's `filesystem_error` through unwrapped, and no request goes
  // out.
  GazeAccuracyOutbox fileOutbox(folder_.path() / "not-a-folder");
  AccuracyUploadCoordinator coordinator(client_, tokens_);
  EXPECT_THROW(coordinator.drain(fileOutbox), std::filesystem::filesystem_error);
  EXPECT_TRUE(service_->requests().empty());
}

}  // namespace
}  // namespace orvant
