// The bundled default gaze models on a real face, through the bundle's
// libtorvane and the engine's own runner. The models read each eye twice: in
// its crop (the iris against the eye's white) and from the landmarks (the
// iris against the eye corners), the crop only where the eye's white shows.
// So the portrait is used two ways: in colour, made to look at screen points
// by the synthetic user's eye model and read by the real landmarker; and in
// grey, where no white shows, with its landmarks moved as an eye movement
// would move them and turned into tensors by vp_preprocess_rgb.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "engine/core/coreml_gaze_runner.h"
#include "testing/synthetic_users/synthetic_user.h"
#include "vision/torvane.h"

namespace orvant {
namespace {

namespace fs = std::filesystem;

constexpr int kWindow = 7;
// MediaPipe landmark numbers.
constexpr int kFirstOuter = 33, kFirstInner = 133, kSecondInner = 362, kSecondOuter = 263;
constexpr int kFirstIris = 468, kSecondIris = 473;

fs::path resources() { return fs::path(std::getenv("ORVANT_BUNDLE_CONTENTS")) / "Resources"; }

// The portrait (in colour, or in grey levels), its pixels and its 478
// landmarks found once per test program by the real landmarker.
class Portrait {
 public:
  static const Portrait& colour() {
    static const Portrait portrait(false);
    return portrait;
  }
  static const Portrait& grey() {
    static const Portrait portrait(true);
    return portrait;
  }

  const std::string& error() const { return error_; }
  const cv::Mat& bgr() const { return bgr_; }
  const cv::Mat& rgb() const { return rgb_; }
  const std::vector<float>& landmarks() const { return landmarks_; }
  vp_preprocess_rgb_fn preprocess() const { return preprocess_; }
  vp_process_bgra_fn process() const { return process_; }
  vp_context_create_fn create() const { return create_; }
  vp_context_destroy_fn destroy() const { return destroy_; }

 private:
  explicit Portrait(bool grey) {
    const fs::path path = fs::path(std::getenv("ORVANT_CACHE")) / "test_images/astronaut.png";
    bgr_ = cv::imread(path.string(), cv::IMREAD_COLOR);
    if (bgr_.empty()) {
      error_ = path.string() + " is missing: run scripts/setup";
      return;
    }
    if (grey) {
      cv::Mat levels;
      cv::cvtColor(bgr_, levels, cv::COLOR_BGR2GRAY);
      cv::cvtColor(levels, bgr_, cv::COLOR_GRAY2BGR);
    }
    cv::cvtColor(bgr_, rgb_, cv::COLOR_BGR2RGB);
    cv::Mat bgra;
    cv::cvtColor(bgr_, bgra, cv::COLOR_BGR2BGRA);

    // The library stays loaded for the whole test program.
    void* library = dlopen((resources() / "libtorvane.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      error_ = dlerror();
      return;
    }
    create_ = reinterpret_cast<vp_context_create_fn>(dlsym(library, "vp_context_create"));
    process_ = reinterpret_cast<vp_process_bgra_fn>(dlsym(library, "vp_process_bgra"));
    destroy_ = reinterpret_cast<vp_context_destroy_fn>(dlsym(library, "vp_context_destroy"));
    preprocess_ = reinterpret_cast<vp_preprocess_rgb_fn>(dlsym(library, "vp_preprocess_rgb"));
    if (!create_ || !process_ || !destroy_ || !preprocess_) {
      error_ = "libtorvane lacks an export";
      return;
    }
    char text[512] = "";
    VisionContext* context =
        create_((resources() / "face_landmarker.task").c_str(), VP_RUNNING_MODE_IMAGE, text, sizeof text);
    if (context == nullptr) {
      error_ = text;
      return;
    }
    std::vector<float> left(VP_EYE_FLOATS), right(VP_EYE_FLOATS), grid(VP_FACE_GRID_FLOATS),
        offsets(VP_LANDMARK_FLOATS), contexts(VP_CONTEXT_FLOATS);
    landmarks_.assign(VP_RAW_LANDMARK_FLOATS, 0);
    const int32_t result = process_(context, bgra.data, bgra.cols, bgra.rows, static_cast<int32_t>(bgra.step[0]), 0,
                                    left.data(), right.data(), grid.data(), offsets.data(), contexts.data(),
                                    landmarks_.data(), text, sizeof text);
    destroy_(context);
    if (result != 0) error_ = "no face in the portrait: " + std::string(text);
  }

  std::string error_;
  cv::Mat bgr_, rgb_;
  std::vector<float> landmarks_;
  vp_preprocess_rgb_fn preprocess_ = nullptr;
  vp_process_bgra_fn process_ = nullptr;
  vp_context_create_fn create_ = nullptr;
  vp_context_destroy_fn destroy_ = nullptr;
};

float& coordinate(std::vector<float>& points, int landmark, int axis) { return points[3 * landmark + axis]; }

// Distance between the corners of the first eye, in normalised x units (the
// portrait is square, so x and y units are the same length).
float eyeWidth(std::vector<float> points) {
  const float dx = coordinate(points, kFirstInner, 0) - coordinate(points, kFirstOuter, 0);
  const float dy = coordinate(points, kFirstInner, 1) - coordinate(points, kFirstOuter, 1);
  return std::hypot(dx, dy);
}

// Both iris centres of the grey portrait moved by `right` and `down` eye widths.
std::vector<float> withIrisesMoved(double right, double down) {
  std::vector<float> points = Portrait::grey().landmarks();
  const float width = eyeWidth(points);
  for (int iris : {kFirstIris, kSecondIris}) {
    coordinate(points, iris, 0) += static_cast<float>(right * width);
    coordinate(points, iris, 1) += static_cast<float>(down * width);
  }
  return points;
}

class BaselineGazeModelsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const Portrait* portrait : {&Portrait::colour(), &Portrait::grey()}) {
      if (!portrait->error().empty()) FAIL() << portrait->error();
    }
    const fs::path models = resources() / "models/coreml";
    runner_ = std::make_unique<CoreMLGazeRunner>(models / "v25_mptask_encoder.mlmodelc",
                                                 models / "v25_mptask_gru_head.mlmodelc");
  }

