/*
 * Exercises the capture systems. The V4L2 system runs against a temporary folder of fake device
 * nodes. Other tests cover the synthetic system's delivery rules and the file test camera playing
 * images and a video, with its log and its environment parsing. ThreadedCaptureSession runs with
 * scripted readers that control when reads return, fail or throw. FrameSink collects delivered
 * frames with the name of the delivering thread, so tests can check pixels, order, times and
 * thread naming after the session stops.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <stdexcept>
#include <thread>
#include <limits>
#include <mutex>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>
#include <sstream>
#include <vector>

#include "platform/capture/file_capture.h"
#include "platform/capture/synthetic_capture.h"
#include "platform/capture/threaded_capture.h"
#include "platform/capture/v4l2_capture.h"
#include "testing/support/test_support.h"

namespace orvant {
namespace {

namespace fs = std::filesystem;

using test_support::TemporaryFolder;

// A file that is no camera, with the given permissions.
fs::path touch(const TemporaryFolder& folder, const std::string& name,
               fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
  // Plain text content, so a V4L2 query on the file fails even though opening it may succeed.
  test_support::writeFile(folder / name, "not a camera");
  // Permissions are set after writing, so fs::perms::none leaves a file that exists but that a
  // non-root user cannot open.
  fs::permissions(folder / name, perms);
  return folder / name;
}

TEST(V4l2CaptureTest, ListsOnlyCaptureDevices) {
  TemporaryFolder folder;
  // The system scans the given folder instead of the real device directory, and the folder starts
  // empty.
  auto system = makeV4l2CaptureSystem(folder.path());
  EXPECT_EQ(system->authorizationStatus(), CaptureAuthorization::authorized);
  EXPECT_TRUE(system->devices().empty());

  // Nodes that answer no V4L2 query (plain files, /dev/null) are not cameras;
  // other names are not looked at.
  for (const char* name : {"video0", "video10", "video2", "videox", "video-1", "media0"}) touch(folder, name);
  // A character device that opens but answers no V4L2 query.
  fs::create_symlink("/dev/null", folder.path() / "video3");
  EXPECT_TRUE(system->devices().empty());
  EXPECT_EQ(system->authorizationStatus(), CaptureAuthorization::authorized);
}

TEST(V4l2CaptureTest, RefusedNodesMeanNoPermission) {
  // Root ignores file permissions, so the refused node would open.
  if (geteuid() == 0) GTEST_SKIP() << "root may open every node";
  TemporaryFolder folder;
  const fs::path node = touch(folder, "video0", fs::perms::none);
  auto system = makeV4l2CaptureSystem(folder.path());
  // The only candidate node cannot be opened, so authorization reads as denied.
  EXPECT_EQ(system->authorizationStatus(), CaptureAuthorization::denied);
  try {
    system->makeInput({0, node, "x"});
    ADD_FAILURE() << "opened a refused node";
  } catch (const CaptureError& error) {
    EXPECT_TRUE(error.accessDenied());
    // The message is "could not open <path>: " followed by the system's error text.
    EXPECT_EQ(std::string(error.what()), "could not open " + node.string() + ": Permission denied");
  }
  // One usable node is enough.
  touch(folder, "video1");
  // With video1 readable, the status turns authorized even though video0 stays refused.
  EXPECT_EQ(system->authorizationStatus(), CaptureAuthorization::authorized);
}

TEST(V4l2CaptureTest, OpeningAMissingDeviceFailsWithTheSystemText) {
  TemporaryFolder folder;
  auto system = makeV4l2CaptureSystem(folder.path());
  const fs::path node = folder.path() / "video0";
  try {
    system->makeInput({0, node, "gone"});
    ADD_FAILURE() << "opened a missing node";
  } catch (const CaptureError& error) {
    EXPECT_FALSE(error.accessDenied());
    // A missing node gives the system's "No such file or directory" text, and accessDenied stays
    // false.
    EXPECT_EQ(std::string(error.what()), "could not open " + node.string() + ": No such file or directory");
  }
}

TEST(V4l2CaptureTest, SessionRefusesANodeThatIsNotACamera) {
  TemporaryFolder folder;
  const fs::path node = touch(folder, "video0");
  auto system = makeV4l2CaptureSystem(folder.path());
  // Opening a readable plain file succeeds; the refusal comes only when the session queries it.
  auto input = system->makeInput({0, node, "file"});
  auto session = system->makeSession();
  EXPECT_FALSE(session->addInput(*input));
  // The output is refused because no input was accepted.
  EXPECT_FALSE(session->addOutput([](std::shared_ptr<PixelBuffer>, SampleTime) {}, "test"));
  session->startRunning();
  // Starting without input and output leaves the session not running; it does not throw.
  EXPECT_FALSE(session->isRunning());
}

TEST(SyntheticCaptureTest, DeliversOnlyWhileASessionRuns) {
  SyntheticCaptureSystem system;
  // 2 by 2 BGRA pixels at 4 bytes each make 8 bytes per row.
  auto frame = std::make_shared<PixelBuffer>(kPixelFormat32BGRA, 2, 2, 8);
  // No session exists yet, so nothing is delivered.
  EXPECT_FALSE(system.deliver(frame, {}));

  int delivered = 0;
  auto session = system.makeSession();
  auto input = system.makeInput(system.devices().at(0));
  ASSERT_TRUE(session->addInput(*input));
  ASSERT_TRUE(session->addOutput([&](std::shared_ptr<PixelBuffer>, SampleTime) { delivered++; }, "test"));
  session->startRunning();
  ASSERT_TRUE(session->isRunning());
  EXPECT_TRUE(system.deliver(frame, {}));
  EXPECT_EQ(delivered, 1);

  // Ending by itself turns isRunning false before any stopRunning call, and deliver then refuses.
  // The later stopRunning must still leave delivery refused.
  system.endRunningSession();
  EXPECT_FALSE(session->isRunning());
  EXPECT_FALSE(system.deliver(frame, {}));
  session->stopRunning();
  EXPECT_FALSE(system.deliver(frame, {}));
  EXPECT_EQ(delivered, 1);
  // Stopping and ending do not count as starts.
  EXPECT_EQ(system.sessionsStarted(), 1);
}

// Frames as a capture session hands them on, collected on the capture thread.
class FrameSink {
 public:
  SampleHandler handler() {
    return [this](std::shared_ptr<PixelBuffer> buffer, SampleTime time) {
      // Linux thread names hold at most 15 characters plus the terminating null, so 16 bytes fit
      // any name.
      char name[16] = "";
      pthread_getname_np(pthread_self(), name, sizeof name);
      std::lock_guard<std::mutex> lock(mutex_);
      frames_.push_back({std::move(buffer), time, name});
      condition_.notify_all();
    };
  }
  struct Frame {
    std::shared_ptr<PixelBuffer> buffer;
    SampleTime time;
    std::string threadName;
  };
  // Waits (up to a deadline far beyond any normal delivery) for `count` frames.
  std::vector<Frame> waitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    // When the deadline passes it returns whatever has arrived, possibly fewer than count, so
    // callers check the size themselves.
    condition_.wait_for(lock, std::chrono::seconds(20), [&] { return frames_.size() >= count; });
    // Returns a copy, so the caller can read the frames while the capture thread keeps appending.
    return frames_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable condition_;
  std::vector<Frame> frames_;
};

// The blue, green and red value of a BGRA buffer's first pixel.
cv::Vec3b firstPixel(const PixelBuffer& buffer) {
  // baseAddress is null outside a lock, so the lock must come first.
  buffer.lockBaseAddressReadOnly();
  const uint8_t* p = buffer.baseAddress();
  const cv::Vec3b pixel(p[0], p[1], p[2]);
  buffer.unlockBaseAddress();
  return pixel;
}

fs::path writeImage(const TemporaryFolder& folder, const std::string& name, cv::Scalar bgr, cv::Size size = {64, 48}) {
  const fs::path path = folder.path() / name;
  // A solid three-channel image; {255, 0, 0} is pure blue in OpenCV's BGR order.
  cv::imwrite(path.string(), cv::Mat(size, CV_8UC3, bgr));
  return path;
}

std::unique_ptr<CaptureSession> startedSession(CaptureSystem& system, FrameSink& sink, const std::string& label) {
  // Input before output, and both before starting. EXPECT rather than ASSERT, because the helper
  // returns a value.
  auto input = system.makeInput(system.devices().at(0));
  auto session = system.makeSession();
  EXPECT_TRUE(session->addInput(*input));
  EXPECT_TRUE(session->addOutput(sink.handler(), label));
  session->startRunning();
  EXPECT_TRUE(session->isRunning());
  return session;
}

TEST(TestCameraTest, PlaysTheImagesInOrderAndOverAgainOnANamedThread) {
  TemporaryFolder folder;
  const fs::path blue = writeImage(folder, "blue.png", {255, 0, 0});
  const fs::path red = writeImage(folder, "red.png", {0, 0, 255});
  const fs::path log = folder.path() / "frames.log";
  // 200 frames per second gives a 5 ms period, so five frames arrive in roughly 25 ms.
  auto system = makeFileCaptureSystem({{blue, red}, /*framesPerSecond=*/200, log});
  ASSERT_EQ(system->devices().size(), 1u);
  EXPECT_EQ(system->authorizationStatus(), CaptureAuthorization::authorized);

  FrameSink sink;
  auto session = startedSession(*system, sink, "kelvo.gaze.camera.capture");
  const auto frames = sink.waitFor(5);
  // Stopped before the checks, so no more frames or log lines are produced while they are read.
  session->stopRunning();
  EXPECT_FALSE(session->isRunning());
  ASSERT_GE(frames.size(), 5u);

  // Blue then red, over and over: frame i shows kWant[i % 2].
  const cv::Vec3b kWant[] = {{255, 0, 0}, {0, 0, 255}};
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(frames[i].buffer->pixelFormat(), kPixelFormat32BGRA);
    // Frames keep the image files' own 64 by 48 size.
    EXPECT_EQ(frames[i].buffer->width(), 64);
    EXPECT_EQ(frames[i].buffer->height(), 48);
    EXPECT_EQ(firstPixel(*frames[i].buffer), kWant[i % 2]);
    // Linux keeps the first 15 characters of the queue label.
    EXPECT_EQ(frames[i].threadName, "kelvo.gaze.came");
    EXPECT_TRUE(frames[i].time.valid);
    if (i > 0) {
      // Times must strictly increase, since each is taken after a sleep of one period.
      EXPECT_GT(frames[i].time.value, frames[i - 1].time.value);
    }
  }

  // One log line per delivered frame, with the image's place in the list
  // and the frame's time on the monotonic clock.
  std::ifstream in(log);
  std::string line;
  // Reads at most five lines; the log can hold more frames than were collected when waitFor
  // returned.
  for (size_t i = 0; i < 5 && std::getline(in, line); ++i) {
    SCOPED_TRACE(line);
    std::istringstream fields(line);
    unsigned long long number = 0, index = 0;
    long long nanoseconds = 0;
    ASSERT_TRUE(fields >> number >> index >> nanoseconds);
    // Frame numbers start at 1, while image indexes start at 0.
    EXPECT_EQ(number, i + 1);
    EXPECT_EQ(index, i % 2);
    // The logged time is the same value that was delivered with the frame.
    EXPECT_EQ(nanoseconds, std::chrono::nanoseconds(frames[i].time.value).count());
  }
}

