// Cost of one camera frame through libtorvane, beside the face landmarker
// alone. The frame is a 1920x1080 BGRA camera frame with padded rows holding
// the test portrait scaled to the frame's height.
//
//   build/bench/vision/vision_bench
//
// BM_ProcessBgra: the whole exported call in video mode, as the engine makes it.
// BM_LandmarkerAlone: face_landmarker_detect_for_video on the packed RGB frame.
// BM_ConversionAndPreprocess: what the library adds around the landmarker:
//   the BGRA-to-RGB copy plus vp_preprocess_rgb (crops, grid, offsets, pose).
// BM_ProcessBgraBesideLandmarker: the first two in turns, with their means and
//   the library's added share as counters (robust against a busy machine).
#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "platform/face_landmarker/face_landmarker.h"
#include "vision/torvane.h"

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kStride = 4 * kWidth + 64;
constexpr int64_t kFrameMs = 33;

const std::string kModel = std::string(ORVANT_BENCH_BUNDLE_RESOURCES) + "/face_landmarker.task";

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "vision_bench: %s\n", what.c_str());
  std::exit(1);
}

// The frame, once: the portrait enlarged three times (a face about 300 pixels
// wide, as a webcam sees a user at arm's length), its face (at about 44 % across
// and 26 % down the portrait) in the middle of the frame, grey where the
// portrait does not reach.
struct Frame {
  std::vector<uint8_t> bgra;
  cv::Mat rgb;  // packed copy for the landmarker alone

  Frame() : bgra(static_cast<size_t>(kStride) * kHeight) {
    const std::string path = std::string(ORVANT_BENCH_CACHE) + "/test_images/astronaut.png";
    cv::Mat portrait = cv::imread(path, cv::IMREAD_COLOR);
    if (portrait.empty()) fail(path + " is missing: run scripts/setup");
    cv::resize(portrait, portrait, cv::Size(), 3.0, 3.0, cv::INTER_LINEAR);
    const cv::Point offset(kWidth / 2 - static_cast<int>(0.44 * portrait.cols),
                           kHeight / 2 - static_cast<int>(0.26 * portrait.rows));
    const cv::Rect placed = cv::Rect(offset, portrait.size()) & cv::Rect(0, 0, kWidth, kHeight);
    cv::Mat bgr(kHeight, kWidth, CV_8UC3, cv::Scalar(120, 120, 120));
    portrait(placed - offset).copyTo(bgr(placed));
    cv::Mat view(kHeight, kWidth, CV_8UC4, bgra.data(), kStride);
    cv::cvtColor(bgr, view, cv::COLOR_BGR2BGRA);
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  }
};

const Frame& frame() {
  static const Frame f;
  return f;
}

struct Library {
  vp_context_create_fn create;
  vp_process_bgra_fn process;
  vp_preprocess_rgb_fn preprocess;
  vp_context_destroy_fn destroy;

  Library() {
    const std::string path = std::string(ORVANT_BENCH_BUNDLE_RESOURCES) + "/libtorvane.so";
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) fail(dlerror());
    create = reinterpret_cast<vp_context_create_fn>(dlsym(handle, "vp_context_create"));
    process = reinterpret_cast<vp_process_bgra_fn>(dlsym(handle, "vp_process_bgra"));
    preprocess = reinterpret_cast<vp_preprocess_rgb_fn>(dlsym(handle, "vp_preprocess_rgb"));
    destroy = reinterpret_cast<vp_context_destroy_fn>(dlsym(handle, "vp_context_destroy"));
    if (!create || !process || !preprocess || !destroy) fail("libtorvane lacks an export");
  }
};

const Library& library() {
  static const Library l;
  return l;
}

struct Outputs {
  std::vector<float> left = std::vector<float>(VP_EYE_FLOATS);
  std::vector<float> right = std::vector<float>(VP_EYE_FLOATS);
  std::vector<float> grid = std::vector<float>(VP_FACE_GRID_FLOATS);
  std::vector<float> landmarks = std::vector<float>(VP_LANDMARK_FLOATS);
  std::vector<float> contexts = std::vector<float>(VP_CONTEXT_FLOATS);
  std::vector<float> raw = std::vector<float>(VP_RAW_LANDMARK_FLOATS);
};

void BM_ProcessBgra(benchmark::State& state) {
  const Library& lib = library();
  char error[2048] = "";
  VisionContext* context = lib.create(kModel.c_str(), VP_RUNNING_MODE_VIDEO, error, sizeof error);
  if (context == nullptr) fail(error);
  Outputs out;
  int64_t timestamp = 0;
  for (auto _ : state) {
    const int32_t code =
        lib.process(context, frame().bgra.data(), kWidth, kHeight, kStride, timestamp += kFrameMs, out.left.data(),
                    out.right.data(), out.grid.data(), out.landmarks.data(), out.contexts.data(), nullptr, error,
                    sizeof error);
    if (code != 0) fail("vp_process_bgra returned " + std::to_string(code) + ": " + error);
  }
  lib.destroy(context);
}

