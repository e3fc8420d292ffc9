// The real doskin program: its command line, the token handover and the
// headless bootstrap end to end against the test model service, with the
// real brevix self-testing coreml releases built from the bundle's models.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "accuracy/gaze_accuracy_outbox.h"
#include "accuracy/tests/sample_report.h"
#include "bootstrap/app/doskin_options.h"
#include "bootstrap/app/tests/doskin_process.h"
#include "bootstrap/core/model_access_token_store.h"
#include "bootstrap/core/model_store.h"
#include "bootstrap/core/tests/delivery_test_support.h"
#include "platform/archive/archive_tool.h"
#include "testing/model_service/model_service_process.h"
#include "testing/support/test_support.h"

namespace orvant {
namespace {

namespace fs = std::filesystem;
using delivery_testing::TemporaryFolder;
using doskin_testing::DoskinRun;
using doskin_testing::HandedDescriptor;
using doskin_testing::runDoskin;
using nlohmann::json;

constexpr const char* kEmail = "user@example.com";
constexpr const char* kMasked = "u***@example.com";
constexpr const char* kToken = "tok-secret-7f3a";

// A private HOME, token file and support folder for each test.
class DoskinProgramTest : public ::testing::Test {
 protected:
  std::map<std::string, std::string> environment() const {
    std::map<std::string, std::string> env = {
        {"HOME", (folder_.path() / "home").string()},
        {"PATH", "/usr/bin:/bin"},
        {"KELVO_MODEL_TOKEN_FILE", tokenFile().string()},
        {"KELVO_GAZE_SUPPORT_DIR", support().string()},
        {"QT_QPA_PLATFORM", "offscreen"},
    };
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) env[name] = value;
    }
    return env;
  }
  fs::path tokenFile() const { return folder_.path() / "token.json"; }
  fs::path support() const { return folder_.path() / "support"; }
  void storeToken(const std::string& token = kToken) const {
    FileModelAccessTokenStore(tokenFile()).save(ModelAccessToken{token, kEmail, kMasked, std::nullopt});
  }

  TemporaryFolder folder_;
};

TEST_F(DoskinProgramTest, CommandLineEdgeCases) {
  enum class Handed { none, regularFile, pipe, pipeWithoutReader };
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    bool tokenStored;
    Handed handed;
    int wantStatus;
    std::string wantErr;       // contained in standard error
    std::string wantErrLacks;  // not contained in standard error
    std::optional<std::string> wantOut;  // exactly, when given
    std::string wantOutContains = "";
  };
  const std::vector<std::string> offline = {"--server", "http://127.0.0.1:1", "--allow-insecure-service-url"};
  const auto with = [&](std::vector<std::string> head) {
    head.insert(head.end(), offline.begin(), offline.end());
    return head;
  };
  const std::string kLoopbackOnly =
      "模型服务地址必须是 https://；http:// 只允许本地回环地址，且必须显式加 --allow-insecure-service-url";
  const std::string outbox = (folder_.path() / "no-such-outbox").string();
  const Case kCases[] = {
      // The stored token sends the headless run to the unreachable service.
      {"token_fd_not_numeric_falls_through", with({"--token-fd", "abc", "--headless", "--json"}), true, Handed::none,
       1, "[bootstrap] 检查模型更新 u***@example.com …\n", "", std::nullopt, R"("kind":"network")"},
      {"token_fd_one", {"--token-fd", "1"}, true, Handed::none, 6, "[bootstrap] --token-fd 必须 >= 3（不能用标准输入/输出/错误）\n",
       "", ""},
      {"token_fd_not_open", {"--token-fd", "77"}, true, Handed::none, 6, "--token-fd 77 不是一个已打开的文件描述符", "",
       ""},
      {"token_fd_regular_file", {"--token-fd", "5"}, true, Handed::regularFile, 6,
       "--token-fd 5 必须是管道或套接字；不接受终端或普通文件", "", ""},
      {"token_fd_pipe", {"--token-fd", "5"}, true, Handed::pipe, 0, "", kToken, ""},
      {"token_fd_pipe_without_reader", {"--token-fd", "5"}, true, Handed::pipeWithoutReader, 6, "--token-fd 5 写入失败",
       kToken, ""},
      {"token_fd_without_token", {"--token-fd", "5"}, false, Handed::pipe, 4, "钥匙串里没有模型凭证", "", ""},
      {"http_localhost_without_flag", {"--headless", "--server", "http://localhost:1"}, false, Handed::none, 5,
       kLoopbackOnly, "", ""},
      {"http_localhost_with_flag", {"--headless", "--server", "http://localhost:1", "--allow-insecure-service-url"},
       false, Handed::none, 3, "", "", ""},
      {"https_in_capitals", {"--headless", "--server", "HTTPS://model-service.invalid"}, false, Handed::none, 3, "",
       "模型服务地址", ""},
      {"bare_word", {"--headless", "--server", "models"}, false, Handed::none, 5, "模型服务地址必须是 https://（收到 ://）",
       "", ""},
      {"checked_in_token_mode", {"--server", "http://example.invalid", "--token-fd", "5"}, true, Handed::pipe, 5,
       kLoopbackOnly, "", ""},
      {"checked_in_upload_mode", {"--server", "ftp://x.invalid", "--upload-accuracy-outbox", outbox}, true,
       Handed::none, 5, "模型服务地址必须是 https://（收到 ftp://）", "", ""},
      {"email_last_leaves_no_address", with({"--headless", "--email", kEmail, "--email"}), false, Handed::none, 3,
       "[bootstrap] 失败 [cancelled] 已取消\n", "领取模型凭证", ""},
      {"absent_outbox_counts_zero", {"--upload-accuracy-outbox", outbox}, true, Handed::none, 0,
       "[bootstrap] accuracy upload complete (0 report(s))\n", "", ""},
      {"upload_without_token", {"--upload-accuracy-outbox", outbox}, false, Handed::none, 4,
       "[bootstrap] accuracy upload deferred: no model credential\n", "", ""},
      {"no_standard_output_without_json", with({"--headless"}), false, Handed::none, 3, "service=http://127.0.0.1:1 token store=file(",
       "", ""},
      {"unknown_argument", with({"--bogus", "--headless"}), false, Handed::none, 3,
       "[bootstrap] ignoring unknown argument --bogus\n", "", ""},
      {"help", {"--json", "--help", "--bogus"}, false, Handed::none, 0, "", "ignoring", doskin::usageText()},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove(tokenFile());
    if (c.tokenStored) storeToken();

    // What the child gets as descriptor 5, and our end to read afterwards.
    std::optional<HandedDescriptor> handed;
    int ours = -1;
    int theirs = -1;
    if (c.handed == Handed::regularFile) {
      theirs = ::open((folder_.path() / "plain").c_str(), O_CREAT | O_RDWR | O_TRUNC | O_CLOEXEC, 0600);
    } else if (c.handed != Handed::none) {
      int fds[2];
      ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
      ours = fds[0];
      theirs = fds[1];
      if (c.handed == Handed::pipeWithoutReader) {
        ::close(ours);
        ours = -1;
      }
    }
    if (theirs >= 0) handed = HandedDescriptor{theirs, 5};

    const DoskinRun run = runDoskin(c.arguments, environment(), handed);
    if (theirs >= 0) ::close(theirs);
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, c.wantStatus) << run.err;
    EXPECT_NE(run.err.find(c.wantErr), std::string::npos) << run.err;
    if (!c.wantErrLacks.empty()) {
      EXPECT_EQ(run.err.find(c.wantErrLacks), std::string::npos) << run.err;
    }
    if (c.wantOut) {
      EXPECT_EQ(run.out, *c.wantOut);
    }
    EXPECT_NE(run.out.find(c.wantOutContains), std::string::npos) << run.out;
    if (ours >= 0) {
      std::string received;
      char buffer[256];
      ssize_t got;
      while ((got = ::read(ours, buffer, sizeof buffer)) > 0) received.append(buffer, static_cast<std::size_t>(got));
      ::close(ours);
      EXPECT_EQ(received, c.wantStatus == 0 ? std::string(kToken) : std::string());
    }
    if (c.handed == Handed::regularFile) {
      EXPECT_EQ(fs::file_size(folder_.path() / "plain"), 0u);
    }
  }
}

