// The whole engine in one process: a synthetic camera fed with the test
// portrait, the real vision library and landmarker model from the bundle, the
// real gaze models, the provider and, in the last test, the raw gaze server
// over TCP.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "engine/app/coreml_gaze_provider.h"
#include "engine/app/gaze_device_server.h"
#include "engine/app/tests/portrait_frame.h"
#include "platform/capture/synthetic_capture.h"
#include "testing/support/test_support.h"

namespace orvant {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path resources() { return fs::path(std::getenv("ORVANT_BUNDLE_CONTENTS")) / "Resources"; }

const nlohmann::json kCameraWait = {{"type", "status"}, {"state", "camera_wait"}};
const nlohmann::json kNoFace = {{"type", "status"}, {"state", "no_face"}};

void expectGaze(const nlohmann::json& event, uint64_t wantSeq) {
  SCOPED_TRACE(event.dump());
  ASSERT_EQ(event["type"], "gaze");
  EXPECT_EQ(event["seq"], wantSeq);
  EXPECT_EQ(event["status"], "tracking");
  EXPECT_TRUE(event["accuracy_px"].is_null());
  for (const char* key : {"x", "y"}) {
    ASSERT_TRUE(event[key].is_number_float()) << key;
    EXPECT_GE(event[key].get<double>(), 0.0) << key;
    EXPECT_LE(event[key].get<double>(), 1.0) << key;
  }
  EXPECT_GT(event["inference_ms"].get<double>(), 0.0);
}

class GazeStreamEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    portrait_ = testing::portraitFrame();
    camera_ = std::make_shared<SyntheticCaptureSystem>();
    provider_ =
        std::make_unique<CoreMLGazeProvider>(0, resources() / "libtorvane.so", resources() / "face_landmarker.task",
                                             resources() / "models/coreml/v25_mptask_encoder.mlmodelc",
                                             resources() / "models/coreml/v25_mptask_gru_head.mlmodelc", camera_);
  }

  // One frame, 33 ms after the previous one.
  bool deliver(std::shared_ptr<PixelBuffer> frame) {
    time_ += 33ms;
    return camera_->deliver(std::move(frame), {time_, /*valid=*/true});
  }

  std::shared_ptr<PixelBuffer> portrait_;
  std::shared_ptr<SyntheticCaptureSystem> camera_;
  std::unique_ptr<CoreMLGazeProvider> provider_;
  std::chrono::nanoseconds time_{10s};
};

TEST_F(GazeStreamEndToEndTest, PortraitGivesGazeAndBlankGivesNoFace) {
  provider_->startCamera();
  provider_->beginStreaming();
  for (uint64_t seq = 1; seq <= 8; ++seq) {
    ASSERT_TRUE(deliver(portrait_));
    expectGaze(provider_->nextEvent(), seq);
  }
  ASSERT_TRUE(deliver(testing::blankCameraFrame()));
  EXPECT_EQ(provider_->nextEvent(), kNoFace);
  // No new frame: the provider gives up waiting and says so.
  EXPECT_EQ(provider_->nextEvent(), kCameraWait);
  ASSERT_TRUE(deliver(portrait_));
  expectGaze(provider_->nextEvent(), 9);
}

TEST_F(GazeStreamEndToEndTest, StoppedCameraIsRestartedWithAFreshStream) {
  provider_->startCamera();
  provider_->beginStreaming();
  ASSERT_TRUE(deliver(portrait_));
  expectGaze(provider_->nextEvent(), 1);

  camera_->endRunningSession();
  EXPECT_EQ(provider_->nextEvent(), kCameraWait);
  EXPECT_EQ(camera_->sessionsStarted(), 2);
  // The new session's times begin again at 0, which the fresh vision stream accepts.
  time_ = 0s;
  ASSERT_TRUE(deliver(portrait_));
  expectGaze(provider_->nextEvent(), 2);
}

// Reads lines of one TCP connection with a deadline.
class Connection {
 public:
  explicit Connection(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~Connection() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool connected() const { return connected_; }
  bool send(const std::string& line) {
    return ::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
  }
  nlohmann::json next() {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      const size_t feed = pending_.find('\n');
      if (feed != std::string::npos) {
        const std::string line = pending_.substr(0, feed);
        pending_.erase(0, feed + 1);
        return nlohmann::json::parse(line);
      }
      pollfd entry{fd_, POLLIN, 0};
      if (::poll(&entry, 1, 100) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      pending_.append(chunk, static_cast<size_t>(n));
    }
    return nullptr;
  }

 private:
  int fd_;
  bool connected_ = false;
  std::string pending_;
};

TEST_F(GazeStreamEndToEndTest, ServerStreamsGazeFromTheCamera) {
  GazeDeviceServer server(
      "127.0.0.1", 0, "v25_mptask_coreml", provider_->computeUnitLabel(), "mediapipe_tasks_c", *provider_,
      [](const nlohmann::json&) {}, [](const nlohmann::json&) {});
  std::thread serving([&] {
    try {
      server.serveForever();
    } catch (const GazeDeviceServerError&) {
      // interrupt() below ends the loop this way.
    }
  });
  // Ends the server's thread however the test leaves.
  struct Stop {
    std::function<void()> run;
    ~Stop() { run(); }
  } stop{[&] {
    server.interrupt();
    serving.join();
  }};

  // The camera runs once the server listens.
  ASSERT_TRUE(test_support::waitUntil([&] { return server.boundPort() != 0 && camera_->sessionRunning(); }, 60s));
  Connection client(server.boundPort());
  ASSERT_TRUE(client.connected());
  EXPECT_EQ(client.next()["type"], "hello_ack");
  // A running camera holds a picture when the stream begins; the stream
  // skips it and waits for the next one.
  ASSERT_TRUE(deliver(portrait_));
  ASSERT_TRUE(client.send("{\"type\":\"command\",\"name\":\"start_streaming\"}\n"));
  EXPECT_EQ(client.next()["state"], "command_ack");
  // From then on the camera takes a new picture each time the stream has
  // answered for the last one, so the provider finds a frame however fast or
  // slow the machine is. Only a test held up for longer than the provider
  // waits for a frame makes it say "camera_wait" in between.
  // A stream that answers "camera_wait" again and again while frames come
  // fails rather than running until the test's time-out.
  uint64_t seq = 0;
  int waits = 0;
  for (int gaze = 0; gaze < 5;) {
    ASSERT_TRUE(deliver(portrait_));
    const nlohmann::json event = client.next();
    ASSERT_FALSE(event.is_null());
    if (event["type"] != "gaze") {
      EXPECT_EQ(event, kCameraWait);
      ASSERT_LT(++waits, 50) << "frames were delivered but not streamed";
      continue;
    }
    expectGaze(event, seq + 1);
    seq = event["seq"];
    ++gaze;
  }
  // The client leaves before the server is interrupted, so the loop returns to accept.
  client.close();
}

}  // namespace
}  // namespace orvant
