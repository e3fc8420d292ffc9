// The bundle as a user starts it: the real launcher of a copied bundle runs
// the real launcher script, which starts brevix and vantrel (and doskin when a
// model service is configured) with a fresh home folder and no display.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>

#include "bootstrap/core/tests/delivery_test_support.h"
#include "testing/end_to_end/end_to_end_support.h"
#include "testing/model_service/model_service_process.h"

namespace orvant::end_to_end {
namespace {

namespace fs = std::filesystem;

constexpr int kEnginePort = 5077;
constexpr int kRelayPort = 8765;

class BundleEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    contents_ = copyBundle(folder_.path() / "moved");
    fs::create_directories(folder_.path() / "home");
    env_ = freshUserEnvironment(folder_.path() / "home");
  }

  bool hasVantrel() const { return fs::exists(contents_ / "MacOS/vantrel"); }

  // Waits until brevix's "listening" line has come through the launcher.
  static void awaitListening(Child& launcher) {
    ASSERT_TRUE(launcher.waitForOutput([](const std::string& out) { return out.find("\"listening\"") != std::string::npos; }))
        << launcher.standardOutput() << launcher.standardError();
  }

  // brevix reported the model `modelId` ready.
  static void expectModelReady(const Child& launcher, const std::string& modelId) {
    const auto ready = launcher.statusLine("model_ready");
    ASSERT_TRUE(ready.has_value());
    EXPECT_EQ(ready->value("model_id", ""), modelId);
  }

  std::unique_ptr<Child> startLauncher() {
    return std::make_unique<Child>(contents_ / "MacOS/Orvant", std::vector<std::string>{}, env_, folder_.path());
  }

  // SIGTERM to the launcher ends every process of the script's group, and
  // the launcher reports the script's death by that signal.
  void expectTerminationEndsEverything(Child& launcher) {
    const pid_t group = launcher.scriptGroup();
    ASSERT_GT(group, 0);
    const std::vector<pid_t> before = processesInGroup(group);
    EXPECT_GE(before.size(), hasVantrel() ? 3u : 2u) << "script, brevix and vantrel";
    launcher.signal(SIGTERM);
    const std::optional<int> status = launcher.waitForExit();
    ASSERT_TRUE(status.has_value()) << "the launcher did not end";
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 143) << launcher.standardError();
    const auto deadline = Clock::now() + kPatience;
    while (!processesInGroup(group).empty() && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (pid_t pid : processesInGroup(group)) ADD_FAILURE() << "still running: " << pid << " " << commandName(pid);
  }

  TempFolder folder_;
  fs::path contents_;
  std::map<std::string, std::string> env_;
};

TEST_F(BundleEndToEndTest, WithoutAServiceTheBundledModelsServeAndTerminationEndsAll) {
  auto launcher = startLauncher();
  ASSERT_NO_FATAL_FAILURE(awaitListening(*launcher));
  ASSERT_NO_FATAL_FAILURE(expectModelReady(*launcher, "v25_mptask_coreml"));
  // No camera on this machine: brevix says so and keeps serving.
  EXPECT_TRUE(launcher->waitForOutput(
      [](const std::string& err) { return err.find("\"camera_unavailable\"") != std::string::npos; },
      /*error=*/true));

  if (hasVantrel()) {
    LineClient relay;
    ASSERT_TRUE(relay.connect(kRelayPort, Clock::now() + kPatience)) << launcher->standardError();
    const auto ack = relay.nextOfType("hello_ack", Clock::now() + kPatience);
    ASSERT_TRUE(ack.has_value());
    EXPECT_EQ(ack->value("status", ""), "ready");
  } else {
    LineClient engine;
    ASSERT_TRUE(engine.connect(kEnginePort, Clock::now() + kPatience));
    const auto ack = engine.nextOfType("hello_ack", Clock::now() + kPatience);
    ASSERT_TRUE(ack.has_value());
    EXPECT_EQ(ack->value("model_id", ""), "v25_mptask_coreml");
  }
  expectTerminationEndsEverything(*launcher);
  // Nothing was written outside the private home folder: the model store
  // was never asked for.
  EXPECT_FALSE(fs::exists(folder_.path() / "home/data/Orvant/models"));
}

