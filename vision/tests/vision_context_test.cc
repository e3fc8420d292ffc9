// The logic behind the C interface: argument checks, error buffers, the
// timestamps and images given to the landmarker, and what each failure leaves
// in the outputs. The landmarker is replaced by a recording stand-in so that
// these tests see exactly what reaches it and can make it fail.
#include "vision/vision_context.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vision/gaze_preprocess.h"
#include "vision/tests/synthetic_face.h"

namespace orvant {
namespace {

// Every output float starts at this value, so any float that differs from it afterwards was
// written by the code under test.
constexpr float kSentinel = -777.0f;

// What the stand-in landmarker does and what it saw.
struct FakeLandmarker {
  // Behaviour.
  bool failCreate = false;
  // Null gives a null error message; any other text goes out as a strdup copy that the code under
  // test must free.
  const char* failureMessage = nullptr;  // handed out as a heap copy
  // Nonzero makes fakeDetect return this code after it has recorded the image.
  int detectStatus = 0;
  // Makes fakeDetect throw an exception with an empty message before it records anything.
  bool throwEmpty = false;
  // When false, detection succeeds but puts no landmarks into the result.
  bool face = true;
  // The points returned on a face; tests shrink or grow this list to probe the 478-point limit.
  std::vector<Point3> landmarks = testing::syntheticFace();

  // Observations.
  std::string modelPath;
  FaceLandmarkerOptions options{};
  std::vector<int64_t> videoTimestamps;
  // Holds -999 when no context is watched.
  std::vector<int64_t> storedAtCall;  // the context's last timestamp during each call
  int imageCalls = 0;
  // Results allocated by fakeDetect and not yet released by fakeCloseResult; TearDown requires
  // this to be zero.
  int openResults = 0;
  int closeCalls = 0;
  // Only the descriptor is copied, so pixels keeps its own copy of the bytes it points at.
  MpImage image{};
  std::vector<uint8_t> pixels;
};

// The LandmarkerCalls entries are plain functions with no user pointer, so they reach the
// fixture's fake through this global, which SetUp sets and TearDown clears.
FakeLandmarker* fake = nullptr;
// Lets fakeDetectForVideo read the context's stored timestamp while the call is in progress.
VisionContext* watchedContext = nullptr;

char* heapCopy(const char* text) { return text == nullptr ? nullptr : strdup(text); }

// Options and model path are recorded before the failure check, so tests can inspect them even
// when creation fails; on success the fake itself serves as the landmarker handle.
FaceLandmarker* fakeCreate(const FaceLandmarkerOptions* options, char** errorMessage) {
  fake->options = *options;
  fake->modelPath = options->base_options.model_asset_path;
  if (fake->failCreate) {
    *errorMessage = heapCopy(fake->failureMessage);
    return nullptr;
  }
  return reinterpret_cast<FaceLandmarker*>(fake);
}

int fakeDetect(const MpImage* image, FaceLandmarkerResult* result, char** errorMessage) {
  if (fake->throwEmpty) throw std::runtime_error("");
  fake->image = *image;
  // The byte count assumes rows with no padding: 4 bytes per pixel for SBGRA and 3 otherwise, so a
  // 320 x 240 SRGB frame copies 230400 bytes.
  const size_t pixelBytes = image->image_frame.format == MP_IMAGE_FORMAT_SBGRA ? 4 : 3;
  const size_t bytes = pixelBytes * static_cast<size_t>(image->image_frame.width) * image->image_frame.height;
  fake->pixels.assign(image->image_frame.image_buffer, image->image_frame.image_buffer + bytes);
  if (fake->detectStatus != 0) {
    *errorMessage = heapCopy(fake->failureMessage);
    return fake->detectStatus;
  }
  // With no face the result is left as the caller passed it, and nothing is allocated.
  if (!fake->face) return 0;
  // The trailing () zero-initialises the array; fakeCloseResult frees it with the matching
  // delete[].
  auto* face = new NormalizedLandmarks{new NormalizedLandmark[fake->landmarks.size()](),
                                       static_cast<uint32_t>(fake->landmarks.size())};
  for (size_t i = 0; i < fake->landmarks.size(); ++i) {
    face->landmarks[i].x = fake->landmarks[i].x;
    face->landmarks[i].y = fake->landmarks[i].y;
    face->landmarks[i].z = fake->landmarks[i].z;
  }
  result->face_landmarks = face;
  result->face_landmarks_count = 1;
  // Paired with the decrement in fakeCloseResult, so a result that is never closed shows up in
  // TearDown.
  ++fake->openResults;
  return 0;
}

int fakeDetectImage(FaceLandmarker*, const MpImage* image, FaceLandmarkerResult* result, char** errorMessage) {
  ++fake->imageCalls;
  return fakeDetect(image, result, errorMessage);
}

// Records both the timestamp passed in and the context's stored value at that moment, which lets a
// test prove the context updates lastTimestamp before it calls detection.
int fakeDetectForVideo(FaceLandmarker*, const MpImage* image, int64_t timestampMs, FaceLandmarkerResult* result,
                       char** errorMessage) {
  fake->videoTimestamps.push_back(timestampMs);
  fake->storedAtCall.push_back(watchedContext != nullptr ? watchedContext->lastTimestamp : -999);
  return fakeDetect(image, result, errorMessage);
}

// Resetting the result clears face_landmarks, so a second close of the same result frees nothing
// and leaves the count unchanged.
void fakeCloseResult(FaceLandmarkerResult* result) {
  if (result->face_landmarks != nullptr) {
    delete[] result->face_landmarks->landmarks;
    delete result->face_landmarks;
    --fake->openResults;
  }
  *result = {};
}

// Counts closes and hands back a heap message that the code under test has to free.
int fakeClose(FaceLandmarker*, char** errorMessage) {
  ++fake->closeCalls;
  *errorMessage = heapCopy("closing message the library must release");
  return 0;
}

// Entries follow the order of LandmarkerCalls: create, image detection, video detection, result
// release, close.
const LandmarkerCalls kFakeCalls = {fakeCreate, fakeDetectImage, fakeDetectForVideo, fakeCloseResult, fakeClose};

// A BGRA frame, by default with rows that carry padding bytes that must not
// be read as pixels.
struct BgraFrame {
  int width = 320;
  int height = 240;
  int stride = 4 * 320 + 16;
  std::vector<uint8_t> bytes;

