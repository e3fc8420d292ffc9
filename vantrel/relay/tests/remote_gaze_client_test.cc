#include "vantrel/relay/remote_gaze_client.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vantrel/relay/tests/test_support.h"

namespace orvant {
namespace {

using namespace std::chrono_literals;
using namespace test_support;
using nlohmann::json;

// How long a test waits for what the client does after one of its delays:
// the delay itself and ample time for a busy machine.
constexpr std::chrono::milliseconds kPatience = 60s;

const json kHello = {{"type", "hello"}, {"client", "vantrel-app"}, {"version", "0.1"}};
const json kStart = {{"type", "command"}, {"name", "start_streaming"}};
const json kStop = {{"type", "command"}, {"name", "stop_streaming"}};

std::string gazeLine(double x, double y) { return json{{"type", "gaze"}, {"x", x}, {"y", y}}.dump() + "\n"; }

double seconds(std::chrono::milliseconds duration) { return std::chrono::duration<double>(duration).count(); }

// A client connected to a fake engine, with a clock the test sets.
class RemoteGazeClientTest : public ::testing::Test {
 protected:
  void SetUp() override { ensureApplication(); }

  void makeClient(bool withTestClock = false) {
    RemoteGazeClient::Clock clock;
    if (withTestClock) clock = [this] { return clockNow_.load(); };
    client_ = std::make_unique<RemoteGazeClient>("127.0.0.1", engine_.port(), clock);
  }

  // Starts the client and waits until the engine holds the connection and
  // the client has greeted it.
  void connect() {
    client_->start();
    ASSERT_TRUE(engine_.waitForLines(1));
    ASSERT_TRUE(waitProcessingEvents([&] { return client_->latest().status == "ready"; }));
  }

  // What the engine received, without the pings that may come in between.
  std::vector<json> received() {
    std::vector<json> found;
    for (const json& message : engine_.client()->messages()) {
      if (message["type"] != "ping") found.push_back(message);
    }
    return found;
  }

  bool waitForReceived(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    return waitProcessingEvents(
        [&] {
          engine_.pump();
          return engine_.client() && received().size() >= count;
        },
        timeout);
  }

  bool waitForSeq(std::uint64_t seq) {
    return waitProcessingEvents([&] { return client_->latest().seq >= seq; });
  }

