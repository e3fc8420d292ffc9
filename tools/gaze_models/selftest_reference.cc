// Reference run for the synthetic self-test fixture: feeds the fixture's seven
// frames through the engine's runner and writes manifest.json with the gaze
// point after the seventh frame as "expected_gaze_xy".
//
// Usage: selftest_reference --encoder PATH --head PATH --fixture-dir DIR
#include <cstdio>
#include <exception>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "engine/core/coreml_gaze_runner.h"
#include "engine/core/self_test_fixture_manifest.h"

namespace {

// The fixture holds seven frames per file. The size check and the loop both use this count, and
// the manifest keeps the point after the last frame.
constexpr int kFrames = 7;

// Copies block `frame` of `width` floats out of a file's frames laid end to end. For example,
// width 10 and frame 2 give elements 20 to 29. The caller checks the total sizes first, so the
// range stays inside `all`.
std::vector<float> frameSlice(const std::vector<float>& all, size_t width, int frame) {
  const auto begin = all.begin() + static_cast<std::ptrdiff_t>(width * frame);
  return std::vector<float>(begin, begin + static_cast<std::ptrdiff_t>(width));
}

}  // namespace

int main(int argc, char** argv) {
  std::string encoder, head, fixture;
  // Options are read in pairs, so an unknown option is skipped together with its value, and a
  // final option with no value after it is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--encoder")
      encoder = argv[i + 1];
    else if (option == "--head")
      head = argv[i + 1];
    else if (option == "--fixture-dir")
      fixture = argv[i + 1];
  }
  // A missing path exits with status 2, which keeps usage errors apart from the status 1 of
  // failures at run time.
  if (encoder.empty() || head.empty() || fixture.empty()) {
    std::fprintf(stderr, "usage: selftest_reference --encoder PATH --head PATH --fixture-dir DIR\n");
    return 2;
  }
  try {
    using orvant::GazeFrameTensors;
    const std::filesystem::path dir = fixture;
    const std::vector<float> left = orvant::readLittleEndianFloats(dir / "left_eyes.bin");
    const std::vector<float> right = orvant::readLittleEndianFloats(dir / "right_eyes.bin");
    const std::vector<float> grids = orvant::readLittleEndianFloats(dir / "face_grids.bin");
    const std::vector<float> landmarks = orvant::readLittleEndianFloats(dir / "landmarks.bin");
    const std::vector<float> contexts = orvant::readLittleEndianFloats(dir / "contexts.bin");
    // Each file must hold exactly seven frames of its tensor. Checking this before slicing keeps
    // every frameSlice call inside its vector.
    if (left.size() != kFrames * GazeFrameTensors::kEyeCount || right.size() != kFrames * GazeFrameTensors::kEyeCount ||
        grids.size() != kFrames * GazeFrameTensors::kFaceGridCount ||
        landmarks.size() != kFrames * GazeFrameTensors::kLandmarkCount ||
        contexts.size() != kFrames * GazeFrameTensors::kContextCount) {
      std::fprintf(stderr, "selftest_reference: the fixture frames have the wrong sizes\n");
      return 1;
    }
    orvant::CoreMLGazeRunner runner(encoder, head);
    orvant::GazePrediction last;
    // The same runner gets every frame in order, so its state builds up over the seven frames.
    // Only the seventh prediction is kept.
    for (int frame = 0; frame < kFrames; ++frame) {
      last = runner.predict({frameSlice(left, GazeFrameTensors::kEyeCount, frame),
                             frameSlice(right, GazeFrameTensors::kEyeCount, frame),
                             frameSlice(grids, GazeFrameTensors::kFaceGridCount, frame),
                             frameSlice(landmarks, GazeFrameTensors::kLandmarkCount, frame),
                             frameSlice(contexts, GazeFrameTensors::kContextCount, frame)});
    }
    // The tolerance written next to the expected point is the manifest's default for CoreML runs.
    nlohmann::json manifest = {{"expected_gaze_xy", {last.x, last.y}},
                               {"coreml_tolerance", orvant::SelfTestFixtureManifest::defaultCoreMLTolerance}};
    // Truncating replaces any earlier manifest in the fixture folder.
    std::ofstream out(dir / "manifest.json", std::ios::binary | std::ios::trunc);
    out << manifest.dump(2) << "\n";
    // Flushing and then testing the stream catches a failed open or a failed write before the
    // program reports success.
    if (!out.flush()) {
      std::fprintf(stderr, "selftest_reference: cannot write %s\n", (dir / "manifest.json").c_str());
      return 1;
    }
  } catch (const std::exception& e) {
    // Exceptions from reading the fixture or running the models end here with status 1 and their
    // message.
    std::fprintf(stderr, "selftest_reference: %s\n", e.what());
    return 1;
  }
  return 0;
}