  // The grey portrait's tensors with these landmarks, as the vision library
  // makes them.
  GazeFrameTensors tensors(const std::vector<float>& points) {
    const Portrait& portrait = Portrait::grey();
    GazeFrameTensors t{std::vector<float>(VP_EYE_FLOATS), std::vector<float>(VP_EYE_FLOATS),
                       std::vector<float>(VP_FACE_GRID_FLOATS), std::vector<float>(VP_LANDMARK_FLOATS),
                       std::vector<float>(VP_CONTEXT_FLOATS)};
    char text[256] = "";
    const int32_t result = portrait.preprocess()(
        portrait.rgb().data, portrait.rgb().cols, portrait.rgb().rows, static_cast<int32_t>(portrait.rgb().step[0]),
        points.data(), points.size() / 3, t.leftEye.data(), t.rightEye.data(), t.faceGrid.data(), t.landmarks.data(),
        t.contexts.data(), text, sizeof text);
    EXPECT_EQ(result, 0) << text;
    return t;
  }

  // The point for a face held still for a whole window.
  GazePrediction stillPoint(const GazeFrameTensors& t) {
    runner_->reset();
    GazePrediction p;
    for (int i = 0; i < kWindow; ++i) p = runner_->predict(t);
    return p;
  }
  GazePrediction stillPoint(const std::vector<float>& points) { return stillPoint(tensors(points)); }