  LogCapture log_;
  FakeEngine engine_;
  std::atomic<double> clockNow_{1000};
  std::unique_ptr<RemoteGazeClient> client_;
};

TEST_F(RemoteGazeClientTest, GreetsAndAsksForTheStreamOnlyWhenDesired) {
  struct Case {
    const char* name;
    bool desired;
    std::vector<json> want;
    const char* wantLog;
  };
  const Case kCases[] = {
      {"desired_before_connecting", true, {kHello, kStart}, "connected ✓ — sending hello + start_streaming"},
      {"standby", false, {kHello}, "connected ✓ — sending hello (standby)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeEngine engine;
    LogCapture log;
    RemoteGazeClient client("127.0.0.1", engine.port());
    // Demand set while disconnected sends nothing until the connection is ready.
    client.setStreamingDesired(c.desired);
    EXPECT_EQ(client.latest().status, "disconnected");
    client.start();
    ASSERT_TRUE(engine.waitForLines(c.want.size()));
    ASSERT_TRUE(waitProcessingEvents([&] { return client.latest().status == "ready"; }));
    EXPECT_EQ(engine.client()->messages(), c.want);
    EXPECT_TRUE(log.contains("connecting to 127.0.0.1:" + std::to_string(engine.port()) + " ..."));
    EXPECT_TRUE(log.contains(c.wantLog));
  }
}

TEST_F(RemoteGazeClientTest, FollowsTheEngineStatusAndHelloAcknowledgement) {
  makeClient();
  connect();
  client_->setStreamingDesired(true);
  ASSERT_TRUE(waitForReceived(2));
  EXPECT_EQ(received()[1], kStart);
  EXPECT_TRUE(log_.contains("demand active — start_streaming"));

  engine_.send(R"({"type":"hello_ack","status":"ready","model_id":"m1","device":"coreml_cpu"})"
               "\n");
  engine_.send(R"({"type":"status","state":"command_ack","command":"start_streaming"})"
               "\n");
  ASSERT_TRUE(waitProcessingEvents([&] { return client_->latest().status == "command_ack"; }));
  EXPECT_EQ(client_->modelId(), "m1");
  EXPECT_EQ(client_->diagnostics().device, "coreml_cpu");
  EXPECT_TRUE(log_.contains("device model_id = m1"));
  EXPECT_TRUE(log_.contains("inference device = coreml_cpu"));
  EXPECT_FALSE(client_->latest().raw.has_value());

  engine_.send(gazeLine(0.25, 0.5));
  ASSERT_TRUE(waitForSeq(1));
  RemoteGazeClient::Latest latest = client_->latest();
  EXPECT_EQ(latest.status, "tracking");
  EXPECT_EQ(latest.raw, (RemoteGazeClient::RawPoint{0.25, 0.5}));
  EXPECT_LT(latest.ageSec, 10);
  // The client logs after it has stored the sample and let go of its lock.
  EXPECT_TRUE(waitProcessingEvents([&] { return log_.contains("receiving gaze ✓ (first sample x=0.25 y=0.5)"); }));

  // A gaze line's own status, a status without state, and lines that are ignored.
  engine_.send(R"({"type":"gaze","x":0.1,"y":0.2,"status":"warming"})"
               "\n");
  ASSERT_TRUE(waitForSeq(2));
  EXPECT_EQ(client_->latest().status, "warming");
  engine_.send(R"({"type":"status"})"
               "\n");
  ASSERT_TRUE(waitProcessingEvents([&] { return client_->latest().status == "unknown"; }));
  EXPECT_EQ(log_.startingWith("receiving gaze").size(), 1u);
}

TEST_F(RemoteGazeClientTest, IgnoresLinesWithoutAPointAndLinesEndedByCrLf) {
  makeClient();
  connect();
  const std::string kIgnored[] = {
      // CR LF does not end a line: this one runs on into the next and the
      // whole is no JSON.
      R"({"type":"status","state":"camera_wait"})"
      "\r\n",
      R"({"type":"gaze","x":0.5})"
      "\n",
      R"({"type":"gaze","y":0.5})"
      "\n",
      R"({"type":"gaze","x":"0.5","y":0.5})"
      "\n",
      R"({"type":"gaze","x":true,"y":0.5})"
      "\n",
      "[1,2]\n",
      R"({"type":7})"
      "\n",
      "not json\n",
      R"({"type":"pong","t":1})"
      "\n",
  };
  for (const std::string& line : kIgnored) engine_.send(line);
  // The model id marks the point where every line above has been handled.
  engine_.send(R"({"type":"hello_ack","model_id":"marker"})"
               "\n");
  ASSERT_TRUE(waitProcessingEvents([&] { return client_->modelId() == "marker"; }));
  const RemoteGazeClient::Latest latest = client_->latest();
  EXPECT_EQ(latest.status, "ready");
  EXPECT_EQ(latest.seq, 0u);
  EXPECT_FALSE(latest.raw.has_value());
}

TEST_F(RemoteGazeClientTest, EstimatesTheFrameRateFromArrivalTimes) {
  makeClient(/*withTestClock=*/true);
  connect();
  struct Step {
    const char* name;
    double dt;  // since the previous gaze line
    double wantFps;
  };
  const Step kSteps[] = {
      {"first_line_leaves_it", 0, 0},
      {"thirty_hertz", 1.0 / 30, 30},
      {"then_sixty_hertz", 1.0 / 60, 0.2 * 60 + 0.8 * 30},
      {"gap_of_one_second", 1.0, 0},
      {"faster_than_cap", 1.0 / 1000, 240},
      {"zero_interval", 0, 0},
      {"after_zero", 0.5, 2},
  };
  std::uint64_t seq = 0;
  for (const Step& step : kSteps) {
    SCOPED_TRACE(step.name);
    clockNow_.store(clockNow_.load() + step.dt);
    engine_.send(gazeLine(0.5, 0.5));
    ASSERT_TRUE(waitForSeq(++seq));
    EXPECT_NEAR(client_->diagnostics().fps, step.wantFps, 1e-9);
  }

  // The estimate is reported only while the latest line is younger than 1 s.
  clockNow_.store(clockNow_.load() + 0.999);
  EXPECT_NEAR(client_->diagnostics().fps, 2, 1e-9);
  clockNow_.store(clockNow_.load() + 0.001);
  EXPECT_EQ(client_->diagnostics().fps, 0);
  EXPECT_NEAR(client_->latest().ageSec, 1.0, 1e-6);
}

TEST_F(RemoteGazeClientTest, ReleasingTheDemandForgetsTheSampleButKeepsCounting) {
  makeClient(/*withTestClock=*/true);
  client_->setStreamingDesired(true);
  connect();
  engine_.send(gazeLine(0.1, 0.1));
  ASSERT_TRUE(waitForSeq(1));
  clockNow_.store(clockNow_.load() + 1.0 / 30);
  engine_.send(gazeLine(0.2, 0.2));
  ASSERT_TRUE(waitForSeq(2));
  EXPECT_GT(client_->diagnostics().fps, 0);

  client_->setStreamingDesired(false);
  const RemoteGazeClient::Latest released = client_->latest();
  EXPECT_FALSE(released.raw.has_value());
  EXPECT_GT(released.ageSec, 1e9);
  EXPECT_EQ(released.seq, 2u);
  EXPECT_EQ(released.status, "tracking");
  EXPECT_EQ(client_->diagnostics().fps, 0);
  ASSERT_TRUE(waitForReceived(3));
  EXPECT_EQ(received()[2], kStop);
  EXPECT_TRUE(log_.contains("demand released — stop_streaming"));
  // Unchanged wishes send nothing.
  client_->setStreamingDesired(false);

  // The next line counts on, has no previous arrival and is logged again.
  client_->setStreamingDesired(true);
  clockNow_.store(clockNow_.load() + 1.0 / 60);
  engine_.send(gazeLine(0.3, 0.3));
  ASSERT_TRUE(waitForSeq(3));
  EXPECT_EQ(client_->diagnostics().fps, 0);
  EXPECT_EQ(client_->latest().raw, (RemoteGazeClient::RawPoint{0.3, 0.3}));
  EXPECT_TRUE(waitProcessingEvents([&] { return log_.startingWith("receiving gaze ✓").size() == 2u; }));
  ASSERT_TRUE(waitForReceived(4));
  EXPECT_EQ(received(), (std::vector<json>{kHello, kStart, kStop, kStart}));
}

TEST_F(RemoteGazeClientTest, ResumesTheStreamOnceAfterARuntimeError) {
  makeClient();
  client_->setStreamingDesired(true);
  connect();
  ASSERT_TRUE(waitForReceived(2));
  const double before = monotonicSeconds();
  // A second error while a resume is pending schedules nothing more.
  engine_.send(R"({"type":"status","state":"runtime_error","detail":"boom"})"
               "\n" R"({"type":"status","state":"runtime_error"})"
               "\n");
  ASSERT_TRUE(waitProcessingEvents([&] { return client_->latest().status == "runtime_error"; }));
  ASSERT_TRUE(waitProcessingEvents([&] { return log_.startingWith("stream stopped upstream").size() == 1; }));
  EXPECT_TRUE(log_.contains("upstream runtime error: boom"));
  EXPECT_TRUE(log_.contains("stream stopped upstream — retrying start_streaming in 2.5s"));

  // The request comes after the delay, which began after `before`.
  ASSERT_TRUE(waitForReceived(3, kPatience));
  EXPECT_GE(monotonicSeconds() - before, seconds(RemoteGazeClient::kStreamResumeDelay));
  EXPECT_EQ(received()[2], kStart);
  EXPECT_EQ(log_.startingWith("stream stopped upstream").size(), 1u);

  // The resume is over: the next error schedules the next one.
  engine_.send(R"({"type":"status","state":"runtime_error"})"
               "\n");
  ASSERT_TRUE(waitForReceived(4, kPatience));
  EXPECT_EQ(received()[3], kStart);
  EXPECT_EQ(log_.startingWith("stream stopped upstream").size(), 2u);
  EXPECT_EQ(log_.startingWith("upstream runtime error").size(), 1u);
  // Pings may have come in between; no other line did.
  std::vector<json> commands;
  for (const json& message : received()) {
    if (message["type"] != "ping") commands.push_back(message);
  }
  EXPECT_EQ(commands, (std::vector<json>{kHello, kStart, kStart, kStart}));
}

TEST_F(RemoteGazeClientTest, NoResumeWithoutDemand) {
  makeClient();
  connect();
  engine_.send(R"({"type":"status","state":"runtime_error","detail":"x"})"
               "\n");
  ASSERT_TRUE(waitProcessingEvents([&] { return log_.contains("upstream runtime error: x"); }));
  EXPECT_TRUE(log_.startingWith("stream stopped upstream").empty());
}

// Pings follow the greeting every interval, never sooner: the ping timer
// starts when the connection is ready, after `startedAt`, so the engine reads
// ping i no sooner than i intervals after it, however busy the machine.
TEST_F(RemoteGazeClientTest, PingsEveryTwoSeconds) {
  makeClient();
  const double startedAt = monotonicSeconds();
  connect();
  ASSERT_TRUE(engine_.waitForLines(3, kPatience));
  const std::vector<json> messages = engine_.client()->messages();
  const std::vector<double> times = engine_.client()->lineTimes();
  EXPECT_EQ(messages[0], kHello);
  for (std::size_t i = 1; i < messages.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(messages[i]["type"], "ping");
    ASSERT_TRUE(messages[i]["t"].is_number_float());
    EXPECT_NEAR(messages[i]["t"].get<double>(), secondsSince1970Now(), 60);
    EXPECT_GE(times[i] - startedAt, static_cast<double>(i) * seconds(RemoteGazeClient::kPingInterval));
    // Pings that stopped or came far apart; the limit leaves room for a
    // busy machine.
    if (i > 1) {
      EXPECT_LT(times[i] - times[i - 1], 5 * seconds(RemoteGazeClient::kPingInterval));
    }
  }
}

TEST_F(RemoteGazeClientTest, ReconnectsEverySecondWhileTheEngineIsAbsent) {
  const std::uint16_t port = freePort();
  RemoteGazeClient client("127.0.0.1", port);
  client.start();
  const std::string connecting = "connecting to 127.0.0.1:" + std::to_string(port) + " ...";
  ASSERT_TRUE(waitProcessingEvents([&] { return log_.startingWith(connecting).size() >= 3; }, kPatience));
  // Each attempt is logged on the client's thread before it begins, and the
  // next one waits for the delay after it failed: never sooner than the
  // delay after the previous line.
  const auto attempts = log_.startingWith(connecting);
  for (std::size_t i = 1; i < attempts.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(attempts[i].at - attempts[i - 1].at, seconds(RemoteGazeClient::kReconnectDelay));
    // A refused connection fails at once; the limit leaves room for a busy
    // machine.
    EXPECT_LT(attempts[i].at - attempts[i - 1].at, 10 * seconds(RemoteGazeClient::kReconnectDelay));
  }
  EXPECT_GE(log_.startingWith("failed: ").size(), 2u);
  const std::string status = client.latest().status;
  EXPECT_TRUE(status == "disconnected" || status == "connecting") << status;

  // Stopping ends the cycle.
  client.stop();
  ASSERT_TRUE(waitProcessingEvents([&] { return client.latest().status == "disconnected"; }));
  // A cycle that went on would have tried again within two delays.
  const std::size_t count = log_.startingWith(connecting).size();
  runEventsFor(2 * RemoteGazeClient::kReconnectDelay);
  EXPECT_EQ(log_.startingWith(connecting).size(), count);
}

TEST_F(RemoteGazeClientTest, ReconnectsAndResumesTheStreamWhenTheEngineGoesAway) {
  makeClient();
  client_->setStreamingDesired(true);
  connect();
  engine_.send(gazeLine(0.4, 0.6));
  ASSERT_TRUE(waitForSeq(1));

  // The client learns of the loss after the drop, and reconnects no sooner
  // than the delay after that.
  const double droppedAt = monotonicSeconds();
  engine_.dropClient();
  ASSERT_TRUE(waitProcessingEvents([&] { return client_->latest().status == "disconnected"; }));
  ASSERT_TRUE(engine_.waitForClient(2));
  EXPECT_GE(monotonicSeconds() - droppedAt, seconds(RemoteGazeClient::kReconnectDelay));
  ASSERT_TRUE(waitForReceived(2));
  EXPECT_EQ(received(), (std::vector<json>{kHello, kStart}));
  ASSERT_TRUE(waitProcessingEvents([&] { return client_->latest().status == "ready"; }));
  engine_.send(gazeLine(0.7, 0.2));
  ASSERT_TRUE(waitForSeq(2));
  EXPECT_EQ(client_->latest().raw, (RemoteGazeClient::RawPoint{0.7, 0.2}));
  // The lost connection was ready; its failure is logged once, with the
  // socket's text for it.
  const auto failures = log_.startingWith("failed: ");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].message, "failed: The remote host closed the connection");
}

TEST_F(RemoteGazeClientTest, KeepsItsConnectionAfterAnOverlongLine) {
  makeClient();
  connect();
  engine_.send(std::string(2 * 1024 * 1024, 'x') + "\n" + gazeLine(0.9, 0.1));
  ASSERT_TRUE(waitForSeq(1));
  EXPECT_EQ(client_->latest().raw, (RemoteGazeClient::RawPoint{0.9, 0.1}));
  EXPECT_EQ(engine_.acceptedCount(), 1);
}

// One round trip with the real engine from the bundle, which runs without a
// camera: greeting, model and device from its acknowledgement, and a stream
// request that it answers with a runtime error.
TEST_F(RemoteGazeClientTest, TalksToTheRealEngine) {
  const std::filesystem::path brevix =
      std::filesystem::path(std::getenv("ORVANT_BUNDLE_CONTENTS")) / "Resources" / "brevix";
  ASSERT_TRUE(std::filesystem::exists(brevix)) << brevix;
  const std::uint16_t port = freePort();
  ChildProcess engine(brevix.string(), {"--port", std::to_string(port), "--camera", "97"});
  RemoteGazeClient client("127.0.0.1", port);
  client.setStreamingDesired(true);
  client.start();
  ASSERT_TRUE(waitProcessingEvents([&] { return client.modelId().has_value(); }, 60s));
  EXPECT_EQ(client.modelId(), "v25_mptask_coreml");
  const std::string device = client.diagnostics().device;
  EXPECT_TRUE(device == "coreml_all" || device == "coreml_cpu_gpu" || device == "coreml_cpu") << device;
  ASSERT_TRUE(waitProcessingEvents([&] { return log_.contains("upstream runtime error: Camera 97 is not available."); }));
  EXPECT_EQ(client.latest().status, "runtime_error");
  // The retry line is written just after the error's own line.
  EXPECT_TRUE(waitProcessingEvents([&] { return log_.contains("stream stopped upstream — retrying start_streaming in 2.5s"); }));
  // The resumed request is answered the same way.
  ASSERT_TRUE(waitProcessingEvents(
      [&] { return log_.startingWith("upstream runtime error: Camera 97").size() >= 2; }, kPatience));
}

}  // namespace
}  // namespace orvant
