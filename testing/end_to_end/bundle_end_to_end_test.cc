// The bundle as a user starts it: the real launcher of a copied bundle runs
// the real launcher script, which starts brevix and vantrel (and doskin when a
// model service is configured) with a fresh home folder and no display.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <gtest/gtest.h>

#include "testing/end_to_end/end_to_end_support.h"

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
  ASSERT_TRUE(launcher->waitForOutput([](const std::string& out) { return out.find("\"listening\"") != std::string::npos; }))
      << launcher->standardOutput() << launcher->standardError();
  const auto ready = launcher->statusLine("model_ready");
  ASSERT_TRUE(ready.has_value());
  EXPECT_EQ(ready->value("model_id", ""), "v25_mptask_coreml");
  // No camera on this machine: brevix says so and keeps serving.
  EXPECT_TRUE(launcher->waitForOutput(
      [](const std::string& err) { return err.find("\"camera_unavailable\"") != std::string::npos; },
      /*error=*/true));

  if (hasVantrel()) {
    LineClient relay;
    ASSERT_TRUE(relay.connect(kRelayPort, Clock::now() + kPatience));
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
  ASSERT_TRUE(launcher->waitForOutput([](const std::string& out) { return out.find("\"listening\"") != std::string::npos; }))
      << launcher->standardOutput() << launcher->standardError();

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

}  // namespace
}  // namespace orvant::end_to_end
