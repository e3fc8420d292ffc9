// Cost of the face landmarker on a 1920 x 1080 camera frame holding the test
// portrait (head and shoulders filling the frame's height), next to the cost
// of the two raw network runs measured on the same frame.
//
//   build/bench/face_landmarker/face_landmarker_bench
//
// The bundle and the portrait are found through ORVANT_BUNDLE_CONTENTS and
// ORVANT_CACHE, else the build's own locations. Goal: everything but the
// network runs costs at most 30% of a tracking frame: "non_network_share" of
// BM_TrackingFrame, from the time the landmarker itself spent inside the
// networks during the measured frames.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "platform/face_landmarker/face_landmarker.h"
#include "platform/face_landmarker/landmarker.h"

using orvant::face_landmarker::RunCounters;

namespace {

std::string envOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

// The camera frame: BGRA, 1920 x 1080, the portrait's upper part scaled to
// the full height in the middle, grey elsewhere; rows tightly packed.
const cv::Mat& bgraFrame() {
  static const cv::Mat frame = [] {
    const std::string file = envOr("ORVANT_CACHE", ORVANT_BENCH_CACHE) + "/test_images/astronaut.png";
    cv::Mat portrait = cv::imread(file, cv::IMREAD_COLOR);
    if (portrait.empty()) throw std::runtime_error("cannot read " + file + ": run scripts/setup");
    cv::Mat head, bgra(1080, 1920, CV_8UC4, cv::Scalar(128, 128, 128, 255));
    cv::resize(portrait(cv::Rect(97, 0, 256, 256)), head, {1080, 1080}, 0, 0, cv::INTER_LINEAR);
    cv::cvtColor(head, head, cv::COLOR_BGR2BGRA);
    head.copyTo(bgra(cv::Rect(420, 0, 1080, 1080)));
    return bgra;
  }();
  return frame;
}

const cv::Mat& rgbFrame() {
  static const cv::Mat rgb = [] {
    cv::Mat out;
    cv::cvtColor(bgraFrame(), out, cv::COLOR_BGRA2RGB);
    return out;
  }();
  return rgb;
}

struct Closer {
  void operator()(FaceLandmarker* l) const { face_landmarker_close(l, nullptr); }
};

std::unique_ptr<FaceLandmarker, Closer> makeLandmarker(RunningMode mode) {
  const std::string path = envOr("ORVANT_BUNDLE_CONTENTS", ORVANT_BENCH_BUNDLE_CONTENTS) +
                           "/Resources/face_landmarker.task";
  FaceLandmarkerOptions o{};
  o.base_options.model_asset_path = path.c_str();
  o.running_mode = mode;
  o.num_faces = 1;
  o.min_face_detection_confidence = 0.5f;
  o.min_face_presence_confidence = 0.5f;
  o.min_tracking_confidence = 0.5f;
  char* error = nullptr;
  FaceLandmarker* l = face_landmarker_create(&o, &error);
  if (l == nullptr) {
    std::string text = error ? error : "";
    std::free(error);
    throw std::runtime_error(text);
  }
  return std::unique_ptr<FaceLandmarker, Closer>(l);
}

MpImage image(MpImageFormat format = MP_IMAGE_FORMAT_SRGB) {
  const cv::Mat& pixels = format == MP_IMAGE_FORMAT_SBGRA ? bgraFrame() : rgbFrame();
  MpImage img{};
  img.type = MP_IMAGE_TYPE_IMAGE_FRAME;
  img.image_frame = {format, pixels.data, pixels.cols, pixels.rows};
  return img;
}

// One detect call; fails the benchmark unless exactly one face comes back.
bool detectOnce(benchmark::State& state, FaceLandmarker* l, const MpImage& img, int64_t* t) {
  FaceLandmarkerResult result{};
  char* error = nullptr;
  const int code = t ? face_landmarker_detect_for_video(l, &img, (*t)++, &result, &error)
                     : face_landmarker_detect_image(l, &img, &result, &error);
  const bool ok = code == 0 && result.face_landmarks_count == 1;
  face_landmarker_close_result(&result);
  if (!ok) state.SkipWithError(error ? error : "no face in the benchmark frame");
  std::free(error);
  return ok;
}

void BM_BgraToRgb(benchmark::State& state) {
  cv::Mat rgb;
  for (auto _ : state) cv::cvtColor(bgraFrame(), rgb, cv::COLOR_BGRA2RGB);
}
BENCHMARK(BM_BgraToRgb)->Unit(benchmark::kMillisecond);

// Reports the frame time, the time inside the two networks during those
// frames and the share of the frame that is everything else.
void reportShares(benchmark::State& state, FaceLandmarker* l, double frameSeconds, double networkSecondsBefore) {
  const double n = static_cast<double>(state.iterations());
  const double network = l->core->counters().networkSeconds - networkSecondsBefore;
  state.counters["frame_ms"] = 1e3 * frameSeconds / n;
  state.counters["network_ms"] = 1e3 * network / n;
  state.counters["non_network_share"] = frameSeconds > 0 ? (frameSeconds - network) / frameSeconds : 0;
}

void runFrames(benchmark::State& state, RunningMode mode, MpImageFormat format = MP_IMAGE_FORMAT_SRGB) {
  using Clock = std::chrono::steady_clock;
  auto l = makeLandmarker(mode);
  const MpImage img = image(format);
  int64_t t = 0;
  int64_t* clock = mode == VIDEO ? &t : nullptr;
  if (!detectOnce(state, l.get(), img, clock)) return;
  const RunCounters before = l->core->counters();
  double frameSeconds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    if (!detectOnce(state, l.get(), img, clock)) return;
    frameSeconds += std::chrono::duration<double>(Clock::now() - start).count();
  }
  reportShares(state, l.get(), frameSeconds, before.networkSeconds);
  state.counters["detector_runs"] = static_cast<double>(l->core->counters().detectorRuns - before.detectorRuns);
}

void BM_TrackingFrame(benchmark::State& state) { runFrames(state, VIDEO); }
BENCHMARK(BM_TrackingFrame)->Unit(benchmark::kMillisecond);

// The camera's BGRA frame as it is: only the crops are converted to RGB.
// Against BM_TrackingFrame + BM_BgraToRgb this is what converting the whole
// frame first cost.
void BM_TrackingFrameBgra(benchmark::State& state) { runFrames(state, VIDEO, MP_IMAGE_FORMAT_SBGRA); }
BENCHMARK(BM_TrackingFrameBgra)->Unit(benchmark::kMillisecond);

void BM_ImageFrame(benchmark::State& state) { runFrames(state, IMAGE); }
BENCHMARK(BM_ImageFrame)->Unit(benchmark::kMillisecond);

// The raw networks, on the inputs the last frame left in their buffers.
void BM_DetectorNetwork(benchmark::State& state) {
  auto l = makeLandmarker(IMAGE);
  const MpImage img = image();
  if (!detectOnce(state, l.get(), img, nullptr)) return;
  for (auto _ : state) l->core->detectorNetwork().run();
}
BENCHMARK(BM_DetectorNetwork)->Unit(benchmark::kMillisecond);

void BM_LandmarkNetwork(benchmark::State& state) {
  auto l = makeLandmarker(IMAGE);
  const MpImage img = image();
  if (!detectOnce(state, l.get(), img, nullptr)) return;
  for (auto _ : state) l->core->landmarkNetwork().run();
}
BENCHMARK(BM_LandmarkNetwork)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