  // The initialisers run in declaration order, so stride uses width = 320 before bytes is sized
  // from it; padding bytes keep the 0xEE fill. Each pixel can be identified by its bytes: at (300,
  // 10), blue is 44 (300 mod 256), green 10 and red 54 (310 mod 256).
  explicit BgraFrame(int padding = 16) : stride(4 * width + padding), bytes(static_cast<size_t>(stride) * height, 0xEE) {
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        uint8_t* p = &bytes[static_cast<size_t>(y) * stride + 4 * x];
        p[0] = static_cast<uint8_t>(x);      // blue
        p[1] = static_cast<uint8_t>(y);      // green
        p[2] = static_cast<uint8_t>(x + y);  // red
        p[3] = 255;
      }
    }
  }
};

struct Outputs {
  std::vector<float> left = std::vector<float>(kEyeFloats, kSentinel);
  std::vector<float> right = std::vector<float>(kEyeFloats, kSentinel);
  std::vector<float> grid = std::vector<float>(kFaceGridFloats, kSentinel);
  std::vector<float> landmarks = std::vector<float>(kLandmarkFloats, kSentinel);
  std::vector<float> contexts = std::vector<float>(kContextFloats, kSentinel);
  // 1434 raw floats plus 8 more, so rawWritten also catches writes past the 1434th float.
  std::vector<float> raw = std::vector<float>(1434 + 8, kSentinel);

  // Checks only the five tensor outputs; raw is counted separately by rawWritten.
  bool fiveUntouched() const {
    for (const std::vector<float>* b : {&left, &right, &grid, &landmarks, &contexts}) {
      for (float v : *b) {
        if (v != kSentinel) return false;
      }
    }
    return true;
  }
  size_t rawWritten() const {
    size_t n = 0;
    for (float v : raw) n += v != kSentinel;
    return n;
  }
};

class VisionContextTest : public ::testing::Test {
 protected:
  void SetUp() override { fake = &fake_; }
  void TearDown() override {
    // context_ may be null here, because destroy ignores null, as
    // DestroyIgnoresNullAndClosesTheLandmarker shows.
    destroyVisionContext(kFakeCalls, context_);
    EXPECT_EQ(fake_.openResults, 0) << "a landmarker result was not released";
    fake = nullptr;
    watchedContext = nullptr;
  }