  // The colour portrait as a synthetic user 60 cm from a 34.5 cm wide 16:9
  // screen below the camera, looking at the screen point (x, y) (0..1 across
  // and down): one camera frame, read by the real landmarker.
  GazePrediction lookingAt(double x, double y) {
    const Portrait& portrait = Portrait::colour();
    static const synthetic::SyntheticUser user(portrait.bgr(), portrait.landmarks(), synthetic::Scene{});
    cv::RNG rng(static_cast<uint64_t>(1000 * x + 10 * y + 1));
    cv::Mat frame;
    user.render(x * user.scene().screenWidthPx, y * user.scene().screenHeightPx, {}, rng, frame);
    char text[512] = "";
    // One landmarker in image mode reads every frame of the test, each on
    // its own: loading it is most of the work of one frame.
    if (!landmarker_) {
      VisionContext* made = portrait.create()((resources() / "face_landmarker.task").c_str(),
                                              VP_RUNNING_MODE_IMAGE, text, sizeof text);
      if (made == nullptr) {
        ADD_FAILURE() << text;
        return {};
      }
      landmarker_ = std::unique_ptr<VisionContext, vp_context_destroy_fn>(made, portrait.destroy());
    }
    GazeFrameTensors t{std::vector<float>(VP_EYE_FLOATS), std::vector<float>(VP_EYE_FLOATS),
                       std::vector<float>(VP_FACE_GRID_FLOATS), std::vector<float>(VP_LANDMARK_FLOATS),
                       std::vector<float>(VP_CONTEXT_FLOATS)};
    std::vector<float> landmarks(VP_RAW_LANDMARK_FLOATS);
    const int32_t result = portrait.process()(landmarker_.get(), frame.data, frame.cols, frame.rows,
                                              static_cast<int32_t>(frame.step[0]), 0, t.leftEye.data(),
                                              t.rightEye.data(), t.faceGrid.data(), t.landmarks.data(),
                                              t.contexts.data(), landmarks.data(), text, sizeof text);
    EXPECT_EQ(result, 0) << text;
    return stillPoint(t);
  }

  std::unique_ptr<CoreMLGazeRunner> runner_;
  std::unique_ptr<VisionContext, vp_context_destroy_fn> landmarker_{nullptr, nullptr};
};

TEST_F(BaselineGazeModelsTest, FollowsTheIrisesAcrossAndUpAndDown) {
  // The camera image is not mirrored: irises moving to the image's right
  // means the user looks to their left, so the point moves left on the
  // screen. Irises moving up in the image means the user looks up.
  // The vertical cases start from eyes looking down at the middle of a
  // screen below the camera.
  struct Case {
    const char* name;
    double startDown;       // eye widths
    double right, down;     // eye widths per step
    double wantDx, wantDy;  // sign of the point's movement per step
  };
  const Case kCases[] = {
      {"irises_to_the_image_right", 0, 0.02, 0, -1, 0},
      {"irises_to_the_image_left", 0, -0.02, 0, +1, 0},
      {"irises_up", 0.15, 0, -0.02, 0, -1},
      {"irises_down", 0.15, 0, 0.02, 0, +1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    GazePrediction previous = stillPoint(withIrisesMoved(0, c.startDown));
    for (int step = 1; step <= 6; ++step) {
      SCOPED_TRACE(step);
      const GazePrediction p = stillPoint(withIrisesMoved(c.right * step, c.startDown + c.down * step));
      if (c.wantDx != 0) {
        EXPECT_GT((p.x - previous.x) * c.wantDx, 0.004) << previous.x << " -> " << p.x;
        EXPECT_NEAR(p.y, previous.y, 0.01);
      } else {
        EXPECT_GT((p.y - previous.y) * c.wantDy, 0.004) << previous.y << " -> " << p.y;
        EXPECT_NEAR(p.x, previous.x, 0.01);
      }
      EXPECT_GT(p.x, 0.0);
      EXPECT_LT(p.x, 1.0);
      EXPECT_GT(p.y, 0.0);
      EXPECT_LT(p.y, 1.0);
      previous = p;
    }
  }
}

// Both iris centres of the grey portrait moved as the eyes of a user 60 cm
// from a 34.5 cm wide 16:9 screen below the camera move to look at the screen
// point (x, y) (0..1 across and down), starting from the portrait's own gaze
// into the lens. The landmarks follow an iris by `responseX` of its movement
// across and by `responseY` up and down.
std::vector<float> landmarksLookingAt(double x, double y, double responseX, double responseY) {
  constexpr double kDistanceMm = 600, kScreenWidthMm = 345, kScreenHeightMm = 345 * 9 / 16.0,
                   kCameraAboveMm = 10, kEyeballRadiusMm = 12, kIpdMm = 63;
  std::vector<float> points = Portrait::grey().landmarks();
  const double ipd = std::hypot(coordinate(points, kSecondIris, 0) - coordinate(points, kFirstIris, 0),
                                coordinate(points, kSecondIris, 1) - coordinate(points, kFirstIris, 1));
  // The user's right is the camera image's left.
  const double towardsX = -(x - 0.5) * kScreenWidthMm, towardsY = kCameraAboveMm + y * kScreenHeightMm;
  const double length = std::sqrt(towardsX * towardsX + towardsY * towardsY + kDistanceMm * kDistanceMm);
  const double moveX = responseX * kEyeballRadiusMm * towardsX / length / kIpdMm * ipd;
  const double moveY = responseY * kEyeballRadiusMm * towardsY / length / kIpdMm * ipd;
  for (int iris : {kFirstIris, kSecondIris}) {
    coordinate(points, iris, 0) += static_cast<float>(moveX);
    coordinate(points, iris, 1) += static_cast<float>(moveY);
  }
  return points;
}

constexpr double kTargets[] = {0.1, 0.5, 0.9};
using Grid = GazePrediction[3][3];  // [row][column] for the targets above

// Raw x grows along every row and raw y down every column, and raw x hardly
// depends on the target's height, nor raw y on its side: what one axis moves
// across the grid, the other moves by `crossShare` of it at most.
void expectMonotonicAxisByAxis(const Grid& grid, double crossShare) {
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    for (int step = 1; step < 3; ++step) {
      EXPECT_GT(grid[k][step].x, grid[k][step - 1].x) << "x along row " << k;
      EXPECT_GT(grid[step][k].y, grid[step - 1][k].y) << "y down column " << k;
    }
    const double spanX = grid[k][2].x - grid[k][0].x, spanY = grid[2][k].y - grid[0][k].y;
    double xOfColumn[2] = {1e9, -1e9}, yOfRow[2] = {1e9, -1e9};
    for (int i = 0; i < 3; ++i) {
      xOfColumn[0] = std::min(xOfColumn[0], grid[i][k].x);
      xOfColumn[1] = std::max(xOfColumn[1], grid[i][k].x);
      yOfRow[0] = std::min(yOfRow[0], grid[k][i].y);
      yOfRow[1] = std::max(yOfRow[1], grid[k][i].y);
    }
    EXPECT_LE(xOfColumn[1] - xOfColumn[0], crossShare * spanX) << "raw x of column " << k << " across the rows";
    EXPECT_LE(yOfRow[1] - yOfRow[0], crossShare * spanY) << "raw y of row " << k << " across the columns";
  }
}

