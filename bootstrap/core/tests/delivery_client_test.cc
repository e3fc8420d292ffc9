/*
 * Tests the delivery client against a local model service process that records every request and
 * answers from a script of accounts, a current release and per-path faults. Claim, current-release
 * and upload calls are checked for the requests they send, the mapping from status to error, and
 * the text and transience of each error kind. Downloads are checked for size bounds, progress
 * reports, removal of partial files and time limits. Further tests feed the client hostile
 * answers: redirects to other schemes or origins, endless or dripping bodies and a throwing
 * progress receiver. They also check that the token appears only in its authorization header.
 */
#include "bootstrap/core/delivery_client.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bootstrap/core/email_normalizer.h"
#include "bootstrap/core/tests/delivery_test_support.h"
#include "testing/model_service/model_service_process.h"

namespace orvant {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using delivery_testing::readFile;
using delivery_testing::sha256Hex;
using delivery_testing::TemporaryFolder;
using delivery_testing::writeFile;
using test_service::ModelServiceOptions;
using test_service::ModelServiceProcess;

// A distinctive value, so a search of error texts and logs for it cannot match by accident.
constexpr const char* kSecretToken = "tok-9c1e-very-secret";

// The request timeout of the calls whose point is not a time limit: far
// longer than any answer of the local service takes, also on a busy machine.
// The tests of the limits pass short ones of their own.
constexpr double kAmpleTimeout = 20;

GazeAccuracyReport sampleReport() {
  GazeAccuracyReport report;
  report.reportID = "0b5e6c1e-4f3a-4d2b-9a61-1c2d3e4f5a6b";
  report.testedAt = "2026-03-01T09:41:07Z";
  report.modelID = "m1";
  report.releaseID = "r1";
  report.appVersion = "1.0";
  report.engine = "coreml";
  report.deviceClass = "laptop";
  report.screen = "3024x1964";
  return report;
}

// One model service process per test, with one account and its token.
class DeliveryClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = std::make_unique<ModelServiceProcess>(ModelServiceOptions(folder_.path() / "service"));
    // The base script with one account. `setFaults` puts a faults list on a copy of it, so each
    // call replaces the previous faults instead of adding to them.
    script_ = {{"accounts", {{"ann@example.com", {{"token", kSecretToken}, {"masked_email", "a***@example.com"}}}}}};
    service_->setScript(script_);
  }

  void setFaults(const Json& faults) {
    Json script = script_;
    script["faults"] = faults;
    service_->setScript(script);
  }

  DeliveryClient client(double timeout = kAmpleTimeout) { return DeliveryClient(service_->baseURL(), timeout); }

  // A release file served by the service under files/NAME.
  ReleaseFile servedFile(const std::string& name, const std::string& bytes) {
    // Size and hash come from the bytes written, so an untouched download matches them exactly.
    // The role is always encoder, the name that oversized-download errors carry.
    writeFile(service_->releasesDirectory() / name, bytes);
    ReleaseFile file;
    file.role = ReleaseFileRole::encoder;
    file.sizeBytes = static_cast<std::int64_t>(bytes.size());
    file.sha256 = sha256Hex(bytes);
    file.downloadURL = service_->baseURL() + "/files/" + name;
    return file;
  }

  TemporaryFolder folder_;
  std::unique_ptr<ModelServiceProcess> service_;
  Json script_;
};

template <typename Call>
DeliveryError deliveryErrorOf(Call&& call) {
  try {
    call();
  } catch (const DeliveryError& error) {
    return error;
  }
  ADD_FAILURE() << "no DeliveryError";
  return DeliveryError::network("none");
}

TEST_F(DeliveryClientTest, ClaimSendsTheNormalisedAddressAndReadsTheToken) {
  DeliveryClient c = client();
  // The address is sent trimmed and lower-cased, as the logged body below shows.
  const ModelAccessToken token = c.claim("  Ann@Example.COM \n");
  EXPECT_EQ(token.token, kSecretToken);
  EXPECT_EQ(token.email, "ann@example.com");
  EXPECT_EQ(token.maskedEmail, "a***@example.com");
  ASSERT_TRUE(token.claimedAt.has_value());
  // Twenty characters ending in Z fit a UTC timestamp of the form YYYY-MM-DDThh:mm:ssZ.
  EXPECT_EQ(token.claimedAt->size(), 20u);
  EXPECT_EQ(token.claimedAt->back(), 'Z');

  const std::vector<Json> requests = service_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["method"], "POST");
  EXPECT_EQ(requests[0]["path"], "/v1/model-access/claim");
  EXPECT_EQ(requests[0]["headers"]["user-agent"], "Orvant-bootstrap");
  EXPECT_EQ(requests[0]["headers"]["content-type"], "application/json");
  // A claim carries no credentials of any kind.
  EXPECT_FALSE(requests[0]["headers"].contains("authorization"));
  EXPECT_FALSE(requests[0]["headers"].contains("cookie"));
  EXPECT_EQ(requests[0]["body"], R"({"email":"ann@example.com"})");
}