// Builds coreml releases from the bundle's own models and fixture and serves
// them from the test model service.
class DoskinHeadlessTest : public DoskinProgramTest {
 protected:
  void SetUp() override {
    service_ = std::make_unique<orvant::test_service::ModelServiceProcess>(orvant::test_service::ModelServiceOptions(folder_.path() / "service"));
    script_ = {{"accounts", {{kEmail, {{"token", kToken}, {"masked_email", kMasked}}}}}};
    service_->setScript(script_);
  }

  // A coreml release under its id; `passing` false makes the fixture expect
  // a gaze point the models do not produce.
  void makeRelease(const std::string& releaseId, bool passing) {
    const fs::path resources = delivery_testing::bundleResources();
    const fs::path folder = service_->releasesDirectory() / releaseId;
    fs::create_directories(folder / "fixtures");
    for (const char* model : {"v25_mptask_encoder.mlmodelc", "v25_mptask_gru_head.mlmodelc"}) {
      delivery_testing::writeZipOfFolder(folder / (std::string(model) + ".zip"), resources / "models/coreml" / model,
                                         model);
    }
    for (const fs::directory_entry& entry : fs::directory_iterator(resources / "fixtures/selftest_synthetic")) {
      fs::copy_file(entry.path(), folder / "fixtures" / entry.path().filename(), fs::copy_options::overwrite_existing);
    }
    if (!passing) {
      json manifest = json::parse(delivery_testing::readFile(folder / "fixtures/manifest.json"));
      manifest["expected_gaze_xy"] = {0.05, 0.95};
      delivery_testing::writeFile(folder / "fixtures/manifest.json", manifest.dump(2));
    }
    delivery_testing::writeFile(folder / "runtime_manifest.yaml", "release: " + releaseId + "\n");
  }
  void serve(const std::string& releaseId) {
    script_["current"] = {{"release_id", releaseId}, {"model_id", "m1"}, {"engine", "coreml"}};
    service_->setScript(script_);
  }
  void serveNothing() {
    script_.erase("current");
    service_->setScript(script_);
  }

