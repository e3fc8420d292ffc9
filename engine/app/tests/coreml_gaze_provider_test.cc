// The streaming provider's stream handling, with the real gaze models, a
// synthetic camera and the small stand-in vision library (any non-blank frame
// has a "face"; a frame whose first pixel has red 255 makes it fail).
#include "engine/app/coreml_gaze_provider.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "engine/app/gaze_protocol_state.h"
#include "platform/capture/synthetic_capture.h"

namespace orvant {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path resources() { return fs::path(std::getenv("ORVANT_BUNDLE_CONTENTS")) / "Resources"; }

// A 64x48 BGRA frame filled with one colour.
std::shared_ptr<PixelBuffer> filledFrame(uint8_t blue, uint8_t green, uint8_t red) {
  auto buffer = std::make_shared<PixelBuffer>(kPixelFormat32BGRA, 64, 48, 64 * 4);
  uint8_t* bytes = buffer->mutableBytes();
  for (size_t i = 0; i < buffer->byteCount(); i += 4) {
    bytes[i] = blue;
    bytes[i + 1] = green;
    bytes[i + 2] = red;
    bytes[i + 3] = 255;
  }
  return buffer;
}

// All bytes zero: the stand-in library finds no face in it.
std::shared_ptr<PixelBuffer> blankFrame() { return std::make_shared<PixelBuffer>(kPixelFormat32BGRA, 64, 48, 64 * 4); }

class CoreMLGazeProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    camera_ = std::make_shared<SyntheticCaptureSystem>();
    provider_ = std::make_unique<CoreMLGazeProvider>(
        0, ORVANT_TEST_VISION_STUB, ORVANT_TEST_VISION_STUB, resources() / "models/coreml/v25_mptask_encoder.mlmodelc",
        resources() / "models/coreml/v25_mptask_gru_head.mlmodelc", camera_);
  }

  // Delivers one frame, 33 ms after the previous one.
  void deliver(std::shared_ptr<PixelBuffer> frame) {
    time_ += 33ms;
    ASSERT_TRUE(camera_->deliver(std::move(frame), {time_, /*valid=*/true}));
  }

  std::shared_ptr<SyntheticCaptureSystem> camera_;
  std::unique_ptr<CoreMLGazeProvider> provider_;
  std::chrono::nanoseconds time_{1s};
};

const nlohmann::json kCameraWait = {{"type", "status"}, {"state", "camera_wait"}};
const nlohmann::json kNoFace = {{"type", "status"}, {"state", "no_face"}};

TEST_F(CoreMLGazeProviderTest, StreamStartsWithTheNextFrame) {
  provider_->startCamera();
  deliver(filledFrame(10, 20, 30));
  provider_->beginStreaming();
  // The frame held at the start is never processed.
  EXPECT_EQ(provider_->nextEvent(), kCameraWait);

  deliver(filledFrame(10, 20, 30));
  const nlohmann::json first = provider_->nextEvent();
  EXPECT_EQ(first["type"], "gaze");
  EXPECT_EQ(first["seq"], 1);
  EXPECT_EQ(first["status"], "tracking");
  EXPECT_TRUE(first["accuracy_px"].is_null());
  for (const char* key : {"x", "y"}) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(first[key].is_number_float());
    EXPECT_GE(first[key].get<double>(), 0.0);
    EXPECT_LE(first[key].get<double>(), 1.0);
  }
  EXPECT_GE(first["inference_ms"].get<double>(), 0.0);
  EXPECT_NEAR(first["source_t"].get<double>(), secondsSince1970(), 60.0);

  // Frames that arrived while one was processed are skipped: only the newest counts.
  deliver(filledFrame(1, 2, 3));
  deliver(filledFrame(4, 5, 6));
  EXPECT_EQ(provider_->nextEvent()["seq"], 2);
  EXPECT_EQ(provider_->nextEvent(), kCameraWait);
}

TEST_F(CoreMLGazeProviderTest, NoFaceDoesNotCount) {
  provider_->startCamera();
  provider_->beginStreaming();
  deliver(blankFrame());
  deliver(blankFrame());
  EXPECT_EQ(provider_->nextEvent(), kNoFace);
  deliver(filledFrame(9, 9, 9));
  EXPECT_EQ(provider_->nextEvent()["seq"], 1);
}

TEST_F(CoreMLGazeProviderTest, SequenceContinuesAcrossStreams) {
  provider_->startCamera();
  provider_->beginStreaming();
  deliver(filledFrame(9, 9, 9));
  EXPECT_EQ(provider_->nextEvent()["seq"], 1);
  provider_->endStreaming();

  deliver(filledFrame(9, 9, 9));
  provider_->beginStreaming();
  EXPECT_EQ(provider_->nextEvent(), kCameraWait);
  deliver(filledFrame(9, 9, 9));
  EXPECT_EQ(provider_->nextEvent()["seq"], 2);
  EXPECT_EQ(camera_->sessionsStarted(), 1);  // the camera kept running
}

TEST_F(CoreMLGazeProviderTest, StoppedCameraIsRestarted) {
  provider_->startCamera();
  provider_->beginStreaming();
  deliver(filledFrame(9, 9, 9));
  EXPECT_EQ(provider_->nextEvent()["type"], "gaze");

  camera_->endRunningSession();
  EXPECT_EQ(provider_->nextEvent(), kCameraWait);
  EXPECT_EQ(camera_->sessionsStarted(), 2);
  EXPECT_TRUE(camera_->sessionRunning());
  // Just after the restart there is no frame yet: "camera_wait" at once.
  EXPECT_EQ(provider_->nextEvent(), kCameraWait);
  deliver(filledFrame(9, 9, 9));
  EXPECT_EQ(provider_->nextEvent()["seq"], 2);
}

TEST_F(CoreMLGazeProviderTest, CameraThatCannotRestartFails) {
  provider_->startCamera();
  provider_->beginStreaming();
  SyntheticCaptureSystem::Settings unplugged;
  unplugged.deviceCount = 0;
  camera_->setSettings(unplugged);
  camera_->endRunningSession();
  try {
    provider_->nextEvent();
    ADD_FAILURE() << "no error";
  } catch (const CameraFrameSourceError& error) {
    EXPECT_EQ(error.description(), "Camera 0 is not available.");
  }
  // beginStreaming tries the camera as well.
  EXPECT_THROW(provider_->beginStreaming(), CameraFrameSourceError);
}

TEST_F(CoreMLGazeProviderTest, BeginStreamingStartsACameraThatNeverRan) {
  provider_->beginStreaming();
  EXPECT_TRUE(camera_->sessionRunning());
  deliver(filledFrame(9, 9, 9));
  EXPECT_EQ(provider_->nextEvent()["type"], "gaze");
}

TEST_F(CoreMLGazeProviderTest, VisionFailurePropagates) {
  provider_->startCamera();
  provider_->beginStreaming();
  deliver(filledFrame(0, 0, 255));
  try {
    provider_->nextEvent();
    ADD_FAILURE() << "no error";
  } catch (const NativeVisionError& error) {
    EXPECT_EQ(error.description(), "native vision processing failed: stub landmarker failed");
  }
  // The failed frame counts as processed; the next one works.
  EXPECT_EQ(provider_->nextEvent(), kCameraWait);
  deliver(filledFrame(9, 9, 9));
  EXPECT_EQ(provider_->nextEvent()["type"], "gaze");
}

TEST_F(CoreMLGazeProviderTest, ShutdownStopsTheCamera) {
  provider_->startCamera();
  provider_->shutdown();
  EXPECT_FALSE(camera_->sessionRunning());
}

}  // namespace
}  // namespace orvant