TEST_F(DeliveryClientTest, ClaimOutcomes) {
  const DeliveryError missingToken = DeliveryError::malformedResponse("claim 响应缺少 access_token");
  const DeliveryError controlCharacter = DeliveryError::malformedResponse("claim 响应的 access_token 含有控制字符");
  struct Case {
    const char* name;
    Json fault;
    std::optional<DeliveryError> error;
    std::string maskedEmail;
  };
  // An absent, empty, non-string or non-JSON token gives the missing-token error. A token with any
  // control character, tab, DEL and C1 included, gives its own error. A masked_email that is
  // absent or not a string is replaced by masking the address locally. For claim, 201 is not a
  // success, and 400 and 413 both mean the address. 401 and 404 become plain server errors
  // carrying their code, while 502 and 503 are temporary.
  const Case kCases[] = {
      {"no_masked_email_masks_locally", {{"status", 200}, {"body", R"({"access_token":"t"})"}}, std::nullopt,
       EmailNormalizer::mask("ann@example.com")},
      {"masked_email_not_a_string", {{"status", 200}, {"body", R"({"access_token":"t","masked_email":5})"}},
       std::nullopt, EmailNormalizer::mask("ann@example.com")},
      {"missing_access_token", {{"status", 200}, {"body", R"({"masked_email":"x"})"}}, missingToken, ""},
      {"empty_access_token", {{"status", 200}, {"body", R"({"access_token":""})"}}, missingToken, ""},
      {"access_token_not_a_string", {{"status", 200}, {"body", R"({"access_token":7})"}}, missingToken, ""},
      {"access_token_an_object", {{"status", 200}, {"body", R"({"access_token":{"t":"x"}})"}}, missingToken, ""},
      {"access_token_too_long",
       {{"status", 200}, {"body", Json{{"access_token", std::string(ModelAccessToken::kMaxTokenBytes + 1, 't')}}.dump()}},
       DeliveryError::malformedResponse("claim 响应的 access_token 超过 4096 字节"), ""},
      {"access_token_with_a_header_line", {{"status", 200}, {"body", R"({"access_token":"tok\r\nX-Evil: 1"})"}},
       controlCharacter, ""},
      {"access_token_with_nul", {{"status", 200}, {"body", R"({"access_token":"tok\u0000tail"})"}}, controlCharacter,
       ""},
      {"access_token_with_tab", {{"status", 200}, {"body", R"({"access_token":"\ttok"})"}}, controlCharacter, ""},
      {"access_token_with_del", {{"status", 200}, {"body", R"({"access_token":"tok\u007f"})"}}, controlCharacter, ""},
      {"access_token_with_c1", {{"status", 200}, {"body", R"({"access_token":"tok\u0085"})"}}, controlCharacter, ""},
      {"body_not_json", {{"kind", "not_json"}}, missingToken, ""},
      {"created_is_not_success", {{"status", 201}, {"body", R"({"access_token":"t"})"}}, DeliveryError::server(201, ""),
       ""},
      {"400", {{"status", 400}, {"code", "x"}}, DeliveryError::invalidAddress(), ""},
      {"401", {{"status", 401}, {"code", "x"}}, DeliveryError::server(401, "x"), ""},
      {"403", {{"status", 403}}, DeliveryError::claimRefused(), ""},
      {"404", {{"status", 404}, {"code", "nope"}}, DeliveryError::server(404, "nope"), ""},
      {"409", {{"status", 409}}, DeliveryError::alreadyClaimed(), ""},
      {"413", {{"status", 413}}, DeliveryError::invalidAddress(), ""},
      {"429", {{"status", 429}}, DeliveryError::rateLimited(), ""},
      {"500", {{"status", 500}, {"code", "boom"}}, DeliveryError::server(500, "boom"), ""},
      {"502", {{"status", 502}, {"code", "gw"}}, DeliveryError::temporarilyUnavailable("gw"), ""},
      {"503", {{"status", 503}}, DeliveryError::temporarilyUnavailable(""), ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Json fault = c.fault;
    fault["path"] = "/v1/model-access/claim";
    setFaults(Json::array({fault}));
    DeliveryClient delivery = client();
    if (c.error) {
      const DeliveryError error = deliveryErrorOf([&] { delivery.claim("ann@example.com"); });
      EXPECT_EQ(error, *c.error) << error.description();
      // The text is compared as well as the error itself.
      EXPECT_EQ(error.description(), c.error->description());
    } else {
      const ModelAccessToken token = delivery.claim("ann@example.com");
      EXPECT_EQ(token.token, "t");
      EXPECT_EQ(token.maskedEmail, c.maskedEmail);
    }
  }
}

TEST_F(DeliveryClientTest, CurrentReleaseReadsTheManifestWithTheToken) {
  const fs::path release = service_->releasesDirectory() / "r7";
  // Builds release r7 from seed 7 in the folder the service serves, so the descriptor's hashes can
  // be checked against the files on disk.
  delivery_testing::makeOnnxRelease(release, "r7", "m1", /*seed=*/7);
  Json script = script_;
  script["current"] = {{"release_id", "r7"}, {"model_id", "m1"}, {"minimum_app_version", "1.2"}};
  service_->setScript(script);

  DeliveryClient c = client();
  const ReleaseDescriptor descriptor = c.currentRelease(kSecretToken);
  EXPECT_EQ(descriptor.releaseId, "r7");
  EXPECT_EQ(descriptor.modelId, "m1");
  EXPECT_EQ(descriptor.minimumAppVersion, "1.2");
  // The descriptor lists nine files, the first being the encrypted encoder.
  ASSERT_EQ(descriptor.files.size(), 9u);
  EXPECT_EQ(descriptor.files[0].sha256, sha256Hex(readFile(release / "v25_mptask_encoder.onnx.enc")));

  const std::vector<Json> requests = service_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["method"], "GET");
  EXPECT_EQ(requests[0]["path"], "/v1/model-release/current");
  EXPECT_EQ(requests[0]["headers"]["authorization"], std::string("Bearer ") + kSecretToken);
  EXPECT_EQ(requests[0]["headers"]["user-agent"], "Orvant-bootstrap");
}