  std::vector<std::string> arguments(std::vector<std::string> extra = {}) const {
    std::vector<std::string> args = {"--headless", "--json", "--server", service_->baseURL(),
                                     "--allow-insecure-service-url"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  // Runs and reads the result line.
  json bootstrap(const std::vector<std::string>& args, int wantStatus) {
    const DoskinRun run = runDoskin(args, environment(), std::nullopt, /*timeoutSeconds=*/200);
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, wantStatus) << run.err;
    EXPECT_EQ(run.err.find(kToken), std::string::npos) << "the token never reaches a log";
    lastErr_ = run.err;
    if (run.out.empty() || run.out.back() != '\n' || run.out.find('\n') != run.out.size() - 1) {
      ADD_FAILURE() << "want exactly one result line, got: " << run.out;
      return json::object();
    }
    return json::parse(run.out);
  }

  fs::path account() const { return support() / "models" / kEmail; }
  json pointer() const { return json::parse(delivery_testing::readFile(account() / "active.json")); }
  std::vector<std::string> accountEntries() const {
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(account())) {
      // The file a run locks to have the store to itself stays.
      if (entry.path().filename() == ".lock") continue;
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  std::unique_ptr<orvant::test_service::ModelServiceProcess> service_;
  json script_;
  std::string lastErr_;
};

TEST_F(DoskinHeadlessTest, InstallsKeepsFallsBackAndRollsBack) {
  makeRelease("r1", /*passing=*/true);
  serve("r1");

  // First installation: claimed with the address, self-tested by brevix.
  json result = bootstrap(arguments({"--email", "  User@Example.com "}), 0);
  EXPECT_EQ(result["type"], "bootstrap");
  EXPECT_EQ(result["result"], "ok");
  EXPECT_EQ(result["origin"], "activated");
  EXPECT_EQ(result["release_id"], "r1");
  EXPECT_EQ(result["profile"], "m1+r1");
  EXPECT_EQ(result["engine"], "coreml");
  EXPECT_EQ(result["masked_email"], kMasked);
  EXPECT_EQ(result["needs_calibration"], true);
  EXPECT_EQ(result["previous_release_id"], "");
  EXPECT_EQ(result["warning"], "");
  EXPECT_EQ(result["release_dir"], (account() / "r1").string());
  EXPECT_EQ(result["coreml_encoder"], (account() / "r1/v25_mptask_encoder.mlmodelc").string());
  EXPECT_EQ(result["fixture_dir"], (account() / "r1/fixtures").string());
  EXPECT_EQ(result["calibration_path"], (support() / "calibrations/calibration_m1_r1.json").string());
  EXPECT_NE(lastErr_.find("[bootstrap] 引擎自检 …\n"), std::string::npos) << lastErr_;
  EXPECT_NE(lastErr_.find("[bootstrap] 就绪：release r1 (activated)\n"), std::string::npos) << lastErr_;
  EXPECT_TRUE(fs::is_regular_file(account() / "r1/v25_mptask_encoder.mlmodelc/model.onnx"));
  EXPECT_TRUE(fs::is_regular_file(account() / "r1/release.json"));
  EXPECT_EQ(pointer()["release_id"], "r1");
  EXPECT_EQ(accountEntries(), (std::vector<std::string>{"active.json", "r1"}));
  EXPECT_EQ(json::parse(delivery_testing::readFile(tokenFile()))["email"], kEmail);

  // The same release again: nothing downloaded.
  result = bootstrap(arguments(), 0);
  EXPECT_EQ(result["origin"], "unchanged");

  // The service unreachable: the installed release is used.
  script_["faults"] = json::array({{{"path", "/v1/model-release/current"}, {"kind", "close"}}});
  service_->setScript(script_);
  result = bootstrap(arguments(), 0);
  script_.erase("faults");
  service_->setScript(script_);
  EXPECT_EQ(result["origin"], "offline_fallback");
  EXPECT_EQ(result["release_id"], "r1");
  EXPECT_NE(result["warning"].get<std::string>().find("无法连接模型服务："), std::string::npos);

  // A release whose self-test fails is dropped; r1 stays active.
  makeRelease("r2", /*passing=*/false);
  serve("r2");
  result = bootstrap(arguments(), 0);
  EXPECT_EQ(result["origin"], "kept_previous");
  EXPECT_EQ(result["release_id"], "r1");
  EXPECT_EQ(result["warning"], "新模型自检未通过，已放弃这次更新。");
  EXPECT_EQ(pointer()["release_id"], "r1");
  EXPECT_EQ(accountEntries(), (std::vector<std::string>{"active.json", "r1"}));

  // A good r3 replaces r1, which stays as the previous release.
  makeRelease("r3", /*passing=*/true);
  serve("r3");
  result = bootstrap(arguments(), 0);
  EXPECT_EQ(result["origin"], "activated");
  EXPECT_EQ(result["previous_release_id"], "r1");
  EXPECT_EQ(accountEntries(), (std::vector<std::string>{"active.json", "r1", "r3"}));

  // r3 damaged on disk: the run rolls back to r1 and discards r3.
  delivery_testing::writeFile(account() / "r3/runtime_manifest.yaml", "damaged\n");
  serve("r1");
  result = bootstrap(arguments(), 0);
  EXPECT_EQ(result["origin"], "rolled_back");
  EXPECT_EQ(result["release_id"], "r1");
  EXPECT_NE(result["warning"].get<std::string>().find("当前模型版本 r3 已损坏（"), std::string::npos);
  EXPECT_EQ(pointer()["release_id"], "r1");
  EXPECT_EQ(pointer()["rolled_back_from"], "r3");
  EXPECT_EQ(accountEntries(), (std::vector<std::string>{"active.json", "r1"}));
}

// Started in some working folder with a relative support folder, doskin
// keeps its store in that folder of the working folder and names every path
// of its result line absolutely, so that a program started elsewhere (the
// calibration application) finds the same files.
TEST_F(DoskinHeadlessTest, ARelativeSupportFolderIsHandedOnAbsolutely) {
  makeRelease("r1", /*passing=*/true);
  serve("r1");
  storeToken();
  const fs::path work = folder_.path() / "work";
  fs::create_directories(work);
  std::map<std::string, std::string> env = environment();
  env["KELVO_GAZE_SUPPORT_DIR"] = "orvdata";
  // doskin starts in the test's working folder, which is put back after.
  struct InWorkingFolder {
    fs::path previous = fs::current_path();
    explicit InWorkingFolder(const fs::path& folder) { fs::current_path(folder); }
    ~InWorkingFolder() {
      std::error_code ignored;
      fs::current_path(previous, ignored);
    }
  };
  const DoskinRun run = [&] {
    const InWorkingFolder inWork(work);
    return runDoskin(arguments({"--skip-selftest"}), env, std::nullopt, /*timeoutSeconds=*/200);
  }();
  ASSERT_FALSE(run.timedOut);
  ASSERT_EQ(run.status, 0) << run.err;
  const json result = json::parse(run.out);
  const fs::path support = work / "orvdata";
  EXPECT_EQ(result["release_dir"], (support / "models" / kEmail / "r1").string());
  EXPECT_EQ(result["calibration_path"], (support / "calibrations/calibration_m1_r1.json").string());
  for (const char* key : {"encoder_enc", "gru_head_enc", "coreml_encoder", "coreml_gru_head", "runtime_manifest",
                          "fixture_dir"}) {
    EXPECT_TRUE(result[key].get<std::string>().starts_with((support / "models" / kEmail / "r1").string() + "/"))
        << key << ": " << result[key];
  }
  EXPECT_TRUE(fs::is_regular_file(support / "models" / kEmail / "active.json"));
  EXPECT_TRUE(fs::is_directory(support / "models" / kEmail / "r1/v25_mptask_encoder.mlmodelc"));
}

TEST_F(DoskinHeadlessTest, FailuresAndTheirExitStatuses) {
  // A rejected token is cleared.
  storeToken("stale-token");
  makeRelease("r1", true);
  serve("r1");
  json result = bootstrap(arguments(), 1);
  EXPECT_EQ(result["result"], "error");
  EXPECT_EQ(result["kind"], "token_rejected");
  EXPECT_EQ(result["message"], "本机保存的模型凭证已失效，请重新输入受邀邮箱。");
  EXPECT_EQ(result["recoverable"], true);
  EXPECT_FALSE(fs::exists(tokenFile()));
  EXPECT_NE(lastErr_.find("[bootstrap] 失败 [token_rejected] 本机保存的模型凭证已失效"), std::string::npos);

  // No model published and nothing installed.
  storeToken();
  serveNothing();
  result = bootstrap(arguments(), 1);
  EXPECT_EQ(result["kind"], "model_not_ready");
  EXPECT_EQ(result["message"], std::string(kMasked) + " 的专属模型还没有发布。我们发布后，下次打开会自动下载。");
  EXPECT_EQ(result["detail"], "");
  EXPECT_FALSE(fs::exists(account() / "active.json"));

  // The service unreachable and nothing installed: network, status 1.
  result = bootstrap({"--headless", "--json", "--server", "http://127.0.0.1:1", "--allow-insecure-service-url"}, 1);
  EXPECT_EQ(result["kind"], "network");
  EXPECT_EQ(result["message"], "无法连接模型服务，且本机还没有可用模型。请检查网络后重试。");
  EXPECT_NE(result["detail"].get<std::string>().find("无法连接模型服务："), std::string::npos);

  // No token and no address: cancelled, status 3.
  fs::remove(tokenFile());
  result = bootstrap(arguments(), 3);
  EXPECT_EQ(result["kind"], "cancelled");
  EXPECT_EQ(result["recoverable"], false);

  // An address the service refuses: its message is logged once, then the
  // run ends cancelled since there is no second address.
  result = bootstrap(arguments({"--email", "stranger@example.com"}), 3);
  EXPECT_EQ(result["kind"], "cancelled");
  EXPECT_NE(lastErr_.find("[bootstrap] 这个邮箱现在不能领取模型。"), std::string::npos) << lastErr_;
  EXPECT_FALSE(fs::exists(tokenFile()));
}

TEST_F(DoskinHeadlessTest, UploadModeDrainsTheOutboxOrDefers) {
  const fs::path folder = folder_.path() / "outbox";
  const GazeAccuracyOutbox outbox(folder);
  for (const char* id : {"aaaaaaaa-0000-4000-8000-000000000001", "bbbbbbbb-0000-4000-8000-000000000002"}) {
    outbox.enqueue(test_support::sampleAccuracyReport(id));
  }
  const std::vector<std::string> args = {"--upload-accuracy-outbox", folder.string(), "--server", service_->baseURL(),
                                         "--allow-insecure-service-url"};

  // A rejected token: nothing leaves the outbox and the token is cleared.
  storeToken("stale-token");
  DoskinRun run = runDoskin(args, environment());
  EXPECT_EQ(run.status, 7) << run.err;
  EXPECT_EQ(run.err, "[bootstrap] accuracy upload deferred: tokenRejected\n");
  EXPECT_EQ(outbox.pending().size(), 2u);
  EXPECT_FALSE(fs::exists(tokenFile()));

  storeToken();
  run = runDoskin(args, environment());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "[bootstrap] accuracy upload complete (2 report(s))\n");
  EXPECT_TRUE(run.out.empty());
  EXPECT_TRUE(outbox.pending().empty());
}

// Upload runs against the test service with a queued outbox and a stored token.
class DoskinUploadTest : public DoskinHeadlessTest {
 protected:
  static constexpr const char* kUploadPath = "/v1/model-accuracy-tests";