  // Always uses the same model path and makes the new context the one fakeDetectForVideo watches.
  VisionContext* create(int32_t mode) {
    char error[128] = "";
    context_ = createVisionContext(kFakeCalls, "/models/face_landmarker.task", mode, error, sizeof error);
    EXPECT_NE(context_, nullptr) << error;
    watchedContext = context_;
    return context_;
  }

  // The error buffer starts as "untouched", so a returned text shows whether the call wrote
  // anything; frame and outputs come from the fixture.
  int32_t process(int64_t timestamp, std::string* text = nullptr) {
    char error[512] = "untouched";
    const int32_t code = processBgra(kFakeCalls, context_, frame_.bytes.data(), frame_.width, frame_.height,
                                     frame_.stride, timestamp, out_.left.data(), out_.right.data(),
                                     out_.grid.data(), out_.landmarks.data(), out_.contexts.data(), out_.raw.data(),
                                     error, sizeof error);
    if (text != nullptr) *text = error;
    return code;
  }

  FakeLandmarker fake_;
  VisionContext* context_ = nullptr;
  BgraFrame frame_;
  Outputs out_;
};

TEST_F(VisionContextTest, CreateChecksItsArgumentsAndPassesTheOptions) {
  struct Case {
    const char* name;
    const char* path;
    int32_t mode;
  };
  // A null path and modes outside 1 and 2 must all fail with one shared text and must not reach
  // the landmarker, which the empty modelPath check below confirms.
  const Case kCases[] = {
      {"null path", nullptr, 2},
      {"mode 0", "/models/face_landmarker.task", 0},
      {"mode 3", "/models/face_landmarker.task", 3},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    char error[64] = "";
    EXPECT_EQ(createVisionContext(kFakeCalls, c.path, c.mode, error, sizeof error), nullptr);
    EXPECT_STREQ(error, "invalid model path or running mode");
  }
  EXPECT_TRUE(fake_.modelPath.empty()) << "the landmarker must not be created for bad arguments";

  for (int32_t mode : {1, 2}) {
    SCOPED_TRACE(mode);
    VisionContext* context = createVisionContext(kFakeCalls, "/models/face_landmarker.task", mode, nullptr, 0);
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(context->runningMode, mode);
    EXPECT_EQ(context->lastTimestamp, -1);
    EXPECT_EQ(fake_.modelPath, "/models/face_landmarker.task");
    const FaceLandmarkerOptions& o = fake_.options;
    EXPECT_EQ(o.base_options.model_asset_buffer, nullptr);
    EXPECT_EQ(o.base_options.model_asset_buffer_count, 0u);
    // Mode 2 maps to VIDEO and mode 1 to IMAGE; the remaining options are fixed whatever the mode.
    EXPECT_EQ(o.running_mode, mode == 2 ? VIDEO : IMAGE);
    EXPECT_EQ(o.num_faces, 1);
    EXPECT_EQ(o.min_face_detection_confidence, 0.5f);
    EXPECT_EQ(o.min_face_presence_confidence, 0.5f);
    EXPECT_EQ(o.min_tracking_confidence, 0.5f);
    EXPECT_FALSE(o.output_face_blendshapes);
    EXPECT_FALSE(o.output_facial_transformation_matrixes);
    EXPECT_EQ(o.result_callback, nullptr);
    destroyVisionContext(kFakeCalls, context);
  }
  // One close for each context destroyed in the loop.
  EXPECT_EQ(fake_.closeCalls, 2);
}

TEST_F(VisionContextTest, CreateReportsTheLandmarkersFailure) {
  struct Case {
    const char* name;
    const char* message;
    const char* want;
  };
  // The landmarker's message is passed on word for word; a null message becomes the generic text.
  const Case kCases[] = {
      {"with a message", "face_landmarker.task: no such file", "face_landmarker.task: no such file"},
      {"without a message", nullptr, "unknown vision error"},
  };
  fake_.failCreate = true;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fake_.failureMessage = c.message;
    char error[64] = "";
    EXPECT_EQ(createVisionContext(kFakeCalls, "/missing.task", 2, error, sizeof error), nullptr);
    EXPECT_STREQ(error, c.want);
  }
}

