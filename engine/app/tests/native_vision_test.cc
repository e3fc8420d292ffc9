/*
 * Each test loads NativeVision with one of two stub vision libraries, named by build macros, and a
 * placeholder task file. The tests check the error texts of failed loads, the guards of the vpl_
 * loader functions on null handles, what process() returns or throws, and that buffer locks are
 * released. They also check that a failed reset() keeps the context closed. The last test runs the
 * bundle's real library on the test portrait and skips when a needed file is absent.
 */
#include "engine/app/native_vision.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "testing/support/test_support.h"

namespace orvant {
namespace {

namespace fs = std::filesystem;

// The second stub lacks the vp_preprocess_rgb export, so loading it fails at symbol binding.
const char* const kStub = ORVANT_TEST_VISION_STUB;
const char* const kStubWithoutRGB = ORVANT_TEST_VISION_STUB_WITHOUT_RGB;

class NativeVisionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    taskModel_ = dir_ / "face_landmarker.task";
    // The stub only needs this file to open; the reset test removes it to make context creation
    // fail.
    test_support::writeFile(taskModel_, "landmarker bundle");
  }

  // A BGRA frame with 16 spare bytes at the end of every row; `blue` in every
  // pixel's blue byte (0 leaves the frame blank).
  static std::unique_ptr<PixelBuffer> frame(int width, int height, uint8_t blue, uint8_t red = 0) {
    // The 16 spare bytes make the stride differ from 4 × width, so the stride check on contexts[2]
    // can tell them apart.
    auto buffer = std::make_unique<PixelBuffer>(kPixelFormat32BGRA, width, height, 4 * width + 16);
    for (int row = 0; row < height; ++row) {
      uint8_t* p = buffer->mutableBytes() + row * buffer->bytesPerRow();
      for (int x = 0; x < width; ++x) {
        p[4 * x] = blue;
        // Red selects stub failures in these tests: 255 makes the landmarker fail and 254 leaves
        // an unterminated error text.
        p[4 * x + 2] = red;
      }
    }
    return buffer;
  }

  test_support::TemporaryFolder folder_;
  const fs::path dir_ = folder_.path();
  fs::path taskModel_;
};

// The NativeVision is built and dropped at once; the description of any NativeVisionError, or "no
// error", is returned for comparison.
std::string loadError(const fs::path& library, const fs::path& taskModel) {
  try {
    NativeVision vision(library, taskModel);
  } catch (const NativeVisionError& e) {
    return e.description();
  }
  return "no error";
}

