// Gaze accuracy on synthetic users, run by hand:
//
//   build/bench/synthetic_users/synthetic_users_bench [--quick] [--raw] [--lids-follow SHARE] [--models DIR]
//       [--vision-lib FILE] [--face IMAGE]...
//
// Each face image becomes a synthetic user (testing/synthetic_users) 60 cm
// from a 1920x1080 screen 34.5 cm wide, with the webcam at its top centre.
// Its frames go through the bundle's vision library and gaze models in
// process, as brevix runs them, and the raw points through vantrel's fitter
// and accuracy evaluation: a 9-point calibration with the head held, then a
// 13-point accuracy test per head condition. For each condition the program
// prints the mean, median and largest error in screen pixels and degrees, the
// precision (root mean square of the distance between successive calibrated
// samples of a target) and the frames without a face.
//
// Without --face the faces are the test portrait (astronaut.png in the setup
// cache) and a face of the small face collection in the same cached package
// (lfw_subset.npy, unpacked on the fly with dpkg-deb and tar). --quick runs
// fewer conditions; --raw prints the raw calibration grid too; --lids-follow
// lets the upper lids follow that share of the eyes' movement up and down (the
// lower lids a third of it), as real lids do, where by default they stay as
// the face image has them; --models names
// another folder holding v25_mptask_encoder.mlmodelc and
// v25_mptask_gru_head.mlmodelc and --vision-lib another libtorvane (to
// compare versions).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <dlfcn.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "engine/app/native_vision.h"
#include "engine/core/coreml_gaze_runner.h"
#include "testing/synthetic_users/synthetic_user.h"
#include "vantrel/calibration/calibration_fitter.h"
#include "vantrel/calibration/gaze_accuracy.h"
#include "vantrel/calibration/gaze_calibration_session.h"
#include "vision/torvane.h"

