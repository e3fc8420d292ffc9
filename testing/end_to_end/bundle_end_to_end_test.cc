// The bundle as a user starts it: the real launcher of a copied bundle runs
// the real launcher script, which starts brevix and vantrel (and doskin when a
// model service is configured) with a fresh home folder and no display.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <gtest/gtest.h>

#include "base/bounded_json.h"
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

  // Waits until brevix's "listening" line has come through the launcher,
  // and checks that it listens on the engine's fixed port. brevix or vantrel
  // saying that it could not take its fixed port fails the test at once:
  // another program holds it, and a client would talk to that one.
  static void awaitListening(Child& launcher) {
    ASSERT_TRUE(launcher.waitForOutput([&](const std::string& out) {
      return out.find("\"listening\"") != std::string::npos || !fixedPortRefusal(launcher.standardError()).empty();
    })) << launcher.standardOutput() << launcher.standardError();
    ASSERT_NO_FATAL_FAILURE(expectNoFixedPortRefusal(launcher));
    const auto listening = launcher.statusLine("listening");
    ASSERT_TRUE(listening.has_value()) << launcher.standardOutput();
    ASSERT_EQ(listening->value("port", 0), kEnginePort) << listening->dump();
  }

  // Waits until vantrel says that its relay listens on the relay's fixed
  // port: only then is a client there sure to talk to this test's vantrel.
  static void awaitRelay(Child& launcher) {
    const std::string listening = "[gaze] relay listening on 127.0.0.1:" + std::to_string(kRelayPort) + " ";
    ASSERT_TRUE(launcher.waitForOutput(
        [&](const std::string& err) {
          return err.find(listening) != std::string::npos || !fixedPortRefusal(err).empty();
        },
        /*error=*/true))
        << launcher.standardError();
    ASSERT_NO_FATAL_FAILURE(expectNoFixedPortRefusal(launcher));
  }

  // The line in which brevix or vantrel said that it could not take its
  // fixed port, "" when neither did.
  static std::string fixedPortRefusal(const std::string& err) {
    const std::string relayRefused = "[gaze] relay listener could not start on " + std::to_string(kRelayPort) + ": ";
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind(relayRefused, 0) == 0) return line;
      const std::optional<nlohmann::json> status = readBoundedJson(line);
      if (!status || !status->is_object() || status->value("state", nlohmann::json()) != "startup_error") continue;
      const auto detail = status->find("detail");
      if (detail != status->end() && detail->is_string() && detail->get<std::string>().rfind("bind failed: ", 0) == 0) {
        return line;
      }
    }
    return "";
  }

  static void expectNoFixedPortRefusal(const Child& launcher) {
    const std::string err = launcher.standardError();
    const std::string refusal = fixedPortRefusal(err);
    ASSERT_EQ(refusal, "") << "a fixed port of this test's programs is held by another program:\n" << err;
  }

  // brevix reported the model `modelId` ready.
  static void expectModelReady(const Child& launcher, const std::string& modelId) {
    const auto ready = launcher.statusLine("model_ready");
    ASSERT_TRUE(ready.has_value());
    EXPECT_EQ(ready->value("model_id", ""), modelId);
  }

  std::unique_ptr<Child> startLauncher(const std::optional<fs::path>& workingFolder = std::nullopt) {
    return std::make_unique<Child>(contents_ / "MacOS/Orvant", std::vector<std::string>{}, env_, folder_.path(),
                                   workingFolder);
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
    expectGroupGone(group);
  }

  // No process of the script's group remains once those that were ending
  // when the launcher returned have gone.
  static void expectGroupGone(pid_t group) {
    const auto deadline = Clock::now() + kPatience;
    while (!processesInGroup(group).empty() && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (pid_t pid : processesInGroup(group)) ADD_FAILURE() << "still running: " << pid << " " << commandName(pid);
  }

  // Nothing of a finished start remains: no process that runs with this
  // home, no temporary doskin log, and nothing in the home folder outside
  // the folders it was given (ONNX Runtime's session file among them).
  void expectNothingLeft() {
    const fs::path home = folder_.path() / "home";
    const auto deadline = Clock::now() + kPatience;
    while (!processesWithHome(home).empty() && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (pid_t pid : processesWithHome(home)) ADD_FAILURE() << "left running: " << pid << " " << commandName(pid);
    // The token file's claim lock stays beside it, as the store's lock does.
    const std::vector<std::string> allowed = {"data", "config", "cache", "runtime", "token.json", "token.json.lock"};
    for (const fs::directory_entry& entry : fs::directory_iterator(home)) {
      const std::string name = entry.path().filename().string();
      EXPECT_NE(std::find(allowed.begin(), allowed.end(), name), allowed.end()) << "left in the home folder: " << name;
    }
  }

  // Puts `script` in place of the copied bundle's brevix, which it may
  // start as "$0.real".
  void wrapBrevix(const std::string& script) {
    const fs::path brevix = contents_ / "Resources/brevix";
    fs::rename(brevix, contents_ / "Resources/brevix.real");
    std::ofstream(brevix) << "#!/bin/zsh\n" << script << "\n";
    fs::permissions(brevix, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  }

  // How often `text` occurs in `haystack`.
  static size_t occurrences(const std::string& haystack, const std::string& text) {
    size_t count = 0;
    for (size_t at = haystack.find(text); at != std::string::npos; at = haystack.find(text, at + 1)) ++count;
    return count;
  }

  TempFolder folder_;
  fs::path contents_;
  std::map<std::string, std::string> env_;
};

// Ctrl-C (SIGINT at the launcher) stops everything: one line says so, the
// status is 128 + 2, and no program reports its own death.
TEST_F(BundleEndToEndTest, SigintStopsEverythingWithOneLineAndStatus130) {
  auto launcher = startLauncher();
  ASSERT_NO_FATAL_FAILURE(awaitListening(*launcher));
  const pid_t group = launcher->scriptGroup();
  ASSERT_GT(group, 0);
  launcher->signal(SIGINT);
  const std::optional<int> status = launcher->waitForExit();
  ASSERT_TRUE(status.has_value()) << "the launcher did not end";
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 130) << launcher->standardError();
  const std::string err = launcher->standardError();
  EXPECT_EQ(occurrences(err, "Orvant: "), 1u) << err;
  EXPECT_EQ(occurrences(err, "Orvant: stopping on SIGINT\n"), 1u) << err;
  expectGroupGone(group);
  expectNothingLeft();
}

// A program that ignores SIGTERM does not keep the launcher waiting: it gets
// SIGKILL after the grace period, and the launcher ends with the signal's
// status.
TEST_F(BundleEndToEndTest, AProgramIgnoringSigtermIsKilledAfterTheGracePeriod) {
  // The real brevix, started with SIGTERM ignored.
  wrapBrevix("trap '' TERM\nexec \"$0.real\" \"$@\"");
  auto launcher = startLauncher();
  ASSERT_NO_FATAL_FAILURE(awaitListening(*launcher));
  const pid_t group = launcher->scriptGroup();
  ASSERT_GT(group, 0);
  launcher->signal(SIGTERM);
  const std::optional<int> status = launcher->waitForExit();
  ASSERT_TRUE(status.has_value()) << "the launcher did not end";
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 143) << launcher->standardError();
  const std::string err = launcher->standardError();
  EXPECT_NE(err.find("Orvant: stopping on SIGTERM\n"), std::string::npos) << err;
  EXPECT_NE(err.find("Orvant: brevix did not stop within 5 s; killing it.\n"), std::string::npos) << err;
  expectGroupGone(group);
  expectNothingLeft();
}