  std::vector<std::string> queue(const std::vector<const char*>& ids) const {
    std::vector<std::string> queued;
    for (const char* id : ids) {
      outbox_.enqueue(test_support::sampleAccuracyReport(id));
      queued.emplace_back(id);
    }
    return queued;
  }
  std::vector<std::string> uploadArguments() const {
    return {"--upload-accuracy-outbox", outbox_.directory().string(), "--server", service_->baseURL(),
            "--allow-insecure-service-url"};
  }
  void setFaults(const json& faults) {
    json script = script_;
    script["faults"] = faults;
    service_->setScript(script);
  }
  // The report ids of the uploads the service received, in order.
  std::vector<std::string> uploadedIds() const {
    std::vector<std::string> ids;
    for (const json& request : service_->requests()) {
      if (request["path"] == kUploadPath) ids.push_back(json::parse(request["body"].get<std::string>())["report_id"]);
    }
    return ids;
  }
  std::vector<std::string> queuedIds() const {
    std::vector<std::string> ids;
    for (const PendingGazeAccuracyReport& pending : outbox_.pending()) ids.push_back(pending.report.reportID);
    return ids;
  }

  GazeAccuracyOutbox outbox_{folder_.path() / "outbox"};
};

// A redirect is not an acceptance: followed, the POST would land as a GET on
// a page that answers 200, and the report would be deleted unsent.
TEST_F(DoskinUploadTest, ARedirectedUploadKeepsTheReport) {
  const std::vector<std::string> ids = queue({"aaaaaaaa-0000-4000-8000-000000000001"});
  storeToken();
  setFaults(json::array({{{"path", kUploadPath}, {"kind", "redirect"}, {"status", 302}, {"location", "${BASE}/landing"}},
                         {{"path", "/landing"}, {"status", 200}, {"body", R"({"status":"accepted"})"}}}));
  const DoskinRun run = runDoskin(uploadArguments(), environment());
  EXPECT_EQ(run.status, 7) << run.err;
  EXPECT_EQ(run.err, "[bootstrap] accuracy upload deferred: server(302, \"\")\n");
  EXPECT_EQ(queuedIds(), ids);
  const std::vector<json> requests = service_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"], kUploadPath);
}

// Two runs meet (the calibration application leaves its uploaders running):
// the second leaves the outbox to the first, which sends every report once.
TEST_F(DoskinUploadTest, TwoRunsAtOnceSendEachReportOnce) {
  const std::vector<std::string> ids =
      queue({"aaaaaaaa-0000-4000-8000-000000000001", "bbbbbbbb-0000-4000-8000-000000000002"});
  storeToken();
  // The first upload is held by the service until the test lets it go.
  const fs::path letGo = service_->stateDirectory() / "let-first-upload-go";
  setFaults(json::array({{{"path", kUploadPath}, {"kind", "delay"}, {"until", letGo.filename().string()},
                          {"times", 1}}}));
  std::future<DoskinRun> first = std::async(std::launch::async, [&] { return runDoskin(uploadArguments(), environment()); });
  // Handshake: the service has the first run's first upload in hand.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (uploadedIds().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const bool firstIsUploading = !uploadedIds().empty();
  const DoskinRun second = runDoskin(uploadArguments(), environment());
  delivery_testing::writeFile(letGo, "");
  const DoskinRun firstRun = first.get();

  ASSERT_TRUE(firstIsUploading);
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.err, "[bootstrap] accuracy upload skipped: another upload run is draining this outbox\n");
  EXPECT_EQ(firstRun.status, 0) << firstRun.err;
  EXPECT_EQ(firstRun.err, "[bootstrap] accuracy upload complete (2 report(s))\n");
  EXPECT_EQ(uploadedIds(), ids);
  EXPECT_TRUE(queuedIds().empty());
}