namespace {

namespace fs = std::filesystem;
using namespace orvant;
using synthetic::HeadPose;
using synthetic::Scene;
using synthetic::SyntheticUser;

const fs::path kResources = ORVANT_BENCH_BUNDLE_RESOURCES;
// The folder of the two gaze models and the vision library; the bundle's
// unless --models and --vision-lib name others.
fs::path gModels = kResources / "models/coreml";
fs::path gVisionLibrary = kResources / "libtorvane.so";
Scene gScene;
const fs::path kCache = ORVANT_BENCH_CACHE;
constexpr int64_t kFrameMs = 33;
// Frames shown for a target before its run is triggered: the eyes are on it
// and the gaze model's window of seven frames holds only it.
constexpr int kPrerollFrames = 7;
// The second default face: one of the collection's frontal faces.
constexpr int kCollectionFace = 7;

struct Face {
  std::string name;
  cv::Mat bgr;
};

struct Condition {
  const char* name;
  HeadPose pose;
  uint64_t seed;
};

struct Row {
  std::string name;
  std::optional<GazeAccuracyResult> accuracy;
  double precisionPx = 0;
  int noFace = 0;
  int frames = 0;
};

// Samples of one run with the frame counts.
struct Collected {
  std::vector<GazeCalibrationSample> samples;
  int noFace = 0;
  int frames = 0;
};

std::string readPipe(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot run: " + command);
  std::string out;
  char buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  if (pclose(pipe) != 0) throw std::runtime_error("failed: " + command);
  return out;
}

// One 25x25 face of lfw_subset.npy (float64 grey levels 0..1, shape
// (200, 25, 25)), enlarged to a portrait the landmarker reads.
Face collectionFace(int index) {
  fs::path deb;
  for (const auto& entry : fs::directory_iterator(kCache / "debs")) {
    if (entry.path().filename().string().rfind("python3-skimage_", 0) == 0) deb = entry.path();
  }
  if (deb.empty()) throw std::runtime_error("no python3-skimage package in " + (kCache / "debs").string());
  const std::string npy = readPipe("dpkg-deb --fsys-tarfile '" + deb.string() +
                                   "' | tar -xO --wildcards '*/skimage/data/lfw_subset.npy'");
  if (npy.size() < 10 || npy.compare(1, 5, "NUMPY") != 0) throw std::runtime_error("lfw_subset.npy is not a .npy file");
  const size_t headerLength = static_cast<uint8_t>(npy[8]) | (static_cast<uint8_t>(npy[9]) << 8);
  const std::string header = npy.substr(10, headerLength);
  if (header.find("'<f8'") == std::string::npos || header.find("(200, 25, 25)") == std::string::npos) {
    throw std::runtime_error("lfw_subset.npy has an unexpected layout: " + header);
  }
  const size_t offset = 10 + headerLength + static_cast<size_t>(index) * 25 * 25 * 8;
  if (npy.size() < offset + 25 * 25 * 8) throw std::runtime_error("lfw_subset.npy is truncated");
  cv::Mat grey(25, 25, CV_64F);
  std::memcpy(grey.data, npy.data() + offset, 25 * 25 * 8);
  cv::Mat grey8, large, bgr;
  grey.convertTo(grey8, CV_8U, 255);
  cv::resize(grey8, large, cv::Size(400, 400), 0, 0, cv::INTER_CUBIC);
  cv::cvtColor(large, bgr, cv::COLOR_GRAY2BGR);
  return {"lfw_subset[" + std::to_string(index) + "]", bgr};
}

Face imageFace(const fs::path& path) {
  cv::Mat bgr = cv::imread(path.string(), cv::IMREAD_COLOR);
  if (bgr.empty()) throw std::runtime_error("cannot read " + path.string());
  return {path.filename().string(), bgr};
}

// The face's 478 landmarks, from the bundle's vision library in image mode.
std::vector<float> landmarksOf(const cv::Mat& bgr) {
  void* library = dlopen(gVisionLibrary.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) throw std::runtime_error(dlerror());
  auto create = reinterpret_cast<vp_context_create_fn>(dlsym(library, "vp_context_create"));
  auto process = reinterpret_cast<vp_process_bgra_fn>(dlsym(library, "vp_process_bgra"));
  auto destroy = reinterpret_cast<vp_context_destroy_fn>(dlsym(library, "vp_context_destroy"));
  if (!create || !process || !destroy) throw std::runtime_error("libtorvane lacks an export");
  char text[512] = "";
  VisionContext* context =
      create((kResources / "face_landmarker.task").c_str(), VP_RUNNING_MODE_IMAGE, text, sizeof text);
  if (context == nullptr) throw std::runtime_error(text);
  cv::Mat bgra;
  cv::cvtColor(bgr, bgra, cv::COLOR_BGR2BGRA);
  std::vector<float> left(VP_EYE_FLOATS), right(VP_EYE_FLOATS), grid(VP_FACE_GRID_FLOATS),
      offsets(VP_LANDMARK_FLOATS), contexts(VP_CONTEXT_FLOATS), landmarks(VP_RAW_LANDMARK_FLOATS);
  const int32_t result =
      process(context, bgra.data, bgra.cols, bgra.rows, static_cast<int32_t>(bgra.step[0]), 0, left.data(),
              right.data(), grid.data(), offsets.data(), contexts.data(), landmarks.data(), text, sizeof text);
  destroy(context);
  if (result != 0) throw std::runtime_error("no face found: " + std::string(text));
  return landmarks;
}

std::shared_ptr<PixelBuffer> toPixelBuffer(const cv::Mat& bgra) {
  auto buffer = std::make_shared<PixelBuffer>(kPixelFormat32BGRA, bgra.cols, bgra.rows, bgra.step[0]);
  std::memcpy(buffer->mutableBytes(), bgra.data, buffer->byteCount());
  return buffer;
}

// One run of a session (calibration or accuracy) through a fresh vision
// stream and gaze runner, as the engine runs after a camera start.
Collected collect(const SyntheticUser& user, const HeadPose& pose, GazeCalibrationSession session, uint64_t seed) {
  NativeVision vision(gVisionLibrary, kResources / "face_landmarker.task");
  CoreMLGazeRunner runner(gModels / "v25_mptask_encoder.mlmodelc", gModels / "v25_mptask_gru_head.mlmodelc");
  cv::RNG rng(seed);
  cv::Mat frame;
  Collected out;
  int64_t time = 0;
  const Scene& scene = user.scene();
  // A target whose frames keep failing would never finish; give up on it.
  constexpr int kMaxFramesPerTarget = 200;
  for (const GazePoint& target : session.points()) {
    bool stored = false;
    for (int frameIndex = 0; frameIndex < kMaxFramesPerTarget; ++frameIndex) {
      time += kFrameMs;
      const double now = time / 1000.0;
      // The trigger is pressed once the eyes are on the target, and again
      // each frame until the run's lockout after the last target has passed.
      if (frameIndex >= kPrerollFrames) session.arm(now);
      user.render(target.x * scene.screenWidthPx, target.y * scene.screenHeightPx, pose, rng, frame);
      ++out.frames;
      const std::optional<GazeFrameTensors> tensors = vision.process(*toPixelBuffer(frame), time);
      if (!tensors) {
        ++out.noFace;
        continue;
      }
      const GazePrediction p = runner.predict(*tensors);
      if (frameIndex >= kPrerollFrames) stored = session.addRawSample(p.x, p.y, now) || stored;
      // The session moves on by itself once the target has its samples.
      if (session.isFinished() || (stored && session.collectedAtCurrent() == 0)) break;
    }
  }
  out.samples = session.allSamples();
  return out;
}

// Root mean square of the screen-pixel distance between successive
// calibrated samples of each target, over all targets.
double precisionPx(const std::vector<GazeCalibrationSample>& samples, const LinearGazeCalibration& c,
                   const Scene& scene) {
  double sum = 0;
  int count = 0;
  for (size_t i = 1; i < samples.size(); ++i) {
    const GazeCalibrationSample& a = samples[i - 1];
    const GazeCalibrationSample& b = samples[i];
    if (a.targetX != b.targetX || a.targetY != b.targetY) continue;
    const double dx = c.ax * (b.rawX - a.rawX) * scene.screenWidthPx;
    const double dy = c.ay * (b.rawY - a.rawY) * scene.screenHeightPx;
    sum += dx * dx + dy * dy;
    ++count;
  }
  return count > 0 ? std::sqrt(sum / count) : NAN;
}

std::vector<Condition> conditions(bool quick) {
  std::vector<Condition> all = {
      {"held", {}, 11},
      {"held, other noise", {}, 12},
      {"held, third noise", {}, 13},
      {"2 cm right", {.shiftXMm = 20}, 21},
      {"5 cm left", {.shiftXMm = -50}, 22},
      {"5 cm right", {.shiftXMm = 50}, 23},
      {"5 cm down", {.shiftYMm = 50}, 24},
      {"10% nearer", {.distanceScale = 0.9}, 31},
      {"10% further", {.distanceScale = 1.1}, 32},
      {"turned 5 deg", {.yawDegrees = 5}, 41},
      {"turned -5 deg", {.yawDegrees = -5}, 42},
      {"turned 10 deg", {.yawDegrees = 10}, 43},
      {"turned -10 deg", {.yawDegrees = -10}, 44},
  };
  if (!quick) return all;
  return {all[0], all[1], all[5], all[7], all[8], all[11]};
}

// Per target, the largest distance between two runs' mean points.
std::string runToRun(const std::vector<std::vector<GazePointAccuracy>>& runs) {
  if (runs.size() < 2) return "";
  double sum = 0, largest = 0;
  int count = 0;
  for (size_t t = 0; t < runs[0].size(); ++t) {
    double spread = 0;
    for (size_t a = 0; a < runs.size(); ++a) {
      for (size_t b = a + 1; b < runs.size(); ++b) {
        if (t >= runs[a].size() || t >= runs[b].size()) continue;
        const double dx = (runs[a][t].meanGaze.x - runs[b][t].meanGaze.x) * 1920;
        const double dy = (runs[a][t].meanGaze.y - runs[b][t].meanGaze.y) * 1080;
        spread = std::max(spread, std::hypot(dx, dy));
      }
    }
    sum += spread;
    largest = std::max(largest, spread);
    ++count;
  }
  char line[256];
  std::snprintf(line, sizeof line,
                "  run to run (held, %zu noise seeds): a target's mean point moves by %.1f px on average, %.1f px at "
                "most\n",
                runs.size(), sum / count, largest);
  return line;
}

std::string report(const Face& face, bool quick, bool raw) {
  std::string text;
  char line[512];
  const SyntheticUser user(face.bgr, landmarksOf(face.bgr), gScene);
  const Collected calibration = collect(user, {}, GazeCalibrationSession::calibrationRun(), 1);
  const std::optional<LinearGazeCalibration> fit = LinearCalibrationFitter().fit(calibration.samples);
  std::snprintf(line, sizeof line, "face %s: calibration %d frames, %d without a face\n", face.name.c_str(),
                calibration.frames, calibration.noFace);
  text += line;
  if (!fit) return text + "  the fitter found no map\n";
  if (raw) {
    text += "  raw calibration grid (target: mean raw x, y):\n";
    for (const GazePoint& target : GazeCalibrationSession::calibrationGrid()) {
      double x = 0, y = 0;
      int n = 0;
      for (const GazeCalibrationSample& s : calibration.samples) {
        if (s.targetX == target.x && s.targetY == target.y) x += s.rawX, y += s.rawY, ++n;
      }
      std::snprintf(line, sizeof line, "    (%.1f, %.1f): %.4f, %.4f\n", target.x, target.y, x / n, y / n);
      text += line;
    }
  }
  const auto own = GazeAccuracy::evaluate(calibration.samples, *fit, 1920, 1080);
  std::snprintf(line, sizeof line, "  map ax %.3f bx %.3f ay %.3f by %.3f; it misses its own 9 targets by %.1f px on average\n",
                fit->ax, fit->bx, fit->ay, fit->by, own ? own->meanPx : NAN);
  text += line;
  std::snprintf(line, sizeof line, "  %-18s %8s %8s %8s %7s %7s %7s %10s %8s\n", "condition", "mean px", "median", "max",
                "mean°", "median°", "max°", "precision", "no face");
  text += line;
  std::vector<std::vector<GazePointAccuracy>> heldRuns;
  for (const Condition& c : conditions(quick)) {
    const Collected run = collect(user, c.pose, GazeCalibrationSession::accuracyRun(), c.seed);
    const auto accuracy = GazeAccuracy::evaluate(run.samples, *fit, 1920, 1080);
    if (!accuracy) {
      std::snprintf(line, sizeof line, "  %-18s no samples (%d of %d frames without a face)\n", c.name, run.noFace,
                    run.frames);
      text += line;
      continue;
    }
    if (std::string(c.name).rfind("held", 0) == 0) heldRuns.push_back(accuracy->perPoint);
    std::snprintf(line, sizeof line, "  %-18s %8.1f %8.1f %8.1f %7.2f %7.2f %7.2f %10.1f %8d\n", c.name,
                  accuracy->meanPx, accuracy->medianPx, accuracy->maxPx, user.degreesFor(accuracy->meanPx),
                  user.degreesFor(accuracy->medianPx), user.degreesFor(accuracy->maxPx),
                  precisionPx(run.samples, *fit, user.scene()), run.noFace);
    text += line;
  }
  return text + runToRun(heldRuns);
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false, raw = false;
  std::vector<fs::path> paths;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--quick") {
      quick = true;
    } else if (arg == "--raw") {
      raw = true;
    } else if (arg == "--lids-follow" && i + 1 < argc) {
      gScene.lidFollow = std::atof(argv[++i]);
    } else if (arg == "--models" && i + 1 < argc) {
      gModels = argv[++i];
    } else if (arg == "--vision-lib" && i + 1 < argc) {
      gVisionLibrary = argv[++i];
    } else if (arg == "--face" && i + 1 < argc) {
      paths.emplace_back(argv[++i]);
    } else {
      std::fprintf(stderr,
                   "usage: synthetic_users_bench [--quick] [--raw] [--lids-follow SHARE] [--models DIR] "
                   "[--vision-lib FILE] [--face IMAGE]...\n");
      return 2;
    }
  }
  try {
    std::vector<Face> faces;
    if (paths.empty()) {
      faces.push_back(imageFace(kCache / "test_images/astronaut.png"));
      faces.push_back(collectionFace(kCollectionFace));
    }
    for (const fs::path& path : paths) faces.push_back(imageFace(path));
    // One thread per face; each keeps its own vision stream and runner.
    std::vector<std::string> reports(faces.size());
    std::vector<std::string> errors(faces.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < faces.size(); ++i) {
      threads.emplace_back([&, i] {
        try {
          reports[i] = report(faces[i], quick, raw);
        } catch (const std::exception& error) {
          errors[i] = faces[i].name + ": " + error.what();
        }
      });
    }
    for (std::thread& t : threads) t.join();
    for (size_t i = 0; i < faces.size(); ++i) {
      if (!errors[i].empty()) std::fprintf(stderr, "synthetic_users_bench: %s\n", errors[i].c_str());
      std::fputs(reports[i].c_str(), stdout);
    }
    return std::all_of(errors.begin(), errors.end(), [](const std::string& e) { return e.empty(); }) ? 0 : 1;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "synthetic_users_bench: %s\n", error.what());
    return 1;
  }
}