TEST_F(DeliveryClientTest, CurrentReleaseOutcomes) {
  struct Case {
    const char* name;
    Json fault;
    DeliveryError error;
  };
  // For the current release, 401 means a rejected token, 403 a disabled account, 404 no model yet,
  // 409 a release not yet registered, and 500 a broken release carrying the service's code. 502
  // and 503 are temporary, while 504, 400, 413 and 201 stay plain server errors. A 200 whose
  // manifest lacks a required file is a malformed response.
  const Case kCases[] = {
      {"201", {{"status", 201}}, DeliveryError::server(201, "")},
      {"400", {{"status", 400}, {"code", "bad"}}, DeliveryError::server(400, "bad")},
      {"401", {{"status", 401}}, DeliveryError::tokenRejected()},
      {"403", {{"status", 403}}, DeliveryError::accountDisabled()},
      {"404", {{"status", 404}}, DeliveryError::modelNotReady()},
      {"409", {{"status", 409}}, DeliveryError::releaseNotRegistered()},
      {"413", {{"status", 413}}, DeliveryError::server(413, "")},
      {"429", {{"status", 429}}, DeliveryError::rateLimited()},
      {"500", {{"status", 500}, {"code", "release_missing_files"}}, DeliveryError::releaseBroken("release_missing_files")},
      {"502", {{"status", 502}}, DeliveryError::temporarilyUnavailable("")},
      {"503", {{"status", 503}, {"code", "maint"}}, DeliveryError::temporarilyUnavailable("maint")},
      {"504", {{"status", 504}, {"code", "slow"}}, DeliveryError::server(504, "slow")},
      {"manifest_rule_broken",
       {{"status", 200}, {"body", R"({"release_id":"r1","model_id":"m1","files":[]})"}},
       DeliveryError::malformedResponse("模型发布信息缺少必需文件 encoder")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Json fault = c.fault;
    fault["path"] = "/v1/model-release/current";
    setFaults(Json::array({fault}));
    DeliveryClient delivery = client();
    const DeliveryError error = deliveryErrorOf([&] { delivery.currentRelease(kSecretToken); });
    EXPECT_EQ(error, c.error) << error.description();
  }
}

TEST_F(DeliveryClientTest, UploadOutcomes) {
  struct Case {
    const char* name;
    Json fault;
    std::optional<DeliveryError> error;
  };
  // An upload accepts both 200 and 201. 400 and 413 both mean the report was rejected, and 409 a
  // broken release with the service's code.
  const Case kCases[] = {
      {"200", {{"status", 200}}, std::nullopt},
      {"201", {{"status", 201}}, std::nullopt},
      {"400", {{"status", 400}}, DeliveryError::malformedResponse("accuracy report rejected")},
      {"401", {{"status", 401}}, DeliveryError::tokenRejected()},
      {"403", {{"status", 403}}, DeliveryError::accountDisabled()},
      {"404", {{"status", 404}, {"code", "gone"}}, DeliveryError::server(404, "gone")},
      {"409", {{"status", 409}, {"code", "release_unknown"}}, DeliveryError::releaseBroken("release_unknown")},
      {"413", {{"status", 413}}, DeliveryError::malformedResponse("accuracy report rejected")},
      {"429", {{"status", 429}}, DeliveryError::rateLimited()},
      {"500", {{"status", 500}}, DeliveryError::server(500, "")},
      {"503", {{"status", 503}}, DeliveryError::temporarilyUnavailable("")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Json fault = c.fault;
    fault["path"] = "/v1/model-accuracy-tests";
    setFaults(Json::array({fault}));
    DeliveryClient delivery = client();
    if (c.error) {
      const DeliveryError error = deliveryErrorOf([&] { delivery.uploadAccuracy(kSecretToken, sampleReport()); });
      EXPECT_EQ(error, *c.error) << error.description();
    } else {
      EXPECT_NO_THROW(delivery.uploadAccuracy(kSecretToken, sampleReport()));
    }
  }
  // Only the first upload's request is checked: bearer token, JSON content type, and a body equal
  // to the codec's encoding.
  const std::vector<Json> requests = service_->requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0]["path"], "/v1/model-accuracy-tests");
  EXPECT_EQ(requests[0]["headers"]["authorization"], std::string("Bearer ") + kSecretToken);
  EXPECT_EQ(requests[0]["headers"]["content-type"], "application/json");
  EXPECT_EQ(requests[0]["body"], GazeAccuracyReportCodec::encode(sampleReport()));
}

TEST(DeliveryClientErrorCodeTest, TakesTheFirst64CharactersOfAStringErrorMember) {
  // The cut is by characters, not bytes: seventy multi-byte characters become sixty-four whole
  // characters. A body that is not an object with a string "error" member yields an empty code.
  const std::string hundred(100, 'e');
  std::string chinese;
  for (int i = 0; i < 70; ++i) chinese += "错";
  std::string chinese64;
  for (int i = 0; i < 64; ++i) chinese64 += "错";
  struct Case {
    const char* name;
    std::string body;
    std::string code;
  };
  const Case kCases[] = {
      {"long_code_cut", Json{{"error", hundred}}.dump(), hundred.substr(0, 64)},
      {"characters_not_bytes", Json{{"error", chinese}}.dump(), chinese64},
      {"short_code", R"({"error":"busy"})", "busy"},
      {"not_json", "<html>oops</html>", ""},
      {"array", R"(["error"])", ""},
      {"number_member", R"({"error":5})", ""},
      {"no_member", R"({"message":"x"})", ""},
      {"empty", "", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DeliveryClient::errorCode(c.body), c.code);
  }
}

TEST_F(DeliveryClientTest, ErrorBodyCodesReachTheErrorText) {
  // The 100-character code reaches the description cut to 64. The second fault's body is not JSON,
  // so the description has no parenthesised code.
  setFaults(Json::array({{{"path", "/v1/model-access/claim"}, {"status", 500}, {"body", Json{{"error", std::string(100, 'x')}}.dump()}},
                         }));
  DeliveryClient c = client();
  EXPECT_EQ(deliveryErrorOf([&] { c.claim("ann@example.com"); }).description(),
            "模型服务返回 HTTP 500（" + std::string(64, 'x') + "）");
  setFaults(Json::array({{{"path", "/v1/model-access/claim"}, {"status", 500}, {"body", "Internal Server Error"}}}));
  EXPECT_EQ(deliveryErrorOf([&] { c.claim("ann@example.com"); }).description(), "模型服务返回 HTTP 500");
}

