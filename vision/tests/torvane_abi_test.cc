// The shipped library as the engine sees it: loaded from the bundle with
// dlopen, bound by name, run on a real portrait with the real landmarker.
#include <dlfcn.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "vision/gaze_preprocess.h"
#include "vision/tests/synthetic_face.h"
#include "vision/tests/torvane_c_client.h"
#include "vision/torvane.h"

namespace orvant {
namespace {

namespace fs = std::filesystem;

// All three paths hang off the ORVANT_BUNDLE_CONTENTS environment variable, so these tests need it
// set to the bundle directory whose Resources folder holds the library and the landmark model.
fs::path bundleResources() { return fs::path(std::getenv("ORVANT_BUNDLE_CONTENTS")) / "Resources"; }
fs::path libraryPath() { return bundleResources() / "libtorvane.so"; }
fs::path modelPath() { return bundleResources() / "face_landmarker.task"; }

// Runs a shell command and returns everything it printed to standard output, read in 4096-byte
// chunks; if the pipe cannot be opened the result is empty, so the caller's checks fail instead of
// the process crashing.
std::string commandOutput(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, n);
  pclose(pipe);
  return output;
}

TEST(TorvaneLibraryTest, ExportsOnlyItsFourFunctionsAndFindsOnnxRuntimeInTheBundle) {
  // With --defined-only every line has an address, a type and a name, so reading three tokens at a
  // time stays aligned; comparing whole sets means any extra exported symbol fails the test as
  // well as a missing one.
  std::istringstream symbols(commandOutput("nm -D --defined-only '" + libraryPath().string() + "'"));
  std::set<std::string> exported;
  std::string address, type, name;
  while (symbols >> address >> type >> name) exported.insert(name);
  EXPECT_EQ(exported, (std::set<std::string>{"vp_context_create", "vp_process_bgra", "vp_preprocess_rgb",
                                             "vp_context_destroy"}));

  // The run path must name $ORIGIN/../Frameworks so the loader finds libonnxruntime.so.1 relative
  // to the library's own directory; the next check confirms the file really sits there.
  const std::string dynamic = commandOutput("readelf -d '" + libraryPath().string() + "'");
  EXPECT_NE(dynamic.find("$ORIGIN/../Frameworks"), std::string::npos) << dynamic;
  EXPECT_TRUE(fs::exists(bundleResources() / "../Frameworks/libonnxruntime.so.1"));
}

TEST(TorvaneLibraryTest, CClientCallsAllFourFunctionsThroughDlopen) {
  // Rows are 4 x 64 + 12 = 268 bytes, so 12 bytes of padding follow each row's pixels and the
  // client has to step by the stride rather than by the width.
  const int width = 64, height = 48, stride = 4 * width + 12;
  const std::vector<uint8_t> blank(static_cast<size_t>(stride) * height, 90);
  const std::vector<float> landmarks = testing::flatten(testing::syntheticFace());
  char failure[512] = "";
  EXPECT_EQ(torvane_c_client_run(libraryPath().c_str(), modelPath().c_str(), blank.data(), width, height, stride,
                                 landmarks.data(), failure, sizeof failure),
            0)
      << failure;
}

// The library bound as the engine binds it.
class PortraitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path portrait = fs::path(std::getenv("ORVANT_CACHE")) / "test_images/astronaut.png";
    const cv::Mat bgr = cv::imread(portrait.string(), cv::IMREAD_COLOR);
    ASSERT_FALSE(bgr.empty()) << portrait << " is missing: run scripts/setup";
    cv::cvtColor(bgr, rgb_, cv::COLOR_BGR2RGB);
    // The camera's rows carry padding past the pixels.
    stride_ = 4 * bgr.cols + 64;
    bgra_.assign(static_cast<size_t>(stride_) * bgr.rows, 0);
    // This header wraps bgra_ without copying, and since its size and type already match, cvtColor
    // writes the converted pixels straight into the padded buffer; the padding bytes stay zero.
    cv::Mat frame(bgr.rows, bgr.cols, CV_8UC4, bgra_.data(), stride_);
    cv::cvtColor(bgr, frame, cv::COLOR_BGR2BGRA);

    // RTLD_NOW resolves every symbol at load time, so a missing dependency fails here and dlerror
    // explains why.
    library_ = dlopen(libraryPath().c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library_, nullptr) << dlerror();
    create_ = reinterpret_cast<vp_context_create_fn>(dlsym(library_, "vp_context_create"));
    process_ = reinterpret_cast<vp_process_bgra_fn>(dlsym(library_, "vp_process_bgra"));
    destroy_ = reinterpret_cast<vp_context_destroy_fn>(dlsym(library_, "vp_context_destroy"));
    // A fatal failure in SetUp skips the test body, so the test never calls through a null
    // function pointer.
    ASSERT_TRUE(create_ && process_ && destroy_);
  }
  void TearDown() override {
    if (library_ != nullptr) dlclose(library_);
  }

  cv::Mat rgb_;
  std::vector<uint8_t> bgra_;
  int stride_ = 0;
  void* library_ = nullptr;
  vp_context_create_fn create_ = nullptr;
  vp_process_bgra_fn process_ = nullptr;
  vp_context_destroy_fn destroy_ = nullptr;
};