TEST_F(BundleEndToEndTest, ATestCameraShowingTheUsersFaceGivesCalibratedGazeWithARisingSeq) {
  env_["KELVO_TEST_CAMERA_SOURCE"] = writePortraitFrame(folder_.path()).string();
  env_["KELVO_TEST_CAMERA_FPS"] = "30";
  auto launcher = startLauncher();
  ASSERT_NO_FATAL_FAILURE(awaitListening(*launcher));

  // The relay when vantrel is in the bundle; the engine itself otherwise.
  LineClient client;
  ASSERT_TRUE(client.connect(hasVantrel() ? kRelayPort : kEnginePort, Clock::now() + kPatience));
  ASSERT_TRUE(client.nextOfType("hello_ack", Clock::now() + kPatience).has_value());
  client.send({{"type", "command"}, {"name", "start_streaming"}});
  uint64_t lastSeq = 0;
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    const auto gaze = client.nextOfType("gaze", Clock::now() + kPatience);
    ASSERT_TRUE(gaze.has_value()) << launcher->standardError();
    const uint64_t seq = gaze->value("seq", uint64_t{0});
    EXPECT_GT(seq, lastSeq);
    lastSeq = seq;
    EXPECT_EQ(gaze->value("status", ""), "tracking");
    for (const char* key : {"x", "y"}) {
      const double v = gaze->value(key, -1.0);
      EXPECT_GE(v, 0.0) << key;
      EXPECT_LE(v, 1.0) << key;
    }
  }

  // The frames reach brevix on its named capture thread.
  const auto group = processesInGroup(launcher->scriptGroup());
  const auto brevix = std::find_if(group.begin(), group.end(), [](pid_t pid) { return commandName(pid) == "brevix"; });
  ASSERT_NE(brevix, group.end());
  const auto names = threadNames(*brevix);
  EXPECT_NE(std::find(names.begin(), names.end(), "kelvo.gaze.came"), names.end());
  expectTerminationEndsEverything(*launcher);
}

constexpr const char* kEmail = "user@example.com";
constexpr const char* kToken = "tok-e2e-5c1d";

// The bundle with the test model service configured: doskin runs first.
class BundleWithServiceTest : public BundleEndToEndTest {
 protected:
  void SetUp() override {
    BundleEndToEndTest::SetUp();
    service_ = std::make_unique<test_service::ModelServiceProcess>(
        test_service::ModelServiceOptions(folder_.path() / "service"));
    script_ = {{"accounts", {{kEmail, {{"token", kToken}, {"masked_email", "u***@example.com"}}}}}};
    service_->setScript(script_);
    env_["KELVO_MODEL_SERVICE_URL"] = service_->baseURL();
    // Headless doskin takes the invited address from the account variable.
    env_["KELVO_ACCOUNT_EMAIL"] = kEmail;
  }

  // A coreml release built from the bundle's own models and fixture.
  void serveRelease(const std::string& releaseId, const std::string& modelId) {
    const fs::path resources = contents_ / "Resources";
    const fs::path folder = service_->releasesDirectory() / releaseId;
    fs::create_directories(folder / "fixtures");
    for (const char* model : {"v25_mptask_encoder.mlmodelc", "v25_mptask_gru_head.mlmodelc"}) {
      delivery_testing::writeZipOfFolder(folder / (std::string(model) + ".zip"), resources / "models/coreml" / model,
                                         model);
    }
    for (const fs::directory_entry& entry : fs::directory_iterator(resources / "fixtures/selftest_synthetic")) {
      fs::copy_file(entry.path(), folder / "fixtures" / entry.path().filename());
    }
    std::ofstream(folder / "runtime_manifest.yaml") << "release: " << releaseId << "\n";
    script_["current"] = {{"release_id", releaseId}, {"model_id", modelId}, {"engine", "coreml"}};
    service_->setScript(script_);
  }

  // The command line of the running program `name` of the launcher's group.
  std::vector<std::string> commandLine(Child& launcher, const std::string& name) {
    for (pid_t pid : processesInGroup(launcher.scriptGroup())) {
      if (commandName(pid) != name) continue;
      std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
      std::vector<std::string> words;
      std::string word;
      while (std::getline(in, word, '\0')) words.push_back(word);
      return words;
    }
    return {};
  }

  std::unique_ptr<test_service::ModelServiceProcess> service_;
  nlohmann::json script_;
};

std::string valueAfter(const std::vector<std::string>& words, const std::string& option) {
  const auto it = std::find(words.begin(), words.end(), option);
  return it != words.end() && it + 1 != words.end() ? *(it + 1) : "";
}