TEST(DeliveryErrorTest, TextsAndTransience) {
  struct Case {
    const char* name;
    DeliveryError error;
    const char* text;
    bool transient;
  };
  // In this table, only network, server, temporarilyUnavailable and rateLimited errors are
  // transient. An empty code drops the parenthesised part of the text.
  const Case kCases[] = {
      {"releaseBroken", DeliveryError::releaseBroken("c"), "服务器上的模型发布信息有问题（c）", false},
      {"releaseBroken_no_code", DeliveryError::releaseBroken(""), "服务器上的模型发布信息有问题", false},
      {"temporarilyUnavailable", DeliveryError::temporarilyUnavailable("c"), "模型服务暂时不可用（c）", true},
      {"oversizedResponse", DeliveryError::oversizedResponse("encoder", 42),
       "文件 encoder 的下载内容超过了声明的 42 字节，已中止", false},
      {"network", DeliveryError::network("x"), "无法连接模型服务：x", true},
      {"server", DeliveryError::server(418, "c"), "模型服务返回 HTTP 418（c）", true},
      {"malformedResponse", DeliveryError::malformedResponse("x"), "模型服务的响应无法解析：x", false},
      {"tokenRejected", DeliveryError::tokenRejected(), "本机保存的模型凭证已失效", false},
      {"accountDisabled", DeliveryError::accountDisabled(), "这个账号已被停用", false},
      {"claimRefused", DeliveryError::claimRefused(), "这个邮箱现在不能领取模型", false},
      {"invalidAddress", DeliveryError::invalidAddress(), "这个邮箱地址无法识别", false},
      {"alreadyClaimed", DeliveryError::alreadyClaimed(), "这个邮箱的模型凭证已经被领取过", false},
      {"modelNotReady", DeliveryError::modelNotReady(), "你的专属模型还没有发布", false},
      {"releaseNotRegistered", DeliveryError::releaseNotRegistered(), "新模型正在发布中，还差最后一步", false},
      {"rateLimited", DeliveryError::rateLimited(), "请求过于频繁，请稍后再试", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.description(), c.text);
    EXPECT_EQ(c.error.isTransient(), c.transient);
  }
  // Equality takes in both the status and the code.
  EXPECT_NE(DeliveryError::server(500, "a"), DeliveryError::server(500, "b"));
  EXPECT_NE(DeliveryError::server(500, "a"), DeliveryError::server(502, "a"));
}

TEST_F(DeliveryClientTest, DownloadOutcomes) {
  std::string bytes(300000, '\0');
  // Bytes follow i * 7 + 3 taken modulo 256, so a shifted or truncated copy differs from the
  // original.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + 3);
  const ReleaseFile file = servedFile("r1/blob.bin", bytes);
  struct Case {
    const char* name;
    Json fault;  // null: served as it is
    std::optional<DeliveryError> error;
    std::int64_t bytes;
  };
  // One byte beyond the declared size is refused and the file removed. A body that ends cleanly
  // after 1000 bytes is no error here: the result reports those 1000 bytes and their hash. Error
  // statuses carry the code "presigned GET" instead of the body's code.
  const Case kCases[] = {
      {"exact_size", nullptr, std::nullopt, static_cast<std::int64_t>(bytes.size())},
      {"one_byte_over", {{"kind", "extra"}, {"bytes", 1}}, DeliveryError::oversizedResponse("encoder", file.sizeBytes),
       0},
      {"not_found", {{"status", 404}, {"code", "NoSuchKey"}}, DeliveryError::server(404, "presigned GET"), 0},
      {"forbidden", {{"status", 403}}, DeliveryError::server(403, "presigned GET"), 0},
      {"ends_early", {{"kind", "truncate"}, {"bytes", 1000}}, std::nullopt, 1000},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.fault.is_null()) {
      setFaults(Json::array());
    } else {
      Json fault = c.fault;
      fault["path"] = "/files/r1/blob.bin";
      setFaults(Json::array({fault}));
    }
    const fs::path destination = folder_.path() / "dl" / c.name / "v25_mptask_encoder.onnx.enc";
    std::vector<std::pair<std::int64_t, std::int64_t>> reports;
    DeliveryClient delivery = client();
    if (c.error) {
      const DeliveryError error = deliveryErrorOf([&] {
        delivery.download(file, destination, [&](std::int64_t w, std::int64_t e) { reports.emplace_back(w, e); });
      });
      EXPECT_EQ(error, *c.error) << error.description();
      EXPECT_FALSE(fs::exists(destination));
      // An error status fails before any body byte is written, so no progress is reported.
      if (c.error->kind() == DeliveryError::Kind::server) {
        EXPECT_TRUE(reports.empty());
      }
    } else {
      const DownloadResult result =
          delivery.download(file, destination, [&](std::int64_t w, std::int64_t e) { reports.emplace_back(w, e); });
      EXPECT_EQ(result.bytes, c.bytes);
      EXPECT_EQ(result.sha256, sha256Hex(bytes.substr(0, static_cast<std::size_t>(c.bytes))));
      EXPECT_EQ(readFile(destination), bytes.substr(0, static_cast<std::size_t>(c.bytes)));
      ASSERT_FALSE(reports.empty());
      std::int64_t last = 0;
      // Progress must rise strictly, always measured against the declared size, and end at the
      // number of bytes kept.
      for (const auto& [written, expected] : reports) {
        EXPECT_GT(written, last);
        EXPECT_EQ(expected, file.sizeBytes);
        last = written;
      }
      EXPECT_EQ(reports.back().first, c.bytes);
    }
  }
  // Downloads carry no service headers: the address is presigned.
  for (const Json& request : service_->requests()) {
    EXPECT_FALSE(request["headers"].contains("authorization"));
  }
}

TEST_F(DeliveryClientTest, DownloadFailuresOfTheTransferRemoveTheFile) {
  const std::string bytes(200000, 'z');
  const ReleaseFile file = servedFile("r1/cut.bin", bytes);
  const fs::path destination = folder_.path() / "cut" / "file.bin";

  // A connection cut after 5000 bytes is a network error, unlike a clean early end, and the
  // partial file is removed.
  setFaults(Json::array({{{"path", "/files/r1/cut.bin"}, {"kind", "cut"}, {"bytes", 5000}}}));
  DeliveryClient c = client();
  EXPECT_EQ(deliveryErrorOf([&] { c.download(file, destination); }).kind(), DeliveryError::Kind::network);
  EXPECT_FALSE(fs::exists(destination));

  // An answer that is not HTTP at all.
  setFaults(Json::array({{{"path", "/files/r1/cut.bin"}, {"kind", "close"}}}));
  EXPECT_EQ(deliveryErrorOf([&] { c.download(file, destination); }).kind(), DeliveryError::Kind::network);
  EXPECT_FALSE(fs::exists(destination));
}