TEST_F(BaselineGazeModelsTest, MapsAGridOfRenderedGazesMonotonicallyAndAxisByAxis) {
  // Rendered eyes: the crops see the iris move inside the eye's white, and
  // the landmarker reads the frames as it reads a camera's. Up and down the
  // iris moves a third as far as across, and the lids cover more of it near
  // the corners, so raw y may move by a fifth of its span across a row.
  Grid grid;
  for (int row = 0; row < 3; ++row) {
    for (int column = 0; column < 3; ++column) grid[row][column] = lookingAt(kTargets[column], kTargets[row]);
  }
  expectMonotonicAxisByAxis(grid, 0.2);
}

TEST_F(BaselineGazeModelsTest, MapsAGridOfLandmarkGazesMonotonicallyAndAxisByAxis) {
  // No white in the grey portrait: the landmarks alone carry the gaze. They
  // follow the iris as the landmarker's do (about half across, under a third
  // up and down), and a little more and less than that.
  struct Case {
    const char* name;
    double responseX, responseY;
  };
  const Case kCases[] = {
      {"landmarker's response", 0.46, 0.29}, {"stronger", 0.55, 0.35}, {"weaker", 0.38, 0.24}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Grid grid;
    for (int row = 0; row < 3; ++row) {
      for (int column = 0; column < 3; ++column) {
        grid[row][column] =
            stillPoint(landmarksLookingAt(kTargets[column], kTargets[row], c.responseX, c.responseY));
      }
    }
    // A tenth at most (the portrait's head pose reads a little turned, and
    // the model turns the eyes' rays with it).
    expectMonotonicAxisByAxis(grid, 0.1);
  }
}

TEST_F(BaselineGazeModelsTest, AStillFaceGivesTheSamePointInEveryWindow) {
  const GazeFrameTensors t = tensors(Portrait::grey().landmarks());
  runner_->reset();
  const GazePrediction first = runner_->predict(t);
  // The portrait looks into the camera: the point lies near the middle of the
  // screen's width and above the middle of its height.
  EXPECT_NEAR(first.x, 0.5, 0.15);
  EXPECT_GT(first.y, 0.0);
  EXPECT_LT(first.y, 0.5);
  for (int i = 0; i < 2 * kWindow; ++i) {
    const GazePrediction p = runner_->predict(t);
    EXPECT_FLOAT_EQ(p.x, first.x);
    EXPECT_FLOAT_EQ(p.y, first.y);
  }
}

