// Delay from a camera frame's capture to the calibrated gaze sample it gives
// at a relay client, through the real programs: the launcher of the built
// bundle starts brevix (fed by the test camera) and vantrel; a relay client
// on 127.0.0.1:8765 streams. Without vantrel in the bundle the client reads
// brevix's raw stream on 127.0.0.1:5077 instead, and says so.
//
// The test camera plays the portrait for 3 frames, then a black frame for 6,
// over and over, at 30 frames a second, and logs when it took each frame.
// Each time the face comes back, the delay is the time from the capture of
// that first face frame to the first gaze sample the client receives after
// it (the face has to be found again, as when a user looks back at the
// screen). The gap of 6 black frames (0.2 s) lets the gaze of the previous
// face run end first; a run whose gaze had not ended half-way through the
// gap is not counted, and a run that gave no gaze before the next one began
// is counted apart.
//
//   build/bench/end_to_end/end_to_end_delay_bench
//
// It binds the fixed ports 5077 and 8765: run it with nothing else of Orvant
// running.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "testing/end_to_end/end_to_end_support.h"

namespace {

using namespace orvant::end_to_end;
namespace fs = std::filesystem;

constexpr int kFaceFrames = 3;
constexpr int kBlankFrames = 6;
constexpr int kFramesPerSecond = 30;
constexpr int kFaceReturns = 300;

struct Capture {
  size_t index;  // place in the camera's list: below kFaceFrames is the face
  Clock::time_point time;
};

std::vector<Capture> readCameraLog(const fs::path& path) {
  std::vector<Capture> captures;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    unsigned long long number = 0;
    size_t index = 0;
    long long nanoseconds = 0;
    if (fields >> number >> index >> nanoseconds) {
      captures.push_back({index, Clock::time_point(std::chrono::nanoseconds(nanoseconds))});
    }
  }
  return captures;
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const size_t at = std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5));
  return values[at];
}

void BM_FrameCaptureToGazeAtClient(benchmark::State& state) {
  setenv("ORVANT_CACHE", ORVANT_BENCH_CACHE, /*overwrite=*/0);
  setenv("ORVANT_BUNDLE_CONTENTS", ORVANT_BENCH_BUNDLE_CONTENTS, /*overwrite=*/0);
  const fs::path contents = ORVANT_BENCH_BUNDLE_CONTENTS;
  const bool relay = fs::exists(contents / "MacOS/vantrel");

  for (auto _ : state) {
    TempFolder folder;
    fs::create_directories(folder.path() / "home");
    auto env = freshUserEnvironment(folder.path() / "home");
    const fs::path face = writePortraitFrame(folder.path());
    const fs::path blank = writeBlankFrame(folder.path());
    std::string source;
    for (int i = 0; i < kFaceFrames + kBlankFrames; ++i) {
      source += (source.empty() ? "" : ":") + (i < kFaceFrames ? face : blank).string();
    }
    const fs::path log = folder.path() / "camera.log";
    env["KELVO_TEST_CAMERA_SOURCE"] = source;
    env["KELVO_TEST_CAMERA_FPS"] = std::to_string(kFramesPerSecond);
    env["KELVO_TEST_CAMERA_LOG"] = log.string();

    Child launcher(contents / "MacOS/Orvant", {}, env, folder.path());
    LineClient client;
    if (!launcher.waitForOutput([](const std::string& out) { return out.find("\"listening\"") != std::string::npos; }) ||
        !client.connect(relay ? 8765 : 5077, Clock::now() + kPatience) ||
        !client.nextOfType("hello_ack", Clock::now() + kPatience)) {
      state.SkipWithError(("the bundle did not start: " + launcher.standardError()).c_str());
      return;
    }
    client.send({{"type", "command"}, {"name", "start_streaming"}});
    const auto streamingAsked = Clock::now();

    // Receive times of gaze samples, until enough face runs have been seen.
    std::vector<Clock::time_point> received;
    const auto runTime = std::chrono::milliseconds(1000 * (kFaceFrames + kBlankFrames) / kFramesPerSecond);
    const auto end = Clock::now() + runTime * (kFaceReturns + 2);
    while (Clock::now() < end) {
      const auto message = client.next(end);
      if (!message) break;
      if (message->value("type", "") == "gaze") received.push_back(Clock::now());
    }

    std::vector<double> delays;
    size_t skipped = 0, lost = 0;
    const std::vector<Capture> captures = readCameraLog(log);
    for (size_t i = kBlankFrames; i < captures.size(); ++i) {
      if (captures[i].index != 0 || captures[i - 1].index < static_cast<size_t>(kFaceFrames)) continue;
      const auto faceShown = captures[i].time;
      if (faceShown < streamingAsked + std::chrono::seconds(1)) continue;  // the stream was still starting
      // The previous face run's gaze must have ended while the black frames
      // showed; otherwise this run cannot be told apart from it.
      const auto quietFrom = captures[i - kBlankFrames / 2].time;
      const auto first = std::lower_bound(received.begin(), received.end(), quietFrom);
      if (first == received.end()) break;
      if (*first < faceShown) {
        ++skipped;
        continue;
      }
      if (*first > faceShown + runTime) {
        ++lost;  // this face run gave no gaze at all
        continue;
      }
      delays.push_back(std::chrono::duration<double, std::milli>(*first - faceShown).count());
    }
    if (delays.empty()) {
      state.SkipWithError("no face run gave gaze");
      return;
    }
    state.counters["median_ms"] = percentile(delays, 0.5);
    state.counters["p99_ms"] = percentile(delays, 0.99);
    state.counters["max_ms"] = percentile(delays, 1.0);
    state.counters["face_returns"] = static_cast<double>(delays.size());
    state.counters["not_counted"] = static_cast<double>(skipped);
    state.counters["runs_without_gaze"] = static_cast<double>(lost);
    state.counters["gaze_per_s"] = static_cast<double>(received.size()) /
                                   std::chrono::duration<double>(runTime * (kFaceReturns + 2)).count();
    state.SetLabel(relay ? "at a relay client of vantrel" : "at brevix's own client (no vantrel in the bundle)");
  }
}
BENCHMARK(BM_FrameCaptureToGazeAtClient)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