TEST_F(DeliveryClientTest, ASilentTransferEndsAtTheRequestTimeout) {
  const ReleaseFile file = servedFile("r1/silent.bin", std::string(200000, 's'));
  const fs::path destination = folder_.path() / "silent" / "file.bin";
  // The service sends the start of the file, then stays silent until the
  // client gives up. A client given one second must give up long before the
  // session's own idle limit, which one that ignored its timeout would wait
  // for; should it wait on, the test ends the service, so as to fail instead
  // of hang.
  setFaults(Json::array({{{"path", "/files/r1/silent.bin"}, {"kind", "stall"}, {"bytes", 100}}}));
  DeliveryClient impatient = client(/*timeout=*/1);
  // The wait is half the session's default low-speed time, far above the one-second request
  // timeout.
  const std::chrono::duration<double> watch(net::HttpSessionConfiguration{}.lowSpeedTime / 2);
  auto download = std::async(std::launch::async,
                             [&] { return deliveryErrorOf([&] { impatient.download(file, destination); }); });
  if (download.wait_for(watch) != std::future_status::ready) {
    ADD_FAILURE() << "a silent transfer outlasted the request timeout";
    // Ending the service closes its connection, so `get()` below returns instead of hanging.
    service_.reset();
  }
  EXPECT_EQ(download.get().kind(), DeliveryError::Kind::network);
  EXPECT_FALSE(fs::exists(destination));
}

TEST_F(DeliveryClientTest, DownloadDestinationProblems) {
  const ReleaseFile file = servedFile("r1/small.bin", "abc");
  // The destination is a folder: it cannot be opened for writing.
  const fs::path folderInTheWay = folder_.path() / "in-the-way";
  fs::create_directories(folderInTheWay);
  DeliveryClient c = client();
  // A folder in the way gives a network error whose text names only the final path component.
  EXPECT_EQ(deliveryErrorOf([&] { c.download(file, folderInTheWay); }),
            DeliveryError::network("无法写入 in-the-way"));
  // The parent cannot be created: the file-system error comes through as it is.
  writeFile(folder_.path() / "plain-file", "x");
  // Here the parent path runs through a regular file, so creating it throws before any request.
  EXPECT_THROW(c.download(file, folder_.path() / "plain-file" / "below" / "f.bin"), fs::filesystem_error);
  // An existing file is replaced.
  const fs::path destination = folder_.path() / "existing.bin";
  writeFile(destination, std::string(10000, 'o'));
  // The old 10000-byte file is replaced whole, and none of its tail survives.
  EXPECT_EQ(c.download(file, destination).bytes, 3);
  EXPECT_EQ(readFile(destination), "abc");
}

TEST_F(DeliveryClientTest, NoServiceIsANetworkError) {
  // The address is saved before the service ends, so the client points at a port with no listener.
  const std::string base = service_->baseURL();
  service_.reset();
  DeliveryClient c(base, kAmpleTimeout);
  const DeliveryError error = deliveryErrorOf([&] { c.claim("ann@example.com"); });
  EXPECT_EQ(error.kind(), DeliveryError::Kind::network);
  EXPECT_TRUE(error.description().starts_with("无法连接模型服务：")) << error.description();
}