TEST_F(VisionContextTest, DestroyIgnoresNullAndClosesTheLandmarker) {
  destroyVisionContext(kFakeCalls, nullptr);
  EXPECT_EQ(fake_.closeCalls, 0);
  create(1);
  destroyVisionContext(kFakeCalls, context_);
  // Cleared so that TearDown does not destroy the same context a second time.
  context_ = nullptr;
  EXPECT_EQ(fake_.closeCalls, 1);
}

TEST_F(VisionContextTest, ProcessChecksItsArgumentsBeforeAnythingElse) {
  create(2);
  VisionContext noLandmarker{nullptr, 2, -1};
  struct Case {
    const char* name;
    VisionContext* context;
    bool nullPixels;
    int width, height, stride;
    int nullOutput;  // index into the five outputs, or -1
    const char* want;
  };
  const int w = frame_.width, h = frame_.height;
  // Every case must return -1 before any output, raw float or landmarker call is touched. Bad
  // frames or contexts share one text and null outputs another; a stride of exactly 4 x width is
  // valid. With a width of 0x40000000, 4 x width is 2^32, which does not fit in 32 bits.
  const Case kCases[] = {
      {"null context", nullptr, false, w, h, 4 * w, -1, "invalid BGRA frame or vision context"},
      {"zero height", context_, false, w, 0, 4 * w, -1, "invalid BGRA frame or vision context"},
      {"zero width", context_, false, 0, h, 4 * w, -1, "invalid BGRA frame or vision context"},
      {"negative width", context_, false, -1, h, 4 * w, -1, "invalid BGRA frame or vision context"},
      {"null pixels", context_, true, w, h, 4 * w, -1, "invalid BGRA frame or vision context"},
      {"context without landmarker", &noLandmarker, false, w, h, 4 * w, -1, "invalid BGRA frame or vision context"},
      {"stride 4 x width - 1", context_, false, w, h, 4 * w - 1, -1, "invalid BGRA frame or vision context"},
      {"width overflowing 4 x width", context_, false, 0x40000000, h, 4 * w, -1,
       "invalid BGRA frame or vision context"},
      {"null left eye", context_, false, w, h, 4 * w, 0, "one or more output tensors are null"},
      {"null right eye", context_, false, w, h, 4 * w, 1, "one or more output tensors are null"},
      {"null face grid", context_, false, w, h, 4 * w, 2, "one or more output tensors are null"},
      {"null landmarks", context_, false, w, h, 4 * w, 3, "one or more output tensors are null"},
      {"null contexts", context_, false, w, h, 4 * w, 4, "one or more output tensors are null"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    float* buffers[5] = {out_.left.data(), out_.right.data(), out_.grid.data(), out_.landmarks.data(),
                         out_.contexts.data()};
    if (c.nullOutput >= 0) buffers[c.nullOutput] = nullptr;
    char error[64] = "";
    EXPECT_EQ(processBgra(kFakeCalls, c.context, c.nullPixels ? nullptr : frame_.bytes.data(), c.width, c.height,
                          c.stride, 100, buffers[0], buffers[1], buffers[2], buffers[3], buffers[4], out_.raw.data(),
                          error, sizeof error),
              -1);
    EXPECT_STREQ(error, c.want);
    EXPECT_TRUE(out_.fiveUntouched());
    EXPECT_EQ(out_.rawWritten(), 0u);
  }
  // Rejected calls never reach detection and leave the stored timestamp at its initial -1.
  EXPECT_TRUE(fake_.videoTimestamps.empty());
  EXPECT_EQ(context_->lastTimestamp, -1);
}

TEST_F(VisionContextTest, ErrorTextIsCutToTheBufferSize) {
  create(2);
  struct Case {
    const char* name;
    size_t size;
    const char* want;  // buffer contents afterwards
  };
  // At most size - 1 bytes of text followed by a terminator: size 8 keeps "invalid", size 1 keeps
  // only the terminator, size 0 leaves the buffer as it was.
  const Case kCases[] = {
      {"size 8 keeps 7 bytes", 8, "invalid"},
      {"size 1 keeps only the terminator", 1, ""},
      {"size 0 writes nothing", 0, "xxxxxxxxxxxxxxx"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    char error[16] = "xxxxxxxxxxxxxxx";
    EXPECT_EQ(processBgra(kFakeCalls, nullptr, frame_.bytes.data(), 1, 1, 4, 0, nullptr, nullptr, nullptr, nullptr,
                          nullptr, nullptr, error, c.size),
              -1);
    EXPECT_STREQ(error, c.want);
    // The bytes from index size up to the final terminator must still be 'x': 7 bytes for size 8,
    // 15 for size 0.
    const size_t rest = sizeof error - 1 - c.size;
    EXPECT_EQ(std::string(error + c.size, rest), std::string(rest, 'x')) << "bytes past the size were written";
  }
  // A null buffer with a size is never written.
  EXPECT_EQ(processBgra(kFakeCalls, nullptr, nullptr, 1, 1, 4, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
                        nullptr, nullptr, 64),
            -1);
}

TEST_F(VisionContextTest, VideoTimestampsAlwaysIncreaseAndAreStoredBeforeDetection) {
  struct Case {
    const char* name;
    std::vector<int64_t> given;
    std::vector<int64_t> want;
  };
  // Each timestamp becomes max(given, last + 1), with last starting at -1: 100, 100, 50 becomes
  // 100, 101, 102, and -5 becomes 0; increasing values keep their gaps.
  const Case kCases[] = {
      {"repeated and earlier", {100, 100, 50}, {100, 101, 102}},
      {"negative first", {-5}, {0}},
      {"gaps kept", {0, 33, 66, 1000}, {0, 33, 66, 1000}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a new context, so its stored timestamp is -1 again.
    destroyVisionContext(kFakeCalls, context_);
    fake_.videoTimestamps.clear();
    fake_.storedAtCall.clear();
    create(2);
    for (int64_t t : c.given) EXPECT_EQ(process(t), 0);
    EXPECT_EQ(fake_.videoTimestamps, c.want);
    // Equality with the values sent proves the new timestamp was stored before detection ran.
    EXPECT_EQ(fake_.storedAtCall, c.want);
    EXPECT_EQ(context_->lastTimestamp, c.want.back());
  }
  EXPECT_EQ(fake_.imageCalls, 0);
}

TEST_F(VisionContextTest, FailedDetectionStillAdvancesTheTimestamp) {
  create(2);
  fake_.detectStatus = 3;
  fake_.failureMessage = "graph failed";
  std::string text;
  EXPECT_EQ(process(100, &text), -2);
  EXPECT_EQ(text, "graph failed");
  fake_.detectStatus = 0;
  // The failed call still stored 100, so the same timestamp is raised to 101.
  EXPECT_EQ(process(100), 0);
  EXPECT_EQ(fake_.videoTimestamps, (std::vector<int64_t>{100, 101}));
}

TEST_F(VisionContextTest, ImageModeIgnoresTimestamps) {
  create(1);
  EXPECT_EQ(process(100), 0);
  EXPECT_EQ(process(50), 0);
  EXPECT_EQ(fake_.imageCalls, 2);
  EXPECT_TRUE(fake_.videoTimestamps.empty());
  // Image mode goes through image detection only and never stores a timestamp.
  EXPECT_EQ(context_->lastTimestamp, -1);
}

TEST_F(VisionContextTest, LandmarkerSeesThePackedRgbFrame) {
  create(2);
  ASSERT_EQ(process(0), 0);
  EXPECT_EQ(fake_.image.type, MP_IMAGE_TYPE_IMAGE_FRAME);
  EXPECT_EQ(fake_.image.image_frame.format, MP_IMAGE_FORMAT_SRGB);
  EXPECT_EQ(fake_.image.image_frame.width, frame_.width);
  EXPECT_EQ(fake_.image.image_frame.height, frame_.height);
  // The padded frame reaches the landmarker as packed RGB: byte 0 is the BGRA red (x + y), byte 1
  // green (y), byte 2 blue (x).
  for (int y = 0; y < frame_.height; ++y) {
    for (int x = 0; x < frame_.width; ++x) {
      const uint8_t* rgb = &fake_.pixels[3 * (static_cast<size_t>(y) * frame_.width + x)];
      ASSERT_EQ(rgb[0], static_cast<uint8_t>(x + y)) << x << "," << y;
      ASSERT_EQ(rgb[1], static_cast<uint8_t>(y));
      ASSERT_EQ(rgb[2], static_cast<uint8_t>(x));
    }
  }
}

// A frame whose rows hold exactly its pixels is not converted as a whole: the
// landmarker reads it in place, and the five outputs are those of the packed
// RGB copy that a padded frame gets.
TEST_F(VisionContextTest, TightlyPackedFrameIsReadInPlaceWithTheSameOutputs) {
  create(1);
  fake_.landmarks = testing::syntheticFace();
  ASSERT_EQ(process(0), 0);
  const Outputs fromCopy = out_;

  const BgraFrame tight(/*padding=*/0);
  out_ = Outputs();
  // Same pixel values as the fixture frame, with no padding; a null error buffer with size 0 is
  // accepted.
  ASSERT_EQ(processBgra(kFakeCalls, context_, tight.bytes.data(), tight.width, tight.height, tight.stride, 0,
                        out_.left.data(), out_.right.data(), out_.grid.data(), out_.landmarks.data(),
                        out_.contexts.data(), out_.raw.data(), nullptr, 0),
            0);
  EXPECT_EQ(fake_.image.image_frame.format, MP_IMAGE_FORMAT_SBGRA);
  // Pointer equality shows the landmarker got the caller's buffer itself, not a copy.
  EXPECT_EQ(fake_.image.image_frame.image_buffer, tight.bytes.data());
  EXPECT_EQ(fake_.image.image_frame.width, tight.width);
  EXPECT_EQ(fake_.image.image_frame.height, tight.height);
  EXPECT_EQ(out_.left, fromCopy.left);
  EXPECT_EQ(out_.right, fromCopy.right);
  EXPECT_EQ(out_.grid, fromCopy.grid);
  EXPECT_EQ(out_.landmarks, fromCopy.landmarks);
  EXPECT_EQ(out_.contexts, fromCopy.contexts);
}

TEST_F(VisionContextTest, DetectionOutcomesAndWhatTheyLeaveInTheOutputs) {
  struct Case {
    const char* name;
    int detectStatus;
    const char* message;
    bool face;
    size_t landmarkCount;
    int32_t wantCode;
    const char* wantText;
    bool wantFiveWritten;
    size_t wantRawFloats;
  };
  // A failed detection returns -2 with its text or the generic one; no face returns 1 with no
  // text; 477 points return -2, yet the 1431 raw floats (477 x 3) are already written; 478 or more
  // points write all five outputs and exactly 1434 raw floats.
  const Case kCases[] = {
      {"detect failed with a message", 1, "tracking lost", true, 478, -2, "tracking lost", false, 0},
      {"detect failed without a message", 1, nullptr, true, 478, -2, "unknown vision error", false, 0},
      {"no face", 0, nullptr, false, 478, 1, "untouched", false, 0},
      {"477 landmarks", 0, nullptr, true, 477, -2, "FaceLandmarker returned fewer than 478 points", false, 1431},
      {"478 landmarks", 0, nullptr, true, 478, 0, "untouched", true, 1434},
      {"more than 478 landmarks", 0, nullptr, true, 500, 0, "untouched", true, 1434},
  };
  create(2);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    out_ = Outputs();
    fake_.detectStatus = c.detectStatus;
    fake_.failureMessage = c.message;
    fake_.face = c.face;
    // Restored each time because the previous case may have shrunk the list; resize then cuts it
    // or pads it with the given point.
    fake_.landmarks = testing::syntheticFace();
    fake_.landmarks.resize(c.landmarkCount, Point3{0.5f, 0.5f, 0.25f});
    std::string text;
    EXPECT_EQ(process(0, &text), c.wantCode);
    EXPECT_EQ(text, c.wantText);
    EXPECT_EQ(out_.fiveUntouched(), !c.wantFiveWritten);
    EXPECT_EQ(out_.rawWritten(), c.wantRawFloats);
    if (c.wantRawFloats > 0) {
      // Raw floats are x, y, z per landmark, so landmark i starts at index 3 x i.
      EXPECT_EQ(out_.raw[3 * landmark::kFirstIris], fake_.landmarks[landmark::kFirstIris].x);
      EXPECT_EQ(out_.raw[3 * landmark::kFirstIris + 1], fake_.landmarks[landmark::kFirstIris].y);
    }
  }
}

TEST_F(VisionContextTest, ExceptionsBecomeMinusTwoWithTheirMessage) {
  create(2);
  // A chin landmark that is not a number makes the pose solver raise an error.
  fake_.landmarks[landmark::kChin] = {NAN, NAN, 0.0f};
  std::string text;
  EXPECT_EQ(process(0, &text), -2);
  // rfind with position 0 only matches at the start, so this checks that the text begins with
  // "OpenCV".
  EXPECT_EQ(text.rfind("OpenCV", 0), 0u) << text;

  // An error without a message.
  fake_.throwEmpty = true;
  // Timestamps 0, 1, 2 keep rising, so the timestamp rule plays no part in these results.
  EXPECT_EQ(process(1, &text), -2);
  EXPECT_EQ(text, "unknown vision error");

  // The context stays usable.
  fake_.throwEmpty = false;
  fake_.landmarks = testing::syntheticFace();
  EXPECT_EQ(process(2), 0);
}

TEST(PreprocessRgbTest, ChecksItsArgumentsAndRunsWithEnoughLandmarks) {
  const int w = 320, h = 240;
  // Sized for the padded stride 3 x width + 8, so both stride cases stay inside the buffer.
  const std::vector<uint8_t> pixels(static_cast<size_t>(3 * w + 8) * h, 255);
  const std::vector<float> landmarks = testing::flatten(testing::syntheticFace());
  struct Case {
    const char* name;
    bool nullPixels;
    int width, height, stride;
    bool nullLandmarks;
    size_t count;
    int32_t wantCode;
    const char* wantText;
  };
  // Unlike processBgra, too few landmarks here is an argument error (-1), not -2; a stride below 3
  // x width is rejected and padded rows are accepted.
  const Case kCases[] = {
      {"null pixels", true, w, h, 3 * w, false, 478, -1, "invalid RGB frame or landmark array"},
      {"zero width", false, 0, h, 3 * w, false, 478, -1, "invalid RGB frame or landmark array"},
      {"zero height", false, w, 0, 3 * w, false, 478, -1, "invalid RGB frame or landmark array"},
      {"stride 3 x width - 1", false, w, h, 3 * w - 1, false, 478, -1, "invalid RGB frame or landmark array"},
      {"null landmarks", false, w, h, 3 * w, true, 478, -1, "invalid RGB frame or landmark array"},
      {"477 landmarks", false, w, h, 3 * w, false, 477, -1, "invalid RGB frame or landmark array"},
      {"478 landmarks", false, w, h, 3 * w, false, 478, 0, "untouched"},
      {"padded rows", false, w, h, 3 * w + 8, false, 478, 0, "untouched"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Outputs out;
    char error[64] = "untouched";
    EXPECT_EQ(preprocessRgb(c.nullPixels ? nullptr : pixels.data(), c.width, c.height, c.stride,
                            c.nullLandmarks ? nullptr : landmarks.data(), c.count, out.left.data(),
                            out.right.data(), out.grid.data(), out.landmarks.data(), out.contexts.data(), error,
                            sizeof error),
              c.wantCode);
    EXPECT_STREQ(error, c.wantText);
    // Any failure must leave all five outputs untouched; success must write them.
    EXPECT_EQ(out.fiveUntouched(), c.wantCode != 0);
    if (c.wantCode == 0) {
      EXPECT_NEAR(out.left[0], 2.248908f, 1e-5);  // a white pixel
    }
  }
}

TEST(PreprocessRgbTest, ErrorsOfTheImageLibraryBecomeMinusTwo) {
  const int w = 320, h = 240;
  const std::vector<uint8_t> pixels(static_cast<size_t>(3 * w) * h, 128);
  std::vector<Point3> face = testing::syntheticFace();
  // An infinite mouth coordinate makes the image library fail, and that failure must come back as
  // -2 with the library's text.
  face[landmark::kMouthFirst] = {INFINITY, 0.5f, 0.0f};
  const std::vector<float> landmarks = testing::flatten(face);
  Outputs out;
  char error[512] = "";
  EXPECT_EQ(preprocessRgb(pixels.data(), w, h, 3 * w, landmarks.data(), 478, out.left.data(), out.right.data(),
                          out.grid.data(), out.landmarks.data(), out.contexts.data(), error, sizeof error),
            -2);
  EXPECT_EQ(std::string(error).rfind("OpenCV", 0), 0u) << error;
}

}  // namespace
}  // namespace orvant