TEST_F(DoskinHeadlessTest, WindowModeInstallsClosesAndExitsZero) {
  makeRelease("r1", /*passing=*/true);
  serve("r1");
  // Without "--headless" the window runs (off-screen here); the preset
  // address answers the first request, and the ready window ends the process.
  const DoskinRun run = runDoskin({"--json", "--email", kEmail, "--server", service_->baseURL(),
                                   "--allow-insecure-service-url"},
                                  environment(), std::nullopt, /*timeoutSeconds=*/200);
  EXPECT_FALSE(run.timedOut);
  EXPECT_EQ(run.status, 0) << run.err;
  const json result = json::parse(run.out);
  EXPECT_EQ(result["result"], "ok");
  EXPECT_EQ(result["origin"], "activated");
  EXPECT_EQ(pointer()["release_id"], "r1");
  EXPECT_EQ(accountEntries(), (std::vector<std::string>{"active.json", "r1"}));
}

// Window mode where no window can be shown: doskin says why in one line and
// runs as the headless mode would, so the caller still gets a result line and
// the headless status. A display that is named but cannot be reached is only
// found by Qt itself; doskin then starts again headless.
TEST_F(DoskinHeadlessTest, WindowModeWithoutADisplayRunsHeadless) {
  makeRelease("r1", /*passing=*/true);
  serve("r1");
  struct Case {
    const char* name;
    std::map<std::string, std::string> display;  // "" removes the variable
    std::vector<std::string> extra;
    int wantStatus;
    std::string wantKind;  // "" for ready
    std::string wantLine;
  };
  const std::string noDisplay = "[bootstrap] no display for the window (DISPLAY not set); running headless\n";
  const std::string unreachable =
      "[bootstrap] the window could not be opened (no usable display); running headless\n";
  const std::vector<Case> kCases = {
      {"x11_without_display", {{"QT_QPA_PLATFORM", ""}}, {}, 3, "cancelled", noDisplay},
      {"xcb_named_without_display", {{"QT_QPA_PLATFORM", "xcb"}}, {}, 3, "cancelled", noDisplay},
      {"wayland_session_without_either",
       {{"QT_QPA_PLATFORM", ""}, {"XDG_SESSION_TYPE", "wayland"}},
       {},
       3,
       "cancelled",
       "[bootstrap] no display for the window (DISPLAY and WAYLAND_DISPLAY not set); running headless\n"},
      {"unreachable_display", {{"QT_QPA_PLATFORM", "xcb"}, {"DISPLAY", ":64999"}}, {}, 3, "cancelled", unreachable},
      {"preset_address_installs", {{"QT_QPA_PLATFORM", ""}}, {"--email", kEmail}, 0, "", noDisplay},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> env = environment();
    for (const auto& [name, value] : c.display) {
      if (value.empty()) {
        env.erase(name);
      } else {
        env[name] = value;
      }
    }
    std::vector<std::string> args = {"--json", "--server", service_->baseURL(), "--allow-insecure-service-url"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const DoskinRun run = runDoskin(args, env, std::nullopt, /*timeoutSeconds=*/200);
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, c.wantStatus) << run.err;
    EXPECT_NE(run.err.find(c.wantLine), std::string::npos) << run.err;
    const json result = json::parse(run.out);
    EXPECT_EQ(result["type"], "bootstrap");
    if (c.wantKind.empty()) {
      EXPECT_EQ(result["result"], "ok");
    } else {
      EXPECT_EQ(result["kind"], c.wantKind);
    }
  }
}

