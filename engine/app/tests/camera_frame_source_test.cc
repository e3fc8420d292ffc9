/*
 * Tests CameraFrameSource against SyntheticCaptureSystem, whose Settings inject failures and whose
 * deliver() hands the source frames with chosen sample times, plus one case against a V4L2 system
 * given an empty folder. The tests check that frames are numbered from 1 in each session and aged
 * in whole milliseconds from the session's first frame. They check how start, stop and restart
 * treat sessions and held frames, and that stop and new frames wake a reader blocked in waitUntil.
 * Failed starts must leave no session running and report the expected error kind and text.
 */
#include "engine/app/camera_frame_source.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "platform/capture/synthetic_capture.h"
#include "platform/capture/v4l2_capture.h"
#include "testing/support/test_support.h"

namespace orvant {
namespace {

using namespace std::chrono_literals;
using Settings = SyntheticCaptureSystem::Settings;

// Each call returns a new buffer, so comparing pointers shows which delivered frame the source
// holds.
std::shared_ptr<PixelBuffer> blankFrame() { return std::make_shared<PixelBuffer>(kPixelFormat32BGRA, 4, 2, 16); }

// Default settings with one change.
Settings with(void (*change)(Settings&)) {
  // Takes a function pointer, so only lambdas without captures can be passed.
  Settings settings;
  change(settings);
  return settings;
}

// A valid sample time. SampleTime{} stands for an untimed sample.
SampleTime at(std::chrono::nanoseconds time) { return {time, /*valid=*/true}; }

struct Held {
  bool present = false;
  uint64_t sequence = 0;
  int64_t milliseconds = 0;
  std::shared_ptr<PixelBuffer> buffer;
};

// The frame is copied out of the reading, and `present` stays false when latest() is null.
Held held(CameraFrameSource& source) {
  auto reading = source.read();
  const CameraFrameSource::Frame* frame = reading.latest();
  if (frame == nullptr) return {};
  return {true, frame->sequence, frame->timestampMilliseconds, frame->pixelBuffer};
}

TEST(CameraFrameSourceTest, NumbersFramesAndTimesThemFromTheFirst) {
  auto system = std::make_shared<SyntheticCaptureSystem>();
  CameraFrameSource source(0, system);
  EXPECT_FALSE(held(source).present);
  source.start();
  // The source asks for 1920x1080 when a frame size is offered.
  EXPECT_EQ(system->requestedFrameSize(), std::make_pair(1920, 1080));
  EXPECT_TRUE(source.read().sessionRunning());
  EXPECT_FALSE(held(source).present);

  struct Step {
    const char* name;
    SampleTime time;
    uint64_t wantSequence;
    int64_t wantMilliseconds;
  };
  const auto base = 5000s;
  // Ages are whole milliseconds after the first frame, rounded down: 33400 us gives 33 and 999999
  // ns gives 0. Earlier and untimed samples age 0. Base 5000 s shows ages are relative, not
  // absolute. Every frame advances the sequence.
  const Step kSteps[] = {
      {"first_frame", at(base), 1, 0},
      {"later_frame", at(base + 33400us), 2, 33},
      {"just_under_a_millisecond", at(base + 999999ns), 3, 0},
      {"earlier_than_first", at(base - 1ms), 4, 0},
      {"untimed", SampleTime{}, 5, 0},
      {"long_after", at(base + 3600s + 7ms), 6, 3600007},
  };
  for (const Step& step : kSteps) {
    SCOPED_TRACE(step.name);
    const auto frame = blankFrame();
    // deliver succeeds only while a session runs, as the refusal after stop shows.
    ASSERT_TRUE(system->deliver(frame, step.time));
    const Held now = held(source);
    ASSERT_TRUE(now.present);
    EXPECT_EQ(now.sequence, step.wantSequence);
    EXPECT_EQ(now.milliseconds, step.wantMilliseconds);
    // Pointer equality is checked, not pixel content.
    EXPECT_EQ(now.buffer, frame);  // held, never copied
  }

  // A sample without an image changes nothing.
  ASSERT_TRUE(system->deliver(nullptr, at(base + 10s)));
  EXPECT_EQ(held(source).sequence, 6u);
}

TEST(CameraFrameSourceTest, UntimedFirstFrameLeavesEveryAgeAtZero) {
  auto system = std::make_shared<SyntheticCaptureSystem>();
  CameraFrameSource source(0, system);
  source.start();
  ASSERT_TRUE(system->deliver(blankFrame(), SampleTime{}));
  ASSERT_TRUE(system->deliver(blankFrame(), at(100s)));
  // An untimed first frame sets no time origin, so the later frame at 100 s still ages 0.
  EXPECT_EQ(held(source).milliseconds, 0);
}

TEST(CameraFrameSourceTest, StartWhileRunningKeepsTheSession) {
  auto system = std::make_shared<SyntheticCaptureSystem>();
  CameraFrameSource source(0, system);
  source.start();
  ASSERT_TRUE(system->deliver(blankFrame(), at(1s)));
  source.start();
  // A second start opens no second session and keeps the held frame and the count.
  EXPECT_EQ(system->sessionsStarted(), 1);
  EXPECT_EQ(held(source).sequence, 1u);
  ASSERT_TRUE(system->deliver(blankFrame(), at(2s)));
  EXPECT_EQ(held(source).sequence, 2u);
}

TEST(CameraFrameSourceTest, RestartBeginsANewCount) {
  auto system = std::make_shared<SyntheticCaptureSystem>();
  CameraFrameSource source(0, system);
  source.start();
  ASSERT_TRUE(system->deliver(blankFrame(), at(1s)));
  ASSERT_TRUE(system->deliver(blankFrame(), at(2s)));
  source.stop();
  // Stopping drops the held frame, and the system then refuses deliveries.
  EXPECT_FALSE(held(source).present);
  EXPECT_FALSE(source.read().sessionRunning());
  EXPECT_FALSE(system->deliver(blankFrame(), at(3s)));

  source.start();
  ASSERT_TRUE(system->deliver(blankFrame(), at(10s)));
  EXPECT_EQ(held(source).sequence, 1u);
  // The new session restarts the count and takes its own first frame at 10 s as age 0.
  EXPECT_EQ(held(source).milliseconds, 0);
}

TEST(CameraFrameSourceTest, SessionThatEndsByItselfIsReplacedByStart) {
  auto system = std::make_shared<SyntheticCaptureSystem>();
  CameraFrameSource source(0, system);
  source.start();
  ASSERT_TRUE(system->deliver(blankFrame(), at(1s)));
  // A session that ends on its own shows as not running even though stop was never called.
  system->endRunningSession();
  EXPECT_FALSE(source.read().sessionRunning());

  // A failed start leaves the stopped session where it was.
  system->setSettings(with([](Settings& s) { s.startFails = true; }));
  EXPECT_THROW(source.start(), CameraFrameSourceError);
  EXPECT_FALSE(source.read().sessionRunning());

  system->setSettings({});
  source.start();
  EXPECT_TRUE(source.read().sessionRunning());
  EXPECT_EQ(system->sessionsStarted(), 2);
  // The replacement session holds no frame from the old one.
  EXPECT_FALSE(held(source).present);
}

TEST(CameraFrameSourceTest, StopWakesAWaitingReader) {
  auto system = std::make_shared<SyntheticCaptureSystem>();
  CameraFrameSource source(0, system);
  source.start();
  // The promise is fulfilled after read() returns, so stop or deliver happens only once the reader
  // holds its reading.
  std::promise<void> waiting;
  auto reader = std::async(std::launch::async, [&] {
    auto reading = source.read();
    waiting.set_value();
    // Waits as the provider does, for as long as no frame is there.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (reading.latest() == nullptr && reading.sessionRunning()) {
      if (!reading.waitUntil(deadline)) return std::string("timed out");
    }
    return std::string(reading.latest() == nullptr ? "no frame" : "frame");
  });
  waiting.get_future().wait();
  source.stop();
  // "no frame" rather than "timed out" shows that stop ended the wait well before the 30 s
  // deadline.
  EXPECT_EQ(reader.get(), "no frame");
}

TEST(CameraFrameSourceTest, NewFrameWakesAWaitingReader) {
  auto system = std::make_shared<SyntheticCaptureSystem>();
  CameraFrameSource source(0, system);
  source.start();
  std::promise<void> waiting;
  auto reader = std::async(std::launch::async, [&] {
    auto reading = source.read();
    waiting.set_value();
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (reading.latest() == nullptr) {
      if (!reading.waitUntil(deadline)) return uint64_t{0};
    }
    return reading.latest()->sequence;
  });
  waiting.get_future().wait();
  ASSERT_TRUE(system->deliver(blankFrame(), at(1s)));
  // The frame delivered while the reader waits is the session's first, so its sequence is 1.
  EXPECT_EQ(reader.get(), 1u);
}

TEST(CameraFrameSourceTest, StartFailures) {
  using Kind = CameraFrameSourceError::Kind;
  // Denied authorization and a refused device node both produce this same text.
  const std::string kPermission =
      "Camera access is required. Give this user read and write access to the camera device (/dev/video*), "
      "for example through the video group, and start Orvant again.";
  struct Case {
    const char* name;
    int64_t index;
    Settings settings;
    Kind wantKind;
    std::string wantText;
  };
  // An index equal to or past deviceCount, or no devices at all, is unavailable. Each other
  // setting maps to its own kind.
  const Case kCases[] = {
      {"index_past_devices", 3, with([](Settings& s) { s.deviceCount = 2; }), Kind::deviceUnavailable,
       "Camera 3 is not available."},
      {"no_devices", 0, with([](Settings& s) { s.deviceCount = 0; }), Kind::deviceUnavailable,
       "Camera 0 is not available."},
      {"denied", 0, with([](Settings& s) { s.authorization = CaptureAuthorization::denied; }), Kind::permissionDenied,
       kPermission},
      {"node_refused", 0, with([](Settings& s) { s.accessRefused = true; }), Kind::permissionDenied, kPermission},
      {"input_refused", 0, with([](Settings& s) { s.inputRefused = true; }), Kind::cannotAddInput,
       "AVFoundation could not add the selected camera."},
      {"output_refused", 0, with([](Settings& s) { s.outputRefused = true; }), Kind::cannotAddOutput,
       "AVFoundation could not configure BGRA camera frames."},
      {"start_fails", 0, with([](Settings& s) { s.startFails = true; }), Kind::startFailed,
       "AVFoundation did not start the camera session."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto system = std::make_shared<SyntheticCaptureSystem>(c.settings);
    CameraFrameSource source(c.index, system);
    try {
      source.start();
      ADD_FAILURE() << "started";
    } catch (const CameraFrameSourceError& error) {
      EXPECT_EQ(error.kind(), c.wantKind);
      EXPECT_EQ(error.description(), c.wantText);
    }
    // After any failed start, neither the source nor the system may report a running session.
    EXPECT_FALSE(source.read().sessionRunning());
    EXPECT_FALSE(system->sessionRunning());
  }
}

TEST(CameraFrameSourceTest, DeviceOpenErrorPassesUnchanged) {
  auto system = std::make_shared<SyntheticCaptureSystem>(
      with([](Settings& s) { s.openError = "could not open cam: Device or resource busy"; }));
  CameraFrameSource source(0, system);
  try {
    source.start();
    ADD_FAILURE() << "started";
  } catch (const CaptureError& error) {
    EXPECT_EQ(std::string(error.what()), "could not open cam: Device or resource busy");
  }
}

TEST(CameraFrameSourceTest, FrameSizeIsOnlyAskedForWhenOffered) {
  auto system = std::make_shared<SyntheticCaptureSystem>(with([](Settings& s) { s.frameSizeOffered = false; }));
  CameraFrameSource source(0, system);
  source.start();
  // With no frame size offered, the request stays at (0, 0).
  EXPECT_EQ(system->requestedFrameSize(), std::make_pair(0, 0));
}

TEST(CameraFrameSourceTest, MachineWithoutCamerasReportsTheIndex) {
  test_support::TemporaryFolder folder;
  // The V4L2 system given an empty folder finds no device and reports the index like the synthetic
  // cases.
  CameraFrameSource source(0, makeV4l2CaptureSystem(folder.path()));
  try {
    source.start();
    ADD_FAILURE() << "started";
  } catch (const CameraFrameSourceError& error) {
    EXPECT_EQ(error.description(), "Camera 0 is not available.");
  }
}

}  // namespace
}  // namespace orvant