void BM_LandmarkerAlone(benchmark::State& state) {
  FaceLandmarkerOptions options{};
  options.base_options.model_asset_path = kModel.c_str();
  options.running_mode = VIDEO;
  options.num_faces = 1;
  options.min_face_detection_confidence = 0.5f;
  options.min_face_presence_confidence = 0.5f;
  options.min_tracking_confidence = 0.5f;
  char* message = nullptr;
  FaceLandmarker* landmarker = face_landmarker_create(&options, &message);
  if (landmarker == nullptr) fail(message != nullptr ? message : "face_landmarker_create failed");
  MpImage image{};
  image.type = MP_IMAGE_TYPE_IMAGE_FRAME;
  image.image_frame = {MP_IMAGE_FORMAT_SRGB, frame().rgb.data, kWidth, kHeight};
  int64_t timestamp = 0;
  for (auto _ : state) {
    FaceLandmarkerResult result{};
    if (face_landmarker_detect_for_video(landmarker, &image, timestamp += kFrameMs, &result, &message) != 0) {
      fail(message != nullptr ? message : "detect failed");
    }
    if (result.face_landmarks_count == 0) fail("no face in the benchmark frame");
    face_landmarker_close_result(&result);
  }
  face_landmarker_close(landmarker, &message);
  std::free(message);
}

void BM_ConversionAndPreprocess(benchmark::State& state) {
  const Library& lib = library();
  char error[2048] = "";
  // The landmarks of the frame, found once.
  VisionContext* context = lib.create(kModel.c_str(), VP_RUNNING_MODE_IMAGE, error, sizeof error);
  if (context == nullptr) fail(error);
  Outputs out;
  if (lib.process(context, frame().bgra.data(), kWidth, kHeight, kStride, 0, out.left.data(), out.right.data(),
                  out.grid.data(), out.landmarks.data(), out.contexts.data(), out.raw.data(), error,
                  sizeof error) != 0) {
    fail(std::string("no face in the benchmark frame: ") + error);
  }
  lib.destroy(context);

  const cv::Mat bgra(kHeight, kWidth, CV_8UC4, const_cast<uint8_t*>(frame().bgra.data()), kStride);
  for (auto _ : state) {
    cv::Mat rgb;
    cv::cvtColor(bgra, rgb, cv::COLOR_BGRA2RGB);
    const int32_t code = lib.preprocess(rgb.data, kWidth, kHeight, 3 * kWidth, out.raw.data(), 478, out.left.data(),
                                        out.right.data(), out.grid.data(), out.landmarks.data(), out.contexts.data(),
                                        error, sizeof error);
    if (code != 0) fail(error);
    benchmark::DoNotOptimize(out.contexts.data());
  }
}

// Both calls in turns on the same frames, so that both see the same machine
// load: the counters give each one's mean time and the library's added share,
// (process - landmarker) / process.
void BM_ProcessBgraBesideLandmarker(benchmark::State& state) {
  const Library& lib = library();
  char error[2048] = "";
  VisionContext* context = lib.create(kModel.c_str(), VP_RUNNING_MODE_VIDEO, error, sizeof error);
  if (context == nullptr) fail(error);
  FaceLandmarkerOptions options{};
  options.base_options.model_asset_path = kModel.c_str();
  options.running_mode = VIDEO;
  options.num_faces = 1;
  options.min_face_detection_confidence = 0.5f;
  options.min_face_presence_confidence = 0.5f;
  options.min_tracking_confidence = 0.5f;
  char* message = nullptr;
  FaceLandmarker* landmarker = face_landmarker_create(&options, &message);
  if (landmarker == nullptr) fail(message != nullptr ? message : "face_landmarker_create failed");
  MpImage image{};
  image.type = MP_IMAGE_TYPE_IMAGE_FRAME;
  image.image_frame = {MP_IMAGE_FORMAT_SRGB, frame().rgb.data, kWidth, kHeight};

  Outputs out;
  int64_t timestamp = 0;
  double processSeconds = 0, landmarkerSeconds = 0;
  for (auto _ : state) {
    timestamp += kFrameMs;
    const auto t0 = std::chrono::steady_clock::now();
    const int32_t code =
        lib.process(context, frame().bgra.data(), kWidth, kHeight, kStride, timestamp, out.left.data(),
                    out.right.data(), out.grid.data(), out.landmarks.data(), out.contexts.data(), nullptr, error,
                    sizeof error);
    const auto t1 = std::chrono::steady_clock::now();
    FaceLandmarkerResult result{};
    const int status = face_landmarker_detect_for_video(landmarker, &image, timestamp, &result, &message);
    const auto t2 = std::chrono::steady_clock::now();
    if (code != 0) fail("vp_process_bgra returned " + std::to_string(code) + ": " + error);
    if (status != 0 || result.face_landmarks_count == 0) fail("the landmarker found no face");
    face_landmarker_close_result(&result);
    processSeconds += std::chrono::duration<double>(t1 - t0).count();
    landmarkerSeconds += std::chrono::duration<double>(t2 - t1).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["process_ms"] = 1000 * processSeconds / n;
  state.counters["landmarker_ms"] = 1000 * landmarkerSeconds / n;
  state.counters["added_pct"] = 100 * (processSeconds - landmarkerSeconds) / processSeconds;
  face_landmarker_close(landmarker, &message);
  std::free(message);
  lib.destroy(context);
}

BENCHMARK(BM_ProcessBgraBesideLandmarker)->Unit(benchmark::kMillisecond)->MinTime(5.0);
BENCHMARK(BM_ProcessBgra)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_LandmarkerAlone)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_ConversionAndPreprocess)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