TEST_F(BundleEndToEndTest, WithoutAServiceTheBundledModelsServeAndTerminationEndsAll) {
  auto launcher = startLauncher();
  ASSERT_NO_FATAL_FAILURE(awaitListening(*launcher));
  ASSERT_NO_FATAL_FAILURE(expectModelReady(*launcher, "v25_mptask_coreml"));
  // No camera on this machine: brevix says so and keeps serving.
  EXPECT_TRUE(launcher->waitForOutput(
      [](const std::string& err) { return err.find("\"camera_unavailable\"") != std::string::npos; },
      /*error=*/true));

  if (hasVantrel()) {
    ASSERT_NO_FATAL_FAILURE(awaitRelay(*launcher));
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
  expectNothingLeft();
}

TEST_F(BundleEndToEndTest, ATestCameraShowingTheUsersFaceGivesCalibratedGazeWithARisingSeq) {
  env_["KELVO_TEST_CAMERA_SOURCE"] = writePortraitFrame(folder_.path()).string();
  env_["KELVO_TEST_CAMERA_FPS"] = "30";
  auto launcher = startLauncher();
  ASSERT_NO_FATAL_FAILURE(awaitListening(*launcher));

  // The relay when vantrel is in the bundle; the engine itself otherwise.
  if (hasVantrel()) {
    ASSERT_NO_FATAL_FAILURE(awaitRelay(*launcher));
  }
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
    ASSERT_NO_FATAL_FAILURE(awaitRelay(*launcher));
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

// The address of the service the token belongs to is remembered when doskin
// reports ready: a later start without the variable asks that service, and
// with no address at all the installed release runs without asking anyone.
TEST_F(BundleWithServiceTest, LaterStartsWithoutTheVariableUseTheRememberedServiceOrTheInstalledRelease) {
  serveRelease("r1", "m1");
  const fs::path settings = folder_.path() / "home/config/Orvant/launcher.conf";
  const fs::path release = folder_.path() / "home/data/Orvant/models" / kEmail / "r1";
  {
    auto launcher = startLauncher();
    ASSERT_NO_FATAL_FAILURE(awaitListening(*launcher));
    ASSERT_NO_FATAL_FAILURE(expectModelReady(*launcher, "m1"));
    expectTerminationEndsEverything(*launcher);
  }
  std::ifstream remembered(settings);
  std::string line;
  ASSERT_TRUE(std::getline(remembered, line)) << "nothing remembered";
  EXPECT_EQ(line, "model_service_url=" + service_->baseURL());

  env_.erase("KELVO_MODEL_SERVICE_URL");
  env_.erase("KELVO_ACCOUNT_EMAIL");
  struct Case {
    const char* name;
    bool keepSettings;
    bool wantDoskin;
  };
  const Case kCases[] = {
      {"remembered_service", true, true},
      {"no_address_at_all", false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    if (!c.keepSettings) {
      // Nothing names the service: neither the launcher's settings nor
      // doskin's record of where the token came from.
      fs::remove(settings);
      fs::remove(folder_.path() / "home/data/Orvant/model_access_token_record.json");
    }
    const size_t requestsBefore = service_->requests().size();
    auto launcher = startLauncher();
    ASSERT_NO_FATAL_FAILURE(awaitListening(*launcher));
    ASSERT_NO_FATAL_FAILURE(expectModelReady(*launcher, "m1"));
    const std::string err = launcher->standardError();
    EXPECT_EQ(err.find("[bootstrap] service=" + service_->baseURL() + " ") != std::string::npos, c.wantDoskin)
        << err;
    EXPECT_EQ(err.find("无法连接模型服务"), std::string::npos) << err;
    EXPECT_EQ(service_->requests().size() > requestsBefore, c.wantDoskin);
    const auto brevix = commandLine(*launcher, "brevix");
    EXPECT_EQ(valueAfter(brevix, "--encoder"), (release / "v25_mptask_encoder.mlmodelc").string());
    if (hasVantrel()) {
      const auto vantrel = commandLine(*launcher, "vantrel");
      EXPECT_EQ(valueAfter(vantrel, "--release-id"), "r1");
      EXPECT_EQ(valueAfter(vantrel, "--calibration"),
                (folder_.path() / "home/data/Orvant/calibrations/calibration_m1_r1.json").string());
      EXPECT_EQ(valueAfter(vantrel, "--accuracy-service-url"), c.wantDoskin ? service_->baseURL() : "");
    }
    expectTerminationEndsEverything(*launcher);
    expectNothingLeft();
  }
}

// A relative KELVO_GAZE_SUPPORT_DIR is taken from the folder Orvant was
// started in, once: doskin keeps the store there and every program is handed
// absolute paths, so vantrel saves the release's calibration where the next
// start looks for it.
TEST_F(BundleWithServiceTest, ARelativeSupportFolderIsTheSameAbsoluteFolderForEveryProgram) {
  serveRelease("r1", "m1");
  const fs::path work = folder_.path() / "home/data/work";
  fs::create_directories(work);
  env_["KELVO_GAZE_SUPPORT_DIR"] = "orvdata";
  auto launcher = startLauncher(work);
  ASSERT_NO_FATAL_FAILURE(awaitListening(*launcher));
  ASSERT_NO_FATAL_FAILURE(expectModelReady(*launcher, "m1"));
  const fs::path calibration = work / "orvdata/calibrations/calibration_m1_r1.json";
  EXPECT_EQ(valueAfter(commandLine(*launcher, "brevix"), "--encoder"),
            (work / "orvdata/models" / kEmail / "r1/v25_mptask_encoder.mlmodelc").string());
  if (hasVantrel()) {
    EXPECT_EQ(valueAfter(commandLine(*launcher, "vantrel"), "--calibration"), calibration.string());
    EXPECT_EQ(valueAfter(commandLine(*launcher, "vantrel"), "--accuracy-outbox"), (work / "orvdata/accuracy_outbox").string());
    EXPECT_TRUE(launcher->waitForOutput(
        [&](const std::string& err) {
          return err.find("vantrel: connecting to 127.0.0.1:5077, calibration=" + calibration.string() + ",") !=
                 std::string::npos;
        },
        /*error=*/true))
        << launcher->standardError();
  }
  expectTerminationEndsEverything(*launcher);
  expectNothingLeft();
}

// brevix that cannot load the release's models ends with its start-up
// status before reporting them ready: the script stops what it started, says
// why and starts again on the bundled models, once.
TEST_F(BundleWithServiceTest, ReleaseModelsThatFailToLoadFallBackToTheBundledOnesOnce) {
  serveRelease("r1", "m1");
  struct Case {
    const char* name;
    std::string wrapper;
    bool wantRunning;
  };
  // The real brevix, told to load an encoder that is not a model. Only the
  // release's models are broken in the first case, every model in the second.
  // doskin's self-test of the release still runs the real brevix unchanged.
  const std::string broken = "[[ $* == *--selftest* ]] && exec \"$0.real\" \"$@\"\n"
                             "mkdir -p \"$0.broken.mlmodelc\" && print garbage > \"$0.broken.mlmodelc/model.onnx\"\n";
  const Case kCases[] = {
      {"release_models_broken",
       broken + "args=(\"$@\")\n"
                "(( i = ${args[(i)--encoder]} )) && (( i < $#args )) && [[ $args[i+1] != */Resources/* ]] &&\n"
                "  args[i+1]=$0.broken.mlmodelc\n"
                "exec \"$0.real\" \"${args[@]}\"",
       true},
      {"every_model_broken",
       broken + "exec \"$0.real\" \"$@\" --encoder \"$0.broken.mlmodelc\"",
       false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    contents_ = copyBundle(folder_.path() / c.name);
    wrapBrevix(c.wrapper);
    auto launcher = startLauncher();
    const std::string said = "Orvant: brevix could not load the models of release r1; starting again with the bundled "
                             "models.\n";
    if (c.wantRunning) {
      ASSERT_NO_FATAL_FAILURE(awaitListening(*launcher));
      ASSERT_NO_FATAL_FAILURE(expectModelReady(*launcher, "v25_mptask_coreml"));
      const auto brevix = commandLine(*launcher, "brevix.real");
      EXPECT_EQ(std::find(brevix.begin(), brevix.end(), "--encoder"), brevix.end());
      if (hasVantrel()) {
        const auto vantrel = commandLine(*launcher, "vantrel");
        EXPECT_EQ(std::find(vantrel.begin(), vantrel.end(), "--release-id"), vantrel.end());
      }
      EXPECT_EQ(occurrences(launcher->standardError(), said), 1u) << launcher->standardError();
      expectTerminationEndsEverything(*launcher);
    } else {
      const std::optional<int> status = launcher->waitForExit();
      ASSERT_TRUE(status.has_value()) << "the launcher did not end";
      ASSERT_TRUE(WIFEXITED(*status));
      EXPECT_EQ(WEXITSTATUS(*status), 2);
      const std::string err = launcher->standardError();
      EXPECT_EQ(occurrences(err, said), 1u) << err;
      EXPECT_NE(err.find("Orvant: brevix ended with status 2; stopping the others.\n"), std::string::npos) << err;
    }
    expectNothingLeft();
  }
}

// Headless doskin with no address to give: the message says what is needed.
TEST_F(BundleWithServiceTest, HeadlessWithoutAnAddressSaysWhichVariableGivesIt) {
  serveRelease("r1", "m1");
  env_.erase("KELVO_ACCOUNT_EMAIL");
  auto launcher = startLauncher();
  ASSERT_NO_FATAL_FAILURE(awaitListening(*launcher));
  ASSERT_NO_FATAL_FAILURE(expectModelReady(*launcher, "v25_mptask_coreml"));
  const std::string err = launcher->standardError();
  EXPECT_NE(err.find("Orvant: no model release is usable: 已取消: the invited e-mail address is needed and there is "
                     "no window to ask for it; set KELVO_ACCOUNT_EMAIL; starting with the bundled models.\n"),
            std::string::npos)
      << err;
  expectTerminationEndsEverything(*launcher);
  expectNothingLeft();
}

// On a real display doskin shows its window and asks for the address. The
// user closing it stops Orvant there: nothing else starts, status 0. Ctrl-C
// meanwhile stops it with 130. Either way doskin's temporary log is gone.
TEST_F(BundleWithServiceTest, QuittingDoskinsWindowStartsNothingElse) {
  serveRelease("r1", "m1");
  std::unique_ptr<VirtualDisplay> display;
  try {
    display = std::make_unique<VirtualDisplay>();
  } catch (const std::exception& error) {
    GTEST_SKIP() << "no X server for the window: " << error.what();
  }
  env_.erase("QT_QPA_PLATFORM");
  env_.erase("KELVO_ACCOUNT_EMAIL");
  env_["DISPLAY"] = display->name();
  // libxkbcommon-x11, which Qt's X11 plugin calls, copies atom names with
  // strndup from buffers that end without a terminator; the sanitizer's
  // strict string checks count that as a read past the buffer.
  if (env_.count("ASAN_OPTIONS") != 0) env_["ASAN_OPTIONS"] += ":strict_string_checks=0";
  struct Case {
    const char* name;
    bool closeWindow;  // else Ctrl-C at the launcher
    int wantStatus;
    std::string wantLine;
  };
  const Case kCases[] = {
      {"window_closed", true, 0, "Orvant: doskin's window was quit; stopping.\n"},
      {"ctrl_c_while_the_window_asks", false, 130, "Orvant: stopping on SIGINT\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto launcher = startLauncher();
    if (c.closeWindow) {
      ASSERT_TRUE(display->closeWindowTitled("Orvant", Clock::now() + kPatience)) << launcher->standardError();
    } else {
      ASSERT_TRUE(display->waitForWindowTitled("Orvant", Clock::now() + kPatience)) << launcher->standardError();
      launcher->signal(SIGINT);
    }
    const std::optional<int> status = launcher->waitForExit();
    ASSERT_TRUE(status.has_value()) << "the launcher did not end: " << launcher->standardError();
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), c.wantStatus) << launcher->standardError();
    const std::string err = launcher->standardError();
    EXPECT_NE(err.find(c.wantLine), std::string::npos) << err;
    EXPECT_EQ(occurrences(err, "Orvant: "), 1u) << err;
    EXPECT_EQ(launcher->standardOutput(), "") << "neither brevix nor vantrel started";
    expectNothingLeft();
  }
}

}  // namespace
// Quitting doskin's window while its one-time claim is answered does not
// lose the token: the process ends once the token is kept, and the next run
// claims nothing.
TEST_F(BundleWithServiceTest, QuittingDoskinsWindowDuringTheClaimKeepsTheToken) {
  std::unique_ptr<VirtualDisplay> display;
  try {
    display = std::make_unique<VirtualDisplay>();
  } catch (const std::exception& error) {
    GTEST_SKIP() << "no X server for the window: " << error.what();
  }
  std::map<std::string, std::string> env = env_;
  env.erase("QT_QPA_PLATFORM");
  env["DISPLAY"] = display->name();
  if (env.count("ASAN_OPTIONS") != 0) env["ASAN_OPTIONS"] += ":strict_string_checks=0";
  script_["faults"] = nlohmann::json::array(
      {{{"path", "/v1/model-access/claim"}, {"kind", "delay"}, {"until", "go"}}});
  service_->setScript(script_);
  const std::vector<std::string> arguments = {"--json", "--server", service_->baseURL(),
                                              "--allow-insecure-service-url", "--email", kEmail};
  const auto claims = [&] {
    size_t count = 0;
    for (const nlohmann::json& request : service_->requests()) count += request["path"] == "/v1/model-access/claim";
    return count;
  };
  Child window(contents_ / "MacOS/doskin", arguments, env, folder_.path());
  ASSERT_TRUE(test_support::waitUntil([&] { return claims() == 1; })) << window.standardError();
  ASSERT_TRUE(display->closeWindowTitled("Orvant", Clock::now() + kPatience)) << window.standardError();
  // The window is gone, and doskin says at once what it waits for and how
  // long at most; the claim is answered after that.
  EXPECT_TRUE(window.waitForOutput(
      [](const std::string& err) {
        return err.find("[bootstrap] stopping once the model service answers the claim, so that the account token "
                        "it hands out is kept (waiting at most 20 s)\n") != std::string::npos;
      },
      /*error=*/true))
      << window.standardError();
  test_support::writeFile(service_->stateDirectory() / "go", "");
  const std::optional<int> status = window.waitForExit();
  ASSERT_TRUE(status.has_value()) << window.standardError();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << window.standardError();

  script_.erase("faults");
  service_->setScript(script_);
  Child headless(contents_ / "MacOS/doskin", {"--json", "--headless", "--server", service_->baseURL(),
                                              "--allow-insecure-service-url", "--email", kEmail},
                 env_, folder_.path());
  ASSERT_TRUE(headless.waitForExit().has_value());
  EXPECT_EQ(claims(), 1u) << headless.standardError();
  EXPECT_EQ(headless.standardError().find("领取模型凭证"), std::string::npos) << headless.standardError();
  EXPECT_EQ(window.standardError().find(kToken), std::string::npos) << "the token never reaches a log";
}

}  // namespace orvant::end_to_end