TEST_F(NativeVisionTest, RefusesLibrariesItCannotBind) {
  std::ofstream(dir_ / "not_a_library.so") << "text";
  struct Case {
    const char* name;
    fs::path library;
    std::string want;
  };
  // For a missing file the expected text is the path followed by the loader's own message. For
  // not_a_library only the prefix up to the path is fixed.
  const Case kCases[] = {
      {"missing_file", dir_ / "absent.so",
       "native vision library load failed: " + (dir_ / "absent.so").string() +
           ": cannot open shared object file: No such file or directory"},
      {"without_vp_preprocess_rgb", kStubWithoutRGB,
       "native vision library load failed: vision library does not export the required ABI"},
      {"not_a_library", dir_ / "not_a_library.so",
       "native vision library load failed: " + (dir_ / "not_a_library.so").string() + ": "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string text = loadError(c.library, taskModel_);
    // rfind at position 0 checks that the text begins with the expected prefix.
    EXPECT_EQ(text.rfind(c.want, 0), 0u) << text;
    if (std::string(c.name) != "not_a_library") {
      EXPECT_EQ(text, c.want);
    }
  }
  // A valid library with an absent task file fails later, at landmarker init, with a different
  // message.
  EXPECT_EQ(loadError(kStub, dir_ / "absent.task"),
            "MediaPipe FaceLandmarker init failed: stub landmarker cannot open " + (dir_ / "absent.task").string());
}

// With null handles the C functions write an error text and return null or -1.
TEST_F(NativeVisionTest, LoaderGuardsAgainstAMissingLibrary) {
  char error[64];
  std::memset(error, 'x', sizeof error);
  EXPECT_EQ(vpl_open(nullptr, error, sizeof error), nullptr);
  EXPECT_STREQ(error, "vision library path is null");

  float out[49152];
  EXPECT_EQ(
      vpl_process_bgra(nullptr, nullptr, nullptr, 1, 1, 4, 0, out, out, out, out, out, nullptr, error, sizeof error),
      -1);
  EXPECT_STREQ(error, "vision library is not open");

  // Texts are cut to the buffer size minus one byte; no buffer, no text.
  char small[8];
  EXPECT_EQ(vpl_create_context(nullptr, "model", 2, small, sizeof small), nullptr);
  // An 8-byte buffer receives seven characters and the terminator.
  EXPECT_STREQ(small, "vision ");
  EXPECT_EQ(vpl_create_context(nullptr, "model", 2, nullptr, 0), nullptr);
  std::memset(small, 'x', sizeof small);
  // A size of 0 leaves the buffer untouched even though the pointer is not null.
  EXPECT_EQ(vpl_create_context(nullptr, "model", 2, small, 0), nullptr);
  EXPECT_EQ(small[0], 'x');

  // Destroy and close are called with null handles and must simply return.
  vpl_destroy_context(nullptr, nullptr);
  vpl_close(nullptr);
}

// Whether process() returns tensors, returns nothing or throws, the buffer's lock count is back to
// 0 afterwards.
TEST_F(NativeVisionTest, ProcessesFramesInPlaceAndReleasesTheLock) {
  NativeVision vision(kStub, taskModel_);
  struct Case {
    const char* name;
    std::unique_ptr<PixelBuffer> buffer;
    bool wantTensors;
    std::string wantError;  // empty: no error
  };
  Case cases[] = {
      {"face", frame(64, 48, /*blue=*/51), true, ""},
      {"blank", frame(64, 48, /*blue=*/0), false, ""},
      {"landmarker_failure", frame(64, 48, 51, /*red=*/255), false,
       "native vision processing failed: stub landmarker failed"},
      {"unterminated_error_text", frame(64, 48, 51, /*red=*/254), false,
       "native vision processing failed: " + std::string(NativeVision::kErrorBufferSize, 'x')},
      {"yuv", std::make_unique<PixelBuffer>(kPixelFormat420YpCbCr8BiPlanarVideoRange, 64, 48, 64), false,
       "camera pixel format 875704438 is not 32BGRA"},
      {"no_bytes", std::make_unique<PixelBuffer>(kPixelFormat32BGRA, 64, 0, 256), false,
       "native vision processing failed: camera frame has no base address"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      const std::optional<GazeFrameTensors> tensors = vision.process(*c.buffer, /*timestampMilliseconds=*/1234);
      // Getting here when an error was expected fails the case.
      EXPECT_TRUE(c.wantError.empty());
      ASSERT_EQ(tensors.has_value(), c.wantTensors);
      if (tensors) {
        EXPECT_NO_THROW(tensors->validate());
        EXPECT_EQ(tensors->leftEye[0], 0.2f);
        // Size, stride and timestamp reach the library unchanged.
        EXPECT_EQ(tensors->contexts[0], 64);
        // contexts carries width, height, stride and timestamp, in that order.
        EXPECT_EQ(tensors->contexts[1], 48);
        EXPECT_EQ(tensors->contexts[2], 4 * 64 + 16);
        EXPECT_EQ(tensors->contexts[3], 1234);
      }
    } catch (const NativeVisionError& e) {
      EXPECT_EQ(e.description(), c.wantError);
    }
    EXPECT_EQ(c.buffer->lockCount(), 0);
  }
}

// After a failed reset, every process() call throws "native context is closed" until a reset
// succeeds.
TEST_F(NativeVisionTest, FailedResetClosesTheContextUntilAResetSucceeds) {
  NativeVision vision(kStub, taskModel_);
  const auto buffer = frame(8, 8, 51);
  ASSERT_TRUE(vision.process(*buffer, 1).has_value());

  fs::remove(taskModel_);
  try {
    vision.reset();
    ADD_FAILURE() << "reset succeeded without a model";
  } catch (const NativeVisionError& e) {
    EXPECT_EQ(e.kind(), NativeVisionError::Kind::create);
  }
  // Two attempts show that a failed process() does not reopen the context.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      vision.process(*buffer, 2);
      ADD_FAILURE() << "processed without a context";
    } catch (const NativeVisionError& e) {
      EXPECT_EQ(e.description(), "native vision processing failed: native context is closed");
    }
  }

  // Restoring the task file lets the next reset create a working context.
  std::ofstream(taskModel_) << "landmarker bundle";
  vision.reset();
  EXPECT_TRUE(vision.process(*buffer, 3).has_value());
}

}  // namespace
}  // namespace orvant