TEST_F(BundleWithServiceTest, DoskinInstallsTheReleaseAndTheProgramsRunIt) {
  serveRelease("r1", "m1");
  auto launcher = startLauncher();
  ASSERT_NO_FATAL_FAILURE(awaitListening(*launcher));

  // doskin's result line went to the script, not to the user's terminal.
  EXPECT_EQ(launcher->standardOutput().find("\"bootstrap\""), std::string::npos) << launcher->standardOutput();
  EXPECT_EQ(launcher->standardError().find("\"type\":\"bootstrap\""), std::string::npos) << launcher->standardError();
  ASSERT_NO_FATAL_FAILURE(expectModelReady(*launcher, "m1"));

  const fs::path release = folder_.path() / "home/data/Orvant/models" / kEmail / "r1";
  ASSERT_TRUE(fs::is_regular_file(release / "release.json"));
  const auto brevix = commandLine(*launcher, "brevix");
  EXPECT_EQ(valueAfter(brevix, "--encoder"), (release / "v25_mptask_encoder.mlmodelc").string());
  EXPECT_EQ(valueAfter(brevix, "--head"), (release / "v25_mptask_gru_head.mlmodelc").string());
  EXPECT_EQ(valueAfter(brevix, "--fixture-dir"), (release / "fixtures").string());
  EXPECT_EQ(valueAfter(brevix, "--model-id"), "m1");

  if (hasVantrel()) {
    const auto vantrel = commandLine(*launcher, "vantrel");
    EXPECT_EQ(valueAfter(vantrel, "--release-id"), "r1");
    EXPECT_EQ(valueAfter(vantrel, "--model-id"), "m1");
    EXPECT_EQ(valueAfter(vantrel, "--engine"), "coreml");
    EXPECT_EQ(valueAfter(vantrel, "--accuracy-service-url"), service_->baseURL());
    EXPECT_NE(std::find(vantrel.begin(), vantrel.end(), "--accuracy-allow-insecure-service-url"), vantrel.end());
    EXPECT_EQ(valueAfter(vantrel, "--accuracy-uploader"), (contents_ / "MacOS/doskin").string());
    EXPECT_EQ(valueAfter(vantrel, "--accuracy-outbox"),
              (folder_.path() / "home/data/Orvant/accuracy_outbox").string());
    EXPECT_EQ(valueAfter(vantrel, "--calibration"),
              (folder_.path() / "home/data/Orvant/calibrations/calibration_m1_r1.json").string());
    // vantrel reached the engine, whose hello acknowledgement named the
    // release's model.
    LineClient relay;
    ASSERT_TRUE(relay.connect(kRelayPort, Clock::now() + kPatience)) << launcher->standardError();
    ASSERT_TRUE(relay.nextOfType("hello_ack", Clock::now() + kPatience).has_value());
    EXPECT_TRUE(launcher->waitForOutput(
        [](const std::string& err) { return err.find("[gaze] device model_id = m1\n") != std::string::npos; },
        /*error=*/true))
        << launcher->standardError();
  }
  EXPECT_EQ(launcher->standardError().find(kToken), std::string::npos) << "the token never reaches a log";
  expectTerminationEndsEverything(*launcher);
}

TEST_F(BundleWithServiceTest, WithoutAUsableReleaseTheBundledModelsRunAndTheMessageSaysWhy) {
  // Nothing listens at the first address any more; the second is refused by
  // doskin before it sends anything.
  const std::string downAddress = service_->baseURL();
  service_.reset();
  struct Case {
    const char* name;
    std::string address;
    std::string wantMessage;
  };
  const Case kCases[] = {
      {"service_down_on_first_start", downAddress,
       "Orvant: no model release is usable: 已取消 after: 无法连接模型服务"},
      {"plain_http_to_another_host", "http://192.0.2.1:8080",
       "Orvant: doskin gave no result after: 模型服务地址必须是 https://"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    env_["KELVO_MODEL_SERVICE_URL"] = c.address;
    auto launcher = startLauncher();
    ASSERT_NO_FATAL_FAILURE(awaitListening(*launcher));
    ASSERT_NO_FATAL_FAILURE(expectModelReady(*launcher, "v25_mptask_coreml"));
    const std::string err = launcher->standardError();
    const size_t message = err.find(c.wantMessage);
    EXPECT_NE(message, std::string::npos) << err;
    EXPECT_NE(err.find("; starting with the bundled models.\n", message), std::string::npos) << err;
    const auto brevix = commandLine(*launcher, "brevix");
    EXPECT_EQ(std::find(brevix.begin(), brevix.end(), "--encoder"), brevix.end());
    if (hasVantrel()) {
      const auto vantrel = commandLine(*launcher, "vantrel");
      EXPECT_EQ(std::find(vantrel.begin(), vantrel.end(), "--release-id"), vantrel.end());
    }
    expectTerminationEndsEverything(*launcher);
  }
}

}  // namespace
}  // namespace orvant::end_to_end