// Mean luminance of a square of the crop (plane values back to 8-bit samples).
double cropLuminance(const std::vector<float>& eye, int row0, int col0, int side) {
  // Undoes the normalisation per channel (value x stdev + mean, then x 255) and weights the
  // channels with the same luma coefficients OpenCV uses for RGB to gray; a crop value of 0 in all
  // three planes gives about 117.
  const double mean[3] = {0.485, 0.456, 0.406}, stdev[3] = {0.229, 0.224, 0.225}, weight[3] = {0.299, 0.587, 0.114};
  double sum = 0;
  for (int row = row0; row < row0 + side; ++row) {
    for (int col = col0; col < col0 + side; ++col) {
      for (int c = 0; c < 3; ++c) {
        const double v = (eye[c * kEyeSide * kEyeSide + row * kEyeSide + col] * stdev[c] + mean[c]) * 255.0;
        sum += weight[c] * v;
      }
    }
  }
  return sum / (side * side);
}

TEST_F(PortraitTest, PortraitGivesEyeCropsOnTheIrisesAGridOverTheFaceAndAFinitePose) {
  char error[2048] = "";
  VisionContext* context = create_(modelPath().c_str(), VP_RUNNING_MODE_VIDEO, error, sizeof error);
  ASSERT_NE(context, nullptr) << error;

  std::vector<float> left(kEyeFloats), right(kEyeFloats), grid(kFaceGridFloats), landmarks(kLandmarkFloats),
      contexts(kContextFloats), raw(VP_RAW_LANDMARK_FLOATS);
  // Two frames of a stream: the first found by the detector, the second tracked.
  for (int64_t timestamp : {0, 33}) {
    SCOPED_TRACE(timestamp);
    // The frame goes in with its padded stride, and raw is read below as x, y, z triples indexed
    // by landmark number.
    ASSERT_EQ(process_(context, bgra_.data(), rgb_.cols, rgb_.rows, stride_, timestamp, left.data(), right.data(),
                       grid.data(), landmarks.data(), contexts.data(), raw.data(), error, sizeof error),
              0)
        << error;

    for (float v : raw) ASSERT_TRUE(std::isfinite(v));
    const cv::Point2f nose(raw[3 * landmark::kNoseTip], raw[3 * landmark::kNoseTip + 1]);

    // Each crop is centred on its iris: the crop's middle is the dark iris,
    // darker than the skin around the eye, and matches the portrait there.
    for (auto [eye, iris] : {std::pair{&left, landmark::kFirstIris}, {&right, landmark::kSecondIris}}) {
      SCOPED_TRACE(iris);
      // An 8 x 8 square at rows and columns 60 to 67 of the crop; it must be at least 20 gray
      // levels darker than the mean of the whole crop.
      const double middle = cropLuminance(*eye, 60, 60, 8);
      const double whole = cropLuminance(*eye, 0, 0, kEyeSide);
      EXPECT_LT(middle, whole - 20) << "middle " << middle << ", whole crop " << whole;

      const int ix = static_cast<int>(raw[3 * iris] * rgb_.cols), iy = static_cast<int>(raw[3 * iris + 1] * rgb_.rows);
      cv::Mat gray;
      cv::cvtColor(rgb_(cv::Rect(ix - 1, iy - 1, 3, 3)), gray, cv::COLOR_RGB2GRAY);
      EXPECT_NEAR(middle, cv::mean(gray)[0], 30);
    }

    // The grid covers the face: the nose's cell is set, the frame's corners
    // are not, and the covered cells are the box's.
    const int noseRow = static_cast<int>(nose.y * kFaceGridSide), noseCol = static_cast<int>(nose.x * kFaceGridSide);
    EXPECT_EQ(grid[noseRow * kFaceGridSide + noseCol], 1.0f);
    EXPECT_EQ(grid[0], 0.0f);
    EXPECT_EQ(grid[kFaceGridFloats - 1], 0.0f);
    double covered = 0;
    for (float v : grid) covered += v;
    EXPECT_GT(covered / kFaceGridFloats, 0.02);
    EXPECT_LT(covered / kFaceGridFloats, 0.5);
    // contexts[5] and [6] are the box's width and height and contexts[9] their product, so the
    // covered fraction of the grid should come close to the box area; contexts[7] is the box
    // centre's x.
    EXPECT_NEAR(contexts[5] * contexts[6], contexts[9], 1e-6);
    EXPECT_NEAR(covered / kFaceGridFloats, contexts[9], 0.1);
    EXPECT_NEAR(contexts[7], nose.x, 0.1);

    // Pose values are finite angles over pi.
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(std::isfinite(contexts[i]));
      EXPECT_LE(std::abs(contexts[i]), 1.0f);
    }
  }
  destroy_(context);
}

}  // namespace
}  // namespace orvant