// Two starts at once: the second says that it waits for the first, which
// holds the account's store while it downloads, and then finds its release
// in place; neither undoes the other's work.
TEST_F(DoskinHeadlessTest, TwoStartsAtOnceTakeTurns) {
  storeToken();
  makeRelease("r1", /*passing=*/true);
  serve("r1");
  // The first download waits until the second start waits for the store.
  const fs::path letGo = service_->stateDirectory() / "let-the-first-download-go";
  script_["faults"] = json::array({{{"path_prefix", "/files/"}, {"kind", "delay"},
                                    {"until", letGo.filename().string()}, {"times", 1}}});
  service_->setScript(script_);
  const auto downloads = [&] {
    int count = 0;
    for (const json& request : service_->requests()) count += request["path"].get<std::string>().starts_with("/files/");
    return count;
  };
  std::future<DoskinRun> first = std::async(std::launch::async, [&] {
    return runDoskin(arguments({"--skip-selftest"}), environment(), std::nullopt, /*timeoutSeconds=*/120);
  });
  // Once the first run has asked for a file it holds the store.
  ASSERT_TRUE(test_support::waitUntil([&] { return downloads() == 1; }, std::chrono::seconds(60)));
  const std::string waiting =
      "[bootstrap] waiting for another start of Orvant to finish with the model store (waiting at most 60 s)\n";
  const DoskinRun secondRun =
      runDoskin(arguments({"--skip-selftest"}), environment(), std::nullopt, /*timeoutSeconds=*/120,
                [&](const std::string& err) {
                  if (err.find(waiting) != std::string::npos) delivery_testing::writeFile(letGo, "");
                });
  delivery_testing::writeFile(letGo, "");
  const DoskinRun firstRun = first.get();
  EXPECT_EQ(firstRun.status, 0) << firstRun.err;
  const json firstResult = json::parse(firstRun.out.empty() ? std::string("{}") : firstRun.out);
  EXPECT_EQ(firstResult["origin"], "activated") << firstRun.err;
  EXPECT_EQ(secondRun.status, 0) << secondRun.err;
  EXPECT_NE(secondRun.err.find(waiting), std::string::npos) << secondRun.err;
  const json second = json::parse(secondRun.out.empty() ? std::string("{}") : secondRun.out);
  EXPECT_EQ(second["origin"], "unchanged") << secondRun.err;
  EXPECT_EQ(second["release_id"], "r1");
  EXPECT_EQ(second["warning"], "");
  // Every file went out once, to the first run.
  EXPECT_EQ(downloads(), 9);
  EXPECT_EQ(accountEntries(), (std::vector<std::string>{"active.json", "r1"}));
}

// Started by a program that ignores SIGCHLD, doskin still learns how its
// archive tool ended: the installed release is checked and used, not
// discarded for a status the tool never gave.
TEST_F(DoskinHeadlessTest, StartedWithSigchldIgnoredTheReleaseIsKept) {
  storeToken();
  makeRelease("r1", /*passing=*/true);
  serve("r1");
  ASSERT_EQ(bootstrap(arguments({"--skip-selftest"}), 0)["origin"], "activated");

  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &previous), 0);
  // doskin inherits the ignored SIGCHLD; its own exit status is lost to us
  // the same way, so only the result line tells.
  const DoskinRun run = runDoskin({"--headless", "--json", "--server", "http://127.0.0.1:1", "--allow-insecure-service-url"},
                                  environment(), std::nullopt, /*timeoutSeconds=*/120);
  ::sigaction(SIGCHLD, &previous, nullptr);
  ASSERT_FALSE(run.timedOut);
  const json result = json::parse(run.out.empty() ? std::string("{}") : run.out);
  EXPECT_EQ(result["result"], "ok") << run.err;
  EXPECT_EQ(result["origin"], "offline_fallback") << run.err;
  EXPECT_EQ(result["release_id"], "r1");
  EXPECT_TRUE(fs::is_regular_file(account() / "r1/v25_mptask_encoder.mlmodelc/model.onnx"));
  EXPECT_EQ(pointer()["release_id"], "r1");
}

// LD_PRELOAD for the library that makes calls on chosen paths fail. A
// sanitized doskin wants the sanitizer's runtime first; this program is built
// the same way as doskin, so the runtime it has loaded, if any, goes in front.
std::string failingPathsPreload() {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    const std::size_t path = line.find('/');
    if (path != std::string::npos && line.find("/libasan.so", path) != std::string::npos) {
      return line.substr(path) + " " + ORVANT_FAILING_PATHS_LIBRARY;
    }
  }
  return ORVANT_FAILING_PATHS_LIBRARY;
}

// Every file and folder under `folder`, with each file's size and a hash of
// its bytes.
std::map<std::string, std::string> treeOf(const fs::path& folder) {
  std::map<std::string, std::string> tree;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
    std::string summary = "(folder)";
    if (entry.is_regular_file()) {
      const std::string bytes = delivery_testing::readFile(entry.path());
      summary = std::to_string(bytes.size()) + " bytes, hash " + std::to_string(std::hash<std::string>{}(bytes));
    }
    tree[fs::relative(entry.path(), folder).string()] = summary;
  }
  return tree;
}