TEST(TestCameraTest, PlaysAVideoInALoop) {
  TemporaryFolder folder;
  const fs::path video = folder.path() / "clip.avi";
  {
    // The file is written with OpenCV's own MJPEG writer, which matches one of the two backends
    // openVideo tries.
    cv::VideoWriter writer(video.string(), cv::CAP_OPENCV_MJPEG, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 30,
                           cv::Size(64, 48));
    ASSERT_TRUE(writer.isOpened());
    // Frame 0 is black and frame 1 is white.
    writer.write(cv::Mat(48, 64, CV_8UC3, cv::Scalar(0, 0, 0)));
    writer.write(cv::Mat(48, 64, CV_8UC3, cv::Scalar(255, 255, 255)));
  }
  auto system = makeFileCaptureSystem({{video}, /*framesPerSecond=*/200, {}});
  FrameSink sink;
  auto session = startedSession(*system, sink, "video");
  // Four frames play the two-frame clip twice, so the rewind at the end is exercised.
  const auto frames = sink.waitFor(4);
  session->stopRunning();
  ASSERT_GE(frames.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(frames[i].buffer->width(), 64);
    // JPEG keeps black and white apart, not exact.
    EXPECT_EQ(firstPixel(*frames[i].buffer)[1] > 128, i % 2 == 1);
  }
}