TEST_F(BaselineGazeModelsTest, ExtremeLandmarksStayOnTheScreenAndPassThroughTheWindow) {
  struct Case {
    const char* name;
    std::vector<float> points;
  };
  std::vector<float> collapsedEyes = Portrait::grey().landmarks();
  for (int corner : {kFirstOuter, kFirstInner, kSecondInner, kSecondOuter}) {
    for (int axis : {0, 1}) coordinate(collapsedEyes, corner, axis) = coordinate(collapsedEyes, kFirstIris, axis);
  }
  std::vector<float> coincidingIrises = Portrait::grey().landmarks();
  for (int axis : {0, 1}) coordinate(coincidingIrises, kSecondIris, axis) = coordinate(coincidingIrises, kFirstIris, axis);
  const Case kCases[] = {
      {"irises_far_right", withIrisesMoved(3, 0)},
      {"irises_far_left", withIrisesMoved(-3, 0)},
      {"irises_far_up", withIrisesMoved(0, -3)},
      {"irises_far_down", withIrisesMoved(0, 3)},
      {"eye_corners_on_the_iris", collapsedEyes},
      {"irises_coincide", coincidingIrises},
  };
  const GazePrediction normal = stillPoint(Portrait::grey().landmarks());
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    runner_->reset();
    const GazePrediction p = runner_->predict(tensors(c.points));
    for (double v : {p.x, p.y}) {
      EXPECT_GE(v, 0.0);
      EXPECT_LE(v, 1.0);
    }
    // A full window of ordinary frames later the odd frame has left no trace.
    GazePrediction after;
    const GazeFrameTensors ordinary = tensors(Portrait::grey().landmarks());
    for (int i = 0; i < kWindow; ++i) after = runner_->predict(ordinary);
    EXPECT_FLOAT_EQ(after.x, normal.x);
    EXPECT_FLOAT_EQ(after.y, normal.y);
  }
}

TEST_F(BaselineGazeModelsTest, NonFiniteTensorsDoNotSpoilTheWindow) {
  const GazeFrameTensors ordinary = tensors(Portrait::grey().landmarks());
  const GazePrediction normal = stillPoint(Portrait::grey().landmarks());
  // Each case spoils the landmarks, the context values and the eye crops, or
  // only the crops.
  struct Case {
    const char* name;
    float landmark, context, eye;
    bool onlyTheEyes = false;
  };
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case kCases[] = {{"huge", 1e30f, 1e30f, 1e30f},
                         {"infinite", inf, -inf, inf},
                         {"not_a_number", nan, nan, nan},
                         {"zero", 0, 0, 0},
                         {"eyes_not_a_number", 0, 0, nan, true},
                         {"eyes_infinite", 0, 0, -inf, true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    GazeFrameTensors odd = ordinary;
    if (!c.onlyTheEyes) {
      for (float& v : odd.landmarks) v = c.landmark;
      for (float& v : odd.contexts) v = c.context;
    }
    for (std::vector<float>* eye : {&odd.leftEye, &odd.rightEye}) std::fill(eye->begin(), eye->end(), c.eye);
    runner_->reset();
    for (int i = 0; i < kWindow; ++i) runner_->predict(ordinary);
    const GazePrediction p = runner_->predict(odd);
    for (double v : {p.x, p.y}) {
      EXPECT_GE(v, 0.0);
      EXPECT_LE(v, 1.0);
    }
    // The odd frame is one of seven: the point moves, but stays a number the
    // window can recover from.
    EXPECT_LE(std::abs(p.x - normal.x), 2.0 / kWindow + 1e-6);
    GazePrediction after;
    for (int i = 0; i < kWindow; ++i) after = runner_->predict(ordinary);
    EXPECT_FLOAT_EQ(after.x, normal.x);
    EXPECT_FLOAT_EQ(after.y, normal.y);
  }
}

}  // namespace
}  // namespace orvant