// A look at the store that fails for a local reason proves nothing about
// what is there: a home folder on a network file system whose server went
// away answers a stat, an open or a read with ESTALE or ENOTCONN. Whether the
// look before a read fails, the read's own open or the read itself, in
// doskin or in the archive tool that expands the active release at every
// start, and with the service serving the active release or out of reach,
// the start ends storage_failed naming the place, and the store stays as it
// was: no release is discarded, rolled back or downloaded again.
TEST_F(DoskinHeadlessTest, AStoreThatCannotBeLookedAtKeepsEveryRelease) {
  storeToken();
  makeRelease("r1", /*passing=*/true);
  serve("r1");
  ASSERT_EQ(bootstrap(arguments({"--skip-selftest"}), 0)["origin"], "activated");
  makeRelease("r2", /*passing=*/true);
  serve("r2");
  ASSERT_EQ(bootstrap(arguments({"--skip-selftest"}), 0)["previous_release_id"], "r1");
  const fs::path installed = folder_.path() / "installed";
  fs::copy(support(), installed, fs::copy_options::recursive);

  struct Case {
    const char* name;
    std::string failing;  // the path in the account folder whose calls fail
    int error;
    std::string calls;  // "look", "open", or both when empty
    bool serviceUp;
    std::function<void()> prepare;
    int failAfter = 0;  // matching calls that go through first
    // Only the archive tool's calls fail, once the store's own digest check
    // has read the archive whole; the tool then cannot run.
    bool inArchiveTool = false;
    std::string toolSays = {};  // the tool's message, when not "PATH: reason"
  };
  const std::string encoderArchive = "r2/v25_mptask_encoder.mlmodelc.zip";
  const Case kCases[] = {
      {"active_release_folder_service_down", "r2", ESTALE, "", false, {}},
      {"active_release_folder_service_up", "r2", ENOTCONN, "", true, {}},
      {"active_release_json_service_down", "r2/release.json", ESTALE, "", false, {}},
      {"active_release_json_service_up", "r2/release.json", ENOTCONN, "", true, {}},
      {"release_file", "r2/runtime_manifest.yaml", ESTALE, "look", false, {}},
      {"previous_release_json_on_the_rollback_road", "r1/release.json", ESTALE, "", false,
       [&] { delivery_testing::writeFile(account() / "r2/runtime_manifest.yaml", "damaged\n"); }},
      // The previous release reads well once, then its server is lost.
      {"previous_release_json_on_a_second_look", "r1/release.json", ESTALE, "", false,
       [&] { delivery_testing::writeFile(account() / "r2/runtime_manifest.yaml", "damaged\n"); }, 2},
      // Found by the look, then the read itself fails.
      {"pointer_read", "active.json", ENOTCONN, "open", true, {}},
      {"active_release_json_read", "r2/release.json", ESTALE, "open", false, {}},
      {"archive_digest_read", encoderArchive, ENOTCONN, "read", false, {}},
      {"archive_tool_open_stale", encoderArchive, ESTALE, "open", false, {}, 0, true},
      {"archive_tool_open_not_connected", encoderArchive, ENOTCONN, "open", false, {}, 0, true},
      {"archive_tool_read_stale", encoderArchive, ESTALE, "read", false, {}, 0, true},
      {"archive_tool_read_not_connected", encoderArchive, ENOTCONN, "read", false, {}, 0, true},
      // The tool expands into a work folder inside the release folder.
      {"archive_tool_write", "r2/.expand-*/v25_mptask_encoder.mlmodelc/model.onnx", ESTALE, "open", false, {}, 0,
       true,
       "v25_mptask_encoder.mlmodelc/model.onnx: Can't create 'v25_mptask_encoder.mlmodelc/model.onnx': " +
           std::generic_category().message(ESTALE)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(support());
    fs::copy(installed, support(), fs::copy_options::recursive);
    if (c.prepare) c.prepare();
    const std::map<std::string, std::string> before = treeOf(account());
    const fs::path failing = account() / c.failing;
    std::map<std::string, std::string> env = environment();
    env["LD_PRELOAD"] = failingPathsPreload();
    env["ORVANT_FAIL_PATHS"] = failing.string();
    env["ORVANT_FAIL_ERRNO"] = std::to_string(c.error);
    if (!c.calls.empty()) env["ORVANT_FAIL_CALLS"] = c.calls;
    if (c.failAfter > 0) env["ORVANT_FAIL_AFTER"] = std::to_string(c.failAfter);
    if (c.inArchiveTool) env["ORVANT_FAIL_PROGRAM"] = "ditto";
    const std::vector<std::string> args =
        c.serviceUp ? arguments()
                    : std::vector<std::string>{"--headless", "--json", "--server", "http://127.0.0.1:1",
                                               "--allow-insecure-service-url"};
    const std::size_t requestsBefore = service_->requests().size();

    const DoskinRun run = runDoskin(args, env, std::nullopt, /*timeoutSeconds=*/200);
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 1) << run.err;
    const json result = json::parse(run.out.empty() ? std::string("{}") : run.out);
    EXPECT_EQ(result["kind"], "storage_failed") << run.out << run.err;
    const std::string reason = failing.string() + ": " + std::generic_category().message(c.error);
    const std::string toolSays = c.toolSays.empty() ? reason : c.toolSays;
    const std::string toolCannotRun = "无法检查模型文件 coreml_encoder_archive：ditto 退出码 " +
                                      std::to_string(archive_tool::kExitCannotRun) + " ditto: " + toolSays;
    EXPECT_EQ(result["message"], c.inArchiveTool ? toolCannotRun : "无法写入模型目录：" + reason);
    EXPECT_EQ(result["recoverable"], true);
    EXPECT_EQ(treeOf(account()), before) << "nothing discarded, rolled back or replaced";
    EXPECT_EQ(service_->requests().size(), requestsBefore) << "nothing asked of the service";
  }
}