TEST(TestCameraTest, FilesThatCannotBePlayedFailOpening) {
  TemporaryFolder folder;
  const fs::path image = writeImage(folder, "ok.png", {1, 2, 3});
  const fs::path text = touch(folder, "notes.txt");
  struct Case {
    const char* name;
    std::vector<fs::path> files;
    std::string want;
  };
  // "missing" and "not_a_picture" are single files, so each is also tried as a video before
  // failing. "video_among_images" names the second file, because with two files no video is tried.
  const Case kCases[] = {
      {"missing", {folder.path() / "absent.png"},
       "could not open test camera file " + (folder.path() / "absent.png").string() + ": not an image or a video"},
      {"not_a_picture", {text}, "could not open test camera file " + text.string() + ": not an image or a video"},
      {"video_among_images", {image, text},
       "could not open test camera file " + text.string() + ": not an image or a video"},
      {"nothing", {}, "no test camera files"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The settings are given directly, not read from the environment.
    auto system = makeFileCaptureSystem({c.files, 30, {}});
    try {
      system->makeInput(system->devices().at(0));
      ADD_FAILURE() << "opened";
    } catch (const CaptureError& error) {
      EXPECT_FALSE(error.accessDenied());
      EXPECT_EQ(std::string(error.what()), c.want);
    }
  }
}

// Sets environment variables for one test and puts the old values back.
class ScopedEnvironment {
 public:
  void set(const char* name, const char* value) {
    // The old value is read before it changes, so restoring reproduces it exactly, including its
    // absence.
    const char* old = std::getenv(name);
    saved_.push_back({name, old != nullptr, old != nullptr ? old : ""});
    // A null value unsets the variable instead of setting it empty.
    if (value != nullptr)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnvironment() {
    // Restored newest first, so a name set twice ends with the value it had before the first set.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->present)
        setenv(it->name.c_str(), it->value.c_str(), 1);
      else
        unsetenv(it->name.c_str());
    }
  }

 private:
  struct Saved {
    std::string name;
    bool present;
    std::string value;
  };
  std::vector<Saved> saved_;
};

TEST(TestCameraTest, IsChosenOnlyThroughItsEnvironmentVariable) {
  struct Case {
    const char* name;
    const char* source;
    const char* fps;
    std::vector<fs::path> wantFiles;
    double wantFps;
    bool wantTestCamera;
  };
  // "images" drops the empty pieces between and after the colons. "empty" ignores the rate
  // entirely, because no files are named.
  const Case kCases[] = {
      {"unset", nullptr, nullptr, {}, 30, false},
      {"empty", "", "60", {}, 30, false},
      {"one_video", "/v/clip.mp4", nullptr, {"/v/clip.mp4"}, 30, true},
      {"images", "/a.png::/b.png:", "12.5", {"/a.png", "/b.png"}, 12.5, true},
      {"fps_zero", "/a.png", "0", {"/a.png"}, 30, true},
      {"fps_word", "/a.png", "fast", {"/a.png"}, 30, true},
      {"fps_too_high", "/a.png", "1000", {"/a.png"}, 30, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ScopedEnvironment environment;
    environment.set("KELVO_TEST_CAMERA_SOURCE", c.source);
    environment.set("KELVO_TEST_CAMERA_FPS", c.fps);
    // A log path is set in every case, so the choice of camera cannot depend on it.
    environment.set("KELVO_TEST_CAMERA_LOG", "/tmp/frames.log");
    const TestCameraSettings settings = testCameraSettingsFromEnvironment();
    EXPECT_EQ(settings.files, c.wantFiles);
    EXPECT_EQ(settings.framesPerSecond, c.wantFps);
    // The default system is the machine's cameras unless the variable names
    // files: only the test camera lists its one "Test camera".
    const auto devices = defaultCaptureSystem()->devices();
    // The real V4L2 system could also list one device, so the name is compared too.
    const bool testCamera = devices.size() == 1 && devices[0].name == "Test camera";
    EXPECT_EQ(testCamera, c.wantTestCamera);
  }
}

// A source whose reads a test releases one by one, or fails.
class ScriptedReader : public FrameReader {
 public:
  // Shared with the test, which keeps it after the reader moves into the session.
  struct Script {
    std::mutex mutex;
    std::condition_variable condition;
    int released = 0;      // reads allowed to return a frame
    bool failAll = false;  // every read fails at once
    std::atomic<int> readsDone{0};
    std::atomic<bool> readOnCallerThread{false};
    std::thread::id caller;
  };
  explicit ScriptedReader(std::shared_ptr<Script> script) : script_(std::move(script)) {}

  bool open(const CaptureDeviceInput&) override { return opened_ = true; }
  bool isOpened() const override { return opened_; }
  bool prepareOutput() override { return true; }
  void askForFrameSize(int, int) override {}
  bool read(cv::Mat& image, SampleTime& time) override {
    // Recorded before any waiting, so the flag is set even for a read that later fails.
    if (std::this_thread::get_id() == script_->caller) script_->readOnCallerThread = true;
    std::unique_lock<std::mutex> lock(script_->mutex);
    if (script_->failAll) return false;
    // Read N, counting from 1, waits up to 20 seconds until at least N reads are released; a
    // timeout fails the read.
    const int number = script_->readsDone + 1;
    if (!script_->condition.wait_for(lock, std::chrono::seconds(20), [&] { return script_->released >= number; })) {
      return false;
    }
    script_->readsDone++;
    // Every channel holds N, so the frame shows which read produced it.
    image = cv::Mat(2, 2, CV_8UC3, cv::Scalar(number, number, number));
    time = {std::chrono::steady_clock::now().time_since_epoch(), true};
    return true;
  }
  void close() override { opened_ = false; }

 private:
  std::shared_ptr<Script> script_;
  bool opened_ = false;
};

TEST(ThreadedCaptureTest, ASlowFirstFrameDoesNotHoldTheCaller) {
  auto script = std::make_shared<ScriptedReader::Script>();
  script->caller = std::this_thread::get_id();
  ThreadedCaptureSession session(std::make_unique<ScriptedReader>(script));
  FrameSink sink;
  ASSERT_TRUE(session.addInput(CaptureDeviceInput({0, "slow", "slow camera"})));
  ASSERT_TRUE(session.addOutput(sink.handler(), "kelvo.gaze.camera.capture"));

  // No frame is released until starting has returned: a start that read the
  // first frame itself would never come back here.
  session.startRunning();
  EXPECT_TRUE(session.isRunning());
  // No read has returned a frame by the time starting is back.
  EXPECT_EQ(script->readsDone, 0);
  {
    std::lock_guard<std::mutex> lock(script->mutex);
    // Releases the first two reads.
    script->released = 2;
  }
  script->condition.notify_all();
  const auto frames = sink.waitFor(2);
  ASSERT_EQ(frames.size(), 2u);
  // The first frame comes from read 1, so its pixel is 1, 1, 1.
  EXPECT_EQ(firstPixel(*frames[0].buffer), cv::Vec3b(1, 1, 1));
  EXPECT_EQ(frames[0].threadName, "kelvo.gaze.came");
  EXPECT_FALSE(script->readOnCallerThread);
  {
    std::lock_guard<std::mutex> lock(script->mutex);
    // Lets every later read return at once, so the capture thread is not left waiting on the
    // script while the session stops.
    script->released = std::numeric_limits<int>::max();
  }
  script->condition.notify_all();
  session.stopRunning();
  EXPECT_FALSE(session.isRunning());
}

// Starting waits for the outcome of the first read, up to `kFirstFrameWait`:
// a source that fails at once reads as not running when starting returns
// early. A start that took the whole wait says nothing about that, since on
// a busy machine the capture thread may not have run yet; the session then
// stops by itself.
TEST(ThreadedCaptureTest, ASourceThatFailsAtOnceDoesNotRun) {
  auto script = std::make_shared<ScriptedReader::Script>();
  // Every read fails at once, before waiting for a release.
  script->failAll = true;
  ThreadedCaptureSession session(std::make_unique<ScriptedReader>(script));
  FrameSink sink;
  ASSERT_TRUE(session.addInput(CaptureDeviceInput({0, "broken", "broken camera"})));
  ASSERT_TRUE(session.addOutput(sink.handler(), ""));
  const auto startedAt = std::chrono::steady_clock::now();
  session.startRunning();
  // Only a start that returned before kFirstFrameWait elapsed must already report not running.
  if (std::chrono::steady_clock::now() - startedAt < kFirstFrameWait) {
    EXPECT_FALSE(session.isRunning()) << "starting returned before the first read failed";
  }
  // Either way, the session must soon stop by itself.
  EXPECT_TRUE(test_support::waitUntil([&] { return !session.isRunning(); }));
  // Still called after the session ended by itself.
  session.stopRunning();
}


// A source that delivers 2x2 grey frames until `fail` (when set) throws.
class ThrowingReader : public FrameReader {
 public:
  // fail is null for a reader that never throws.
  explicit ThrowingReader(std::function<void()> fail) : fail_(std::move(fail)) {}

  bool open(const CaptureDeviceInput&) override { return opened_ = true; }
  bool isOpened() const override { return opened_; }
  bool prepareOutput() override { return true; }
  void askForFrameSize(int, int) override {}
  bool read(cv::Mat& image, SampleTime& time) override {
    if (fail_) fail_();
    // A 2 by 2 grey image with every channel at 7.
    image = cv::Mat(2, 2, CV_8UC3, cv::Scalar::all(7));
    time = {std::chrono::steady_clock::now().time_since_epoch(), true};
    return true;
  }
  void close() override { opened_ = false; }

 private:
  std::function<void()> fail_;
  bool opened_ = false;
};

TEST(ThreadedCaptureTest, AnExceptionOnTheCaptureThreadStopsTheSessionWithALogLine) {
  struct Case {
    const char* name;
    std::function<void()> readerFails;
    bool handlerThrows;
    std::string wantLog;
  };
  // A newline in the exception text is logged as a backslash and an n, so the log stays one line.
  // A thrown int reports "unknown exception", and a throwing handler reports its own text.
  const Case kCases[] = {
      {"reader_throws_with_a_text",
       [] { throw std::runtime_error("device gone\n[forged] line"); }, false,
       "capture stopped on \"kelvo.gaze.camera.capture\": device gone\\n[forged] line\n"},
      {"reader_throws_something_else", [] { throw 42; }, false,
       "capture stopped on \"kelvo.gaze.camera.capture\": unknown exception\n"},
      {"handler_throws", nullptr, true,
       "capture stopped on \"kelvo.gaze.camera.capture\": handler failed\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ThreadedCaptureSession session(std::make_unique<ThrowingReader>(c.readerFails));
    std::atomic<int> delivered{0};
    ASSERT_TRUE(session.addInput(CaptureDeviceInput({0, "throwing", "throwing camera"})));
    ASSERT_TRUE(session.addOutput(
        [&](std::shared_ptr<PixelBuffer>, SampleTime) {
          delivered++;
          if (c.handlerThrows) throw std::runtime_error("handler failed");
        },
        "kelvo.gaze.camera.capture"));
    // Captures stderr before starting, so the line written on the capture thread is caught.
    testing::internal::CaptureStderr();
    session.startRunning();
    // The session must end by itself after the exception.
    const bool stopped = test_support::waitUntil([&] { return !session.isRunning(); });
    session.stopRunning();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(stopped);
    EXPECT_EQ(log, c.wantLog);
    // Only the throwing handler gets a frame, and that first frame stops the session. A reader
    // that throws delivers none.
    EXPECT_EQ(delivered, c.handlerThrows ? 1 : 0);
  }
}

}  // namespace
}  // namespace orvant