namespace orvant {
namespace {

// The real vision library of the bundle on a real portrait. Runs once the
// bundle holds libtorvane and its landmarker model, and the setup has placed
// the test portrait in the cache.
TEST(NativeVisionPortraitTest, PortraitGivesTensorsAndBlankFrameGivesNothing) {
  const fs::path resources = fs::path(getenv("ORVANT_BUNDLE_CONTENTS")) / "Resources";
  const fs::path library = resources / "libtorvane.so";
  const fs::path taskModel = resources / "face_landmarker.task";
  const fs::path portrait = fs::path(getenv("ORVANT_CACHE")) / "test_images/astronaut.png";
  // Any missing library, model or portrait skips the test instead of failing it.
  for (const fs::path& needed : {library, taskModel, portrait}) {
    if (!fs::exists(needed)) GTEST_SKIP() << needed << " is not there";
  }

  const cv::Mat bgr = cv::imread(portrait.string(), cv::IMREAD_COLOR);
  ASSERT_FALSE(bgr.empty());
  cv::Mat bgra;
  cv::cvtColor(bgr, bgra, cv::COLOR_BGR2BGRA);
  // Rows padded past 4 x width, as camera buffers often are.
  PixelBuffer face(kPixelFormat32BGRA, bgra.cols, bgra.rows, 4 * bgra.cols + 64);
  for (int row = 0; row < bgra.rows; ++row) {
    std::memcpy(face.mutableBytes() + row * face.bytesPerRow(), bgra.ptr(row), 4 * bgra.cols);
  }
  const PixelBuffer blank(kPixelFormat32BGRA, 640, 480, 4 * 640);

  NativeVision vision(library, taskModel);
  const std::optional<GazeFrameTensors> tensors = vision.process(face, /*timestampMilliseconds=*/0);
  ASSERT_TRUE(tensors.has_value());
  EXPECT_NO_THROW(tensors->validate());
  // The face fills the grid somewhere, and the eye crops are not empty.
  EXPECT_GT(std::count(tensors->faceGrid.begin(), tensors->faceGrid.end(), 1.0f), 0);
  EXPECT_NE(*std::max_element(tensors->leftEye.begin(), tensors->leftEye.end()),
            *std::min_element(tensors->leftEye.begin(), tensors->leftEye.end()));

  EXPECT_FALSE(vision.process(blank, /*timestampMilliseconds=*/33).has_value());
  // After reset the timestamp may go back to 0, although 33 was used before.
  vision.reset();
  EXPECT_TRUE(vision.process(face, /*timestampMilliseconds=*/0).has_value());
  // No lock is left on the portrait buffer after all three calls.
  EXPECT_EQ(face.lockCount(), 0);
}

}  // namespace
}  // namespace orvant