// A claim that went out may have been acted on, whatever became of its
// answer; one that never reached the service cannot have been.
TEST_F(DeliveryClientTest, ANetworkErrorTellsWhetherTheClaimWentOut) {
  struct Case {
    const char* name;
    std::optional<Json> fault;  // none: no service listens any more
    bool wantSent;
  };
  // A closed connection, no answer and an endless answer all mean the claim went out; only a
  // missing listener shows it did not. "no_service" must stay last because it ends the service,
  // and a later case would call `setFaults` on nothing.
  const Case kCases[] = {
      {"connection_closed_without_an_answer", Json{{"kind", "close"}}, true},
      {"no_answer_within_the_request_limit", Json{{"kind", "delay"}, {"until", "never"}}, true},
      {"an_answer_too_long_to_read", Json{{"kind", "endless"}, {"status", 200}}, true},
      {"no_service", std::nullopt, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string base = service_->baseURL();
    if (c.fault) {
      Json fault = *c.fault;
      fault["path"] = "/v1/model-access/claim";
      setFaults(Json::array({fault}));
    } else {
      service_.reset();
    }
    // The one-second timeout ends the delay and endless cases quickly.
    DeliveryClient impatient(base, /*timeout=*/1);
    const DeliveryError error = deliveryErrorOf([&] { impatient.claim("ann@example.com"); });
    EXPECT_EQ(error.kind(), DeliveryError::Kind::network) << error.description();
    EXPECT_EQ(error.requestSent(), c.wantSent) << error.description();
  }
}

TEST(DeliveryClientSchemeTest, AddressesThatAreNotWebAddressesGetNoHttpAnswer) {
  TemporaryFolder folder;
  // A file address reaches no HTTP server. The claim gets no HTTP response, the ftp download gets
  // no status code, and neither leaves a file.
  DeliveryClient c("file://" + folder.path().string(), kAmpleTimeout);
  EXPECT_EQ(deliveryErrorOf([&] { c.claim("ann@example.com"); }), DeliveryError::malformedResponse("不是 HTTP 响应"));
  ReleaseFile file;
  file.sizeBytes = 3;
  file.downloadURL = "ftp://127.0.0.1/file";
  EXPECT_EQ(deliveryErrorOf([&] { c.download(file, folder.path() / "f"); }),
            DeliveryError::network("下载没有返回状态码"));
  EXPECT_FALSE(fs::exists(folder.path() / "f"));
}

TEST_F(DeliveryClientTest, BasePathPrefixIsKept) {
  setFaults(Json::array({{{"path", "/prefix/v1/model-access/claim"}, {"status", 200}, {"body", R"({"access_token":"p"})"}}}));
  // Request paths are appended to the base address, keeping its own path.
  DeliveryClient c(service_->baseURL() + "/prefix", kAmpleTimeout);
  EXPECT_EQ(c.claim("ann@example.com").token, "p");
}

TEST_F(DeliveryClientTest, TheTokenAppearsInNoErrorTextOrLog) {
  std::vector<std::string> texts;
  ::testing::internal::CaptureStderr();
  // Both token-bearing calls are tried with each status while standard error is captured. Together
  // with the offline attempt and the captured text, at least 17 texts are searched for the token.
  for (int status : {400, 401, 403, 404, 409, 429, 500, 503}) {
    setFaults(Json::array({{{"status", status}, {"code", "c"}}}));
    DeliveryClient c = client();
    try {
      c.currentRelease(kSecretToken);
    } catch (const std::exception& error) {
      texts.push_back(error.what());
    }
    try {
      c.uploadAccuracy(kSecretToken, sampleReport());
    } catch (const std::exception& error) {
      texts.push_back(error.what());
    }
  }
  const std::string base = service_->baseURL();
  // The service's log is read before the service is ended.
  const std::string log = service_->requestLogText();
  service_.reset();
  DeliveryClient offline(base, kAmpleTimeout);
  try {
    offline.currentRelease(kSecretToken);
  } catch (const std::exception& error) {
    texts.push_back(error.what());
  }
  texts.push_back(::testing::internal::GetCapturedStderr());
  EXPECT_GE(texts.size(), 17u);
  for (const std::string& text : texts) EXPECT_EQ(text.find(kSecretToken), std::string::npos) << text;
  // It did travel, in the header it belongs in.
  EXPECT_NE(log.find(std::string("Bearer ") + kSecretToken), std::string::npos);
}

TEST(DeliveryClientHttpsTest, TrustsTheSystemStoreByDefaultAndATestCAWhenGiven) {
  TemporaryFolder folder;
  const test_service::TestCertificates certificates = test_service::makeTestCertificates(folder.path() / "tls");
  ModelServiceOptions options(folder.path() / "service");
  options.tlsCertificate = certificates.certificate;
  options.tlsKey = certificates.key;
  ModelServiceProcess service(options);
  service.setScript({{"accounts", {{"ann@example.com", {{"token", "tls-token"}}}}}});
  ASSERT_TRUE(service.baseURL().starts_with("https://"));

  // With only the system trust store, the test certificate is refused as a network error. The same
  // claim succeeds once the test CA file is named.
  DeliveryClient systemTrust(service.baseURL(), kAmpleTimeout);
  const DeliveryError error = deliveryErrorOf([&] { systemTrust.claim("ann@example.com"); });
  EXPECT_EQ(error.kind(), DeliveryError::Kind::network) << error.description();

  net::HttpSessionConfiguration configuration;
  configuration.requestTimeout = kAmpleTimeout;
  configuration.trustedCAFile = certificates.caCertificate.string();
  DeliveryClient testTrust(service.baseURL(), kAmpleTimeout, net::HttpSession(configuration));
  EXPECT_EQ(testTrust.claim("ann@example.com").token, "tls-token");

  // Downloads go over the same session.
  writeFile(service.releasesDirectory() / "f.bin", "secure bytes");
  ReleaseFile file;
  file.sizeBytes = 12;
  file.downloadURL = service.baseURL() + "/files/f.bin";
  // The download goes over the same session and so trusts the test CA too.
  EXPECT_EQ(testTrust.download(file, folder.path() / "out.bin").sha256, sha256Hex("secure bytes"));
}

// ---- Hostile and unusual answers ---------------------------------------------

TEST_F(DeliveryClientTest, RedirectsAreFollowedOnlyToWebAddresses) {
  const std::string bytes(70000, 'r');
  const ReleaseFile target = servedFile("r1/blob.bin", bytes);
  ReleaseFile moved = target;
  moved.downloadURL = service_->baseURL() + "/files/r1/moved.bin";
  struct Case {
    const char* name;
    int status;
    std::string location;
    std::optional<DeliveryError::Kind> error;
  };
  // Redirects between web addresses are followed, relative ones and two hops included. File and
  // ftp targets end in a network error, and a 302 without a Location header is returned as a
  // server error instead of being followed.
  const Case kCases[] = {
      {"found", 302, "${BASE}/files/r1/blob.bin", std::nullopt},
      {"moved_permanently", 301, "${BASE}/files/r1/blob.bin", std::nullopt},
      {"temporary", 307, "${BASE}/files/r1/blob.bin", std::nullopt},
      {"relative", 302, "/files/r1/blob.bin", std::nullopt},
      {"two_hops", 302, "${BASE}/files/r1/hop.bin", std::nullopt},
      {"to_a_file_address", 302, "file:///etc/hostname", DeliveryError::Kind::network},
      {"to_ftp", 302, "ftp://127.0.0.1:9/blob.bin", DeliveryError::Kind::network},
      {"not_followed_without_location", 302, "", DeliveryError::Kind::server},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Json first = {{"path", "/files/r1/moved.bin"}, {"kind", "redirect"}, {"status", c.status},
                  {"location", c.location}};
    // Without a location, the fault is a bare status instead of a redirect.
    if (c.location.empty()) first = {{"path", "/files/r1/moved.bin"}, {"status", c.status}};
    setFaults(Json::array({first, {{"path", "/files/r1/hop.bin"}, {"kind", "redirect"},
                                   {"location", "${BASE}/files/r1/blob.bin"}}}));
    const fs::path destination = folder_.path() / "redirect" / c.name;
    DeliveryClient delivery = client();
    if (c.error) {
      const DeliveryError error = deliveryErrorOf([&] { delivery.download(moved, destination); });
      EXPECT_EQ(error.kind(), *c.error) << error.description();
      EXPECT_FALSE(fs::exists(destination));
    } else {
      // The status of the chain's last answer counts, not the redirect's.
      const DownloadResult result = delivery.download(moved, destination);
      // Size and hash are those of the final target's bytes.
      EXPECT_EQ(result, (DownloadResult{static_cast<std::int64_t>(bytes.size()), sha256Hex(bytes)}));
      EXPECT_EQ(readFile(destination), bytes);
    }
  }
}

// A redirected POST would reach its target as a GET without the body; a page
// there answering 200 must not pass for a claim made or a report accepted.
TEST_F(DeliveryClientTest, PostsFollowNoRedirect) {
  struct Call {
    const char* name;
    const char* path;
    std::function<void(DeliveryClient&)> run;
  };
  // Every redirect status, 303 and 308 included, ends a POST with a server error of that status.
  // The log then holds only the original request, so the landing page is never fetched.
  const Call kCalls[] = {
      {"claim", "/v1/model-access/claim", [](DeliveryClient& c) { c.claim("ann@example.com"); }},
      {"upload", "/v1/model-accuracy-tests", [](DeliveryClient& c) { c.uploadAccuracy(kSecretToken, sampleReport()); }},
  };
  for (const Call& call : kCalls) {
    for (const int status : {301, 302, 303, 307, 308}) {
      SCOPED_TRACE(std::string(call.name) + " " + std::to_string(status));
      // The request log is cleared for each status, so the count covers only this attempt.
      fs::remove(service_->stateDirectory() / "requests.jsonl");
      setFaults(Json::array({{{"path", call.path}, {"kind", "redirect"}, {"status", status},
                              {"location", "${BASE}/landing"}},
                             {{"path", "/landing"}, {"status", 200},
                              {"body", R"({"access_token":"landed","status":"accepted"})"}}}));
      DeliveryClient delivery = client();
      const DeliveryError error = deliveryErrorOf([&] { call.run(delivery); });
      EXPECT_EQ(error, DeliveryError::server(status, "")) << error.description();
      const std::vector<Json> requests = service_->requests();
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_EQ(requests[0]["path"], call.path);
    }
  }
}

TEST_F(DeliveryClientTest, TheTokenNeverFollowsARedirectToAnotherOrigin) {
  TemporaryFolder otherFolder;
  ModelServiceProcess other(ModelServiceOptions(otherFolder.path() / "service"));
  // The other origin knows the token too: had it arrived, the answer would be
  // 404 (no release) instead of 401.
  other.setScript(script_);
  struct Case {
    const char* name;
    std::string location;
    DeliveryError error;
    bool reachesOther;
  };
  // On the same origin the token is kept, and the follow-up gets 404. Another port, or another
  // host name for the same machine, counts as another origin: the request reaches the other
  // service without authorization and gets 401.
  const Case kCases[] = {
      {"same_origin_keeps_it", "${BASE}/v1/model-release/current", DeliveryError::modelNotReady(), false},
      {"other_port", other.baseURL() + "/v1/model-release/current", DeliveryError::tokenRejected(), true},
      {"other_host_name", "http://localhost:" + std::to_string(other.port()) + "/v1/model-release/current",
       DeliveryError::tokenRejected(), true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::size_t seenBefore = other.requests().size();
    // `times` 1 lets the same-origin follow-up request get the normal answer.
    setFaults(Json::array({{{"path", "/v1/model-release/current"}, {"kind", "redirect"}, {"times", 1},
                            {"location", c.location}}}));
    DeliveryClient delivery = client();
    EXPECT_EQ(deliveryErrorOf([&] { delivery.currentRelease(kSecretToken); }), c.error);
    const std::vector<Json> seen = other.requests();
    EXPECT_EQ(seen.size() > seenBefore, c.reachesOther);
    for (std::size_t i = seenBefore; i < seen.size(); ++i) {
      EXPECT_FALSE(seen[i]["headers"].contains("authorization")) << seen[i].dump();
    }
  }
  // Even the other service's raw log never contains the token.
  EXPECT_EQ(other.requestLogText().find(kSecretToken), std::string::npos);
}

TEST(DeliveryClientHttpsTest, ARedirectNeverLeavesHttpsHoweverTheSchemeIsWritten) {
  TemporaryFolder folder;
  const test_service::TestCertificates certificates = test_service::makeTestCertificates(folder.path() / "tls");
  ModelServiceOptions options(folder.path() / "secure");
  options.tlsCertificate = certificates.certificate;
  options.tlsKey = certificates.key;
  ModelServiceProcess secure(options);
  ModelServiceProcess plain(ModelServiceOptions(folder.path() / "plain"));
  writeFile(plain.releasesDirectory() / "f.bin", "plain bytes");
  // The secure service redirects the download to the plain one, so the same plain address is
  // refused for each spelling of the scheme below.
  secure.setScript({{"faults", Json::array({{{"path", "/files/f.bin"}, {"kind", "redirect"},
                                             {"location", plain.baseURL() + "/files/f.bin"}}})}});
  net::HttpSessionConfiguration configuration;
  configuration.trustedCAFile = certificates.caCertificate.string();
  DeliveryClient c(secure.baseURL(), kAmpleTimeout, net::HttpSession(configuration));
  // The base address without its scheme word, so each spelling can be put in front.
  const std::string rest = secure.baseURL().substr(std::string("https").size());
  for (const std::string scheme : {"https", "Https", "HTTPS"}) {
    SCOPED_TRACE(scheme);
    ReleaseFile file;
    file.sizeBytes = 11;
    file.downloadURL = scheme + rest + "/files/f.bin";
    const fs::path destination = folder.path() / ("out-" + scheme);
    const DeliveryError error = deliveryErrorOf([&] { c.download(file, destination); });
    EXPECT_EQ(error.kind(), DeliveryError::Kind::network) << error.description();
    EXPECT_FALSE(fs::exists(destination));
  }
  // The plain service never receives a request.
  EXPECT_TRUE(plain.requests().empty());
}

TEST_F(DeliveryClientTest, ASlowDripIsANetworkError) {
  const std::string bytes(6000, 'd');
  const ReleaseFile file = servedFile("r1/drip.bin", bytes);
  // 200 bytes a second would take 30 s; the low-speed limit ends it after 1 s.
  setFaults(Json::array({{{"path", "/files/r1/drip.bin"}, {"kind", "drip"}, {"rate", 200}}}));
  net::HttpSessionConfiguration configuration;
  configuration.requestTimeout = kAmpleTimeout;
  // The low-speed window drops to one second while the request timeout stays ample, so only the
  // low-speed limit can end the transfer.
  configuration.lowSpeedTime = 1;
  DeliveryClient c(service_->baseURL(), kAmpleTimeout, net::HttpSession(configuration));
  const fs::path destination = folder_.path() / "drip.bin";
  std::int64_t lastReport = 0;
  const DeliveryError error =
      deliveryErrorOf([&] { c.download(file, destination, [&](std::int64_t w, std::int64_t) { lastReport = w; }); });
  EXPECT_EQ(error.kind(), DeliveryError::Kind::network) << error.description();
  EXPECT_LT(lastReport, static_cast<std::int64_t>(bytes.size()));
  EXPECT_FALSE(fs::exists(destination));
}

TEST_F(DeliveryClientTest, AnEndlessErrorBodyIsReadOnlyUpToABound) {
  const ReleaseFile file = servedFile("r1/small.bin", "abc");
  struct Case {
    const char* name;
    const char* path;
    std::function<void(DeliveryClient&)> call;
    DeliveryError error;
  };
  // An endless 500 body still yields the mapped error with an empty code, since reading stops at a
  // bound. The current release's 500 maps to releaseBroken.
  const Case kCases[] = {
      {"claim", "/v1/model-access/claim", [](DeliveryClient& d) { d.claim("ann@example.com"); },
       DeliveryError::server(500, "")},
      {"current_release", "/v1/model-release/current", [](DeliveryClient& d) { d.currentRelease(kSecretToken); },
       DeliveryError::releaseBroken("")},
      {"upload", "/v1/model-accuracy-tests", [](DeliveryClient& d) { d.uploadAccuracy(kSecretToken, sampleReport()); },
       DeliveryError::server(500, "")},
      {"download", "/files/r1/small.bin",
       [&](DeliveryClient& d) { d.download(file, folder_.path() / "endless.bin"); },
       DeliveryError::server(500, "presigned GET")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    setFaults(Json::array({{{"path", c.path}, {"kind", "endless"}, {"status", 500}}}));
    DeliveryClient delivery = client();
    EXPECT_EQ(deliveryErrorOf([&] { c.call(delivery); }), c.error);
  }
  // The endless download leaves no file behind.
  EXPECT_FALSE(fs::exists(folder_.path() / "endless.bin"));
}

TEST_F(DeliveryClientTest, AThrowingProgressReceiverFailsTheDownloadCleanly) {
  const ReleaseFile file = servedFile("r1/blob.bin", std::string(50000, 'p'));
  const fs::path destination = folder_.path() / "thrown.bin";
  DeliveryClient c = client();
  const DeliveryError error = deliveryErrorOf([&] {
    // The receiver's exception becomes a network error that keeps its message, and the partial
    // file is removed.
    c.download(file, destination, [](std::int64_t, std::int64_t) { throw std::runtime_error("window gone"); });
  });
  EXPECT_EQ(error.kind(), DeliveryError::Kind::network);
  EXPECT_NE(error.description().find("window gone"), std::string::npos) << error.description();
  EXPECT_FALSE(fs::exists(destination));
  // The client is still usable afterwards.
  EXPECT_EQ(c.download(file, destination).bytes, 50000);
}

// Peak resident memory of a forked child while it runs `body`, above what it
// held before; -1 when it cannot be measured.
long peakGrowthInChild(const std::function<void()>& body) {
  // The child measures and sends one long through the pipe. The parent returns -1 when the pipe or
  // fork fails, when the read comes up short, or when the child could not reset its peak.
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto field = [](const char* name) {
      std::ifstream status("/proc/self/status");
      for (std::string line; std::getline(status, line);) {
        if (line.rfind(name, 0) == 0) return std::stol(line.substr(std::string(name).size()));
      }
      return -1L;
    };
    long growth = -1;
    // "5" resets the peak to the current size.
    if (std::ofstream("/proc/self/clear_refs") << "5") {
      const long before = field("VmRSS:");
      body();
      // VmHWM and VmRSS are given in kB, hence the factor 1024.
      growth = (field("VmHWM:") - before) * 1024;
    }
    const ssize_t ignored = ::write(fds[1], &growth, sizeof growth);
    (void)ignored;
    ::_exit(0);
  }
  ::close(fds[1]);
  long growth = -1;
  // A failed fork leaves pid negative, so the read is skipped and -1 returned.
  if (pid < 0 || ::read(fds[0], &growth, sizeof growth) != static_cast<ssize_t>(sizeof growth)) growth = -1;
  ::close(fds[0]);
  // The child is reaped only when the fork succeeded.
  if (pid > 0) ::waitpid(pid, nullptr, 0);
  return growth;
}

TEST(DeliveryClientErrorCodeTest, AHugeCodeCostsAboutWhatItsBodyCosts) {
  // An 8 MiB error string inside a JSON object; the bound below allows ten times the body's size.
  const std::string body = Json{{"error", std::string(8u << 20, 'e')}}.dump();
  std::string code;
  const long growth = peakGrowthInChild([&] { code = DeliveryClient::errorCode(body); });
  ASSERT_GE(growth, 0) << "cannot measure memory here";
  // Parsing needs a few copies of the body; splitting all of it into
  // characters needed some thirty.
  EXPECT_LT(growth, static_cast<long>(10 * body.size())) << growth;
  // The code is still the first 64 characters.
  EXPECT_EQ(DeliveryClient::errorCode(body), std::string(64, 'e'));
}

}  // namespace
}  // namespace orvant