// A window-mode run that ends up headless takes the invited address from
// KELVO_ACCOUNT_EMAIL, as a headless run started by the launcher script does,
// whether it found no display named or Qt found the named one unreachable.
TEST_F(DoskinHeadlessTest, WindowModeRunningHeadlessClaimsWithTheAccountVariable) {
  serveNothing();
  struct Case {
    const char* name;
    std::map<std::string, std::string> display;
    std::string wantLine;
  };
  const Case kCases[] = {
      {"no_display_named", {}, "[bootstrap] no display for the window (DISPLAY not set); running headless\n"},
      {"display_unreachable", {{"DISPLAY", ":64999"}},
       "[bootstrap] the window could not be opened (no usable display); running headless\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove(tokenFile());
    std::map<std::string, std::string> env = environment();
    env["QT_QPA_PLATFORM"] = "xcb";
    env["KELVO_ACCOUNT_EMAIL"] = kEmail;
    for (const auto& [name, value] : c.display) env[name] = value;
    const DoskinRun run = runDoskin({"--json", "--server", service_->baseURL(), "--allow-insecure-service-url"}, env,
                                    std::nullopt, /*timeoutSeconds=*/200);
    ASSERT_FALSE(run.timedOut);
    EXPECT_NE(run.err.find(c.wantLine), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(std::string("[bootstrap] 领取模型凭证 ") + kMasked + " …\n"), std::string::npos) << run.err;
    // Claimed and kept; the service has no model for the account yet.
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(json::parse(run.out)["kind"], "model_not_ready");
    ASSERT_TRUE(fs::exists(tokenFile()));
    EXPECT_EQ(json::parse(delivery_testing::readFile(tokenFile()))["email"], kEmail);
  }
}

// The one-time claim is never sent while the token store could not keep its
// answer, or could not be read: a keyring out of reach (no session bus)
// that was given the token may hold it, and so may a token file that cannot
// be read (a folder in its place). Neither is proof that no token is stored.
// A data folder that cannot be looked into proves nothing either way, and
// the message says so, naming the folder and the system's reason. The run
// fails as a storage failure, nothing is sent, and what is there stays.
TEST_F(DoskinHeadlessTest, AStoreThatCannotKeepOrReadTheTokenFailsBeforeTheClaim) {
  serveNothing();
  delivery_testing::writeFile(folder_.path() / "plain", "not a folder");
  fs::create_directories(folder_.path() / "token-folder/inside");
  constexpr std::string_view kCannotKeep =
      "本机现在无法保存模型凭证，所以还没有领取。请确认钥匙串（或凭证文件所在的文件夹）可用后重试。";
  constexpr std::string_view kCannotRead =
      "本机无法读取已保存的模型凭证，所以没有重新领取。请确认钥匙串（或凭证文件）可用后重试。";
  struct Case {
    const char* name;
    std::map<std::string, std::string> change;  // "" removes the variable
    std::string wantMessage;
    std::string wantDetail;
  };
  // The keychain's mark that it put the token into the keyring.
  const fs::path marker = folder_.path() / "home/.local/share/Orvant/model_access_token.in-secret-service";
  fs::create_directories(marker.parent_path());
  delivery_testing::writeFile(marker, "{}");
  // A data folder of another owner (mode 0700), or one with mode 000, cannot
  // be looked into; the preloaded failure does the same to root.
  const fs::path orvantData = marker.parent_path();
  const std::string denied = std::generic_category().message(EACCES);
  const Case kCases[] = {
      {"keyring_given_the_token_without_session_bus",
       {{"KELVO_MODEL_TOKEN_FILE", ""}, {"DBUS_SESSION_BUS_ADDRESS", "disabled:"}},
       std::string(ModelAccessTokenStore::kKeychainOutOfReachAdvice),
       "Keychain read 失败（OSStatus -25291）"},
      {"data_folder_cannot_be_looked_into",
       {{"KELVO_MODEL_TOKEN_FILE", ""}, {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
        {"LD_PRELOAD", failingPathsPreload()}, {"ORVANT_FAIL_PATHS", (orvantData / "*").string()},
        {"ORVANT_FAIL_ERRNO", std::to_string(EACCES)}, {"ORVANT_FAIL_CALLS", "look"}},
       "读不到存放模型凭证的文件夹 " + orvantData.string() + "（" + denied +
           "），无法确认是否保存过模型凭证，所以没有领取。请确认这个文件夹归你所有、可以读取后重新打开 Orvant。",
       "Keychain read 失败（OSStatus -36）：" + orvantData.string() + ": " + denied},
      {"token_path_is_a_folder",
       {{"KELVO_MODEL_TOKEN_FILE", (folder_.path() / "token-folder").string()}},
       std::string(kCannotRead),
       "无法读取已保存的模型凭证：Is a directory"},
      {"token_folder_cannot_be_made",
       {{"KELVO_MODEL_TOKEN_FILE", (folder_.path() / "plain/token.json").string()}},
       std::string(kCannotKeep),
       "filesystem error"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> env = environment();
    for (const auto& [name, value] : c.change) {
      if (value.empty()) {
        env.erase(name);
      } else {
        env[name] = value;
      }
    }
    const std::size_t requestsBefore = service_->requests().size();
    const DoskinRun run = runDoskin(arguments({"--email", kEmail}), env);
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 1) << run.err;
    const json result = json::parse(run.out);
    EXPECT_EQ(result["kind"], "storage_failed");
    EXPECT_EQ(result["message"], c.wantMessage);
    EXPECT_NE(result["detail"].get<std::string>().find(c.wantDetail), std::string::npos) << result["detail"];
    EXPECT_EQ(result["recoverable"], true);
    EXPECT_EQ(service_->requests().size(), requestsBefore) << "nothing was sent, the claim least of all";
    EXPECT_EQ(run.err.find("领取模型凭证"), std::string::npos) << run.err;
  }
  EXPECT_TRUE(fs::is_directory(folder_.path() / "token-folder/inside")) << "the folder is left as it was";
}

}  // namespace
}  // namespace orvant
