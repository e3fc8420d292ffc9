/*
 * Tests the engine self-test from start to finish. Each case builds SelfTestOptions naming a
 * vision library, a landmarker task file, an encoder, a head and a fixture folder, runs
 * EngineSelfTest::run, and checks the summary, its JSON line or the thrown error text.
 * writeFixture writes fixtures into a temporary folder and pairs them with passthrough test
 * models, so the gaze a run reports is the first two context values written. LoadCounter hooks
 * model loading to show that input and library checks fail before any model loads. The last test
 * pins down shortestRoundTripText, which the parity error uses to print numbers.
 */
#include "engine/app/self_test.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>

#include "engine/app/native_vision.h"
#include "platform/mlmodel/ml_model.h"
#include "testing/support/test_support.h"

namespace orvant {
namespace {

namespace fs = std::filesystem;

fs::path bundleResources() { return fs::path(getenv("ORVANT_BUNDLE_CONTENTS")) / "Resources"; }
fs::path testModel(const char* name) {
  return fs::path(getenv("ORVANT_BINARY_DIR")) / "gaze_models/test" / (std::string(name) + ".mlmodelc");
}

// Writes each float as four bytes, lowest byte first, whatever the host's byte order. It then
// appends `extraBytes` bytes of 0x7f, which form no whole float, to test how the reader handles a
// ragged tail.
void writeFloats(const fs::path& path, const std::vector<float>& values, size_t extraBytes = 0) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (float v : values) {
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    const char bytes[4] = {char(bits & 0xff), char(bits >> 8 & 0xff), char(bits >> 16 & 0xff), char(bits >> 24)};
    out.write(bytes, 4);
  }
  out << std::string(extraBytes, '\x7f');
}

// Counts model loads, to show that a check came before any model loaded.
class LoadCounter {
 public:
  // Only one interceptor is installed at a time, so counters must not overlap. The destructor
  // clears it, and the tests make a fresh counter for each case.
  LoadCounter() {
    setMLModelLoadInterceptor([this](const fs::path&, MLComputeUnits) -> std::optional<std::string> {
      ++loads_;
      return std::nullopt;
    });
  }
  ~LoadCounter() { setMLModelLoadInterceptor(nullptr); }
  int loads() const { return loads_; }

 private:
  std::atomic<int> loads_{0};
};

class EngineSelfTestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The file's content does not matter; only its existence is needed.
    test_support::writeFile(dir_ / "face_landmarker.task", "landmarker bundle");
    fs::create_directory(dir_ / "fixture");
  }

  // The bundle's models and fixture, with the stand-in vision library.
  SelfTestOptions bundleOptions() const {
    // Fields in aggregate order: vision library, task model, encoder, head, fixture directory.
    return {ORVANT_TEST_VISION_STUB, dir_ / "face_landmarker.task",
            bundleResources() / "models/coreml/v25_mptask_encoder.mlmodelc",
            bundleResources() / "models/coreml/v25_mptask_gru_head.mlmodelc",
            bundleResources() / "fixtures/selftest_synthetic"};
  }

  // Passthrough models: the seventh prediction is frame 0's first two
  // context values, so a fixture decides the gaze point exactly.
  SelfTestOptions passthroughOptions() const {
    return {ORVANT_TEST_VISION_STUB, dir_ / "face_landmarker.task", testModel("passthrough_encoder"),
            testModel("passthrough_head"), dir_ / "fixture"};
  }

  // Sizes follow the model inputs for seven frames: 49152 = 3*128*128 per eye, 625 = 25*25 face
  // grid, 168 = 7*24 landmarks and 7*11 contexts. Only frame 0's first two context values are
  // non-zero.
  void writeFixture(float x, float y, const std::string& manifest, size_t landmarkFloats = 168,
                    size_t landmarkExtraBytes = 0) {
    const fs::path f = dir_ / "fixture";
    writeFloats(f / "left_eyes.bin", std::vector<float>(7 * 49152, 0.1f));
    writeFloats(f / "right_eyes.bin", std::vector<float>(7 * 49152, 0.2f));
    writeFloats(f / "face_grids.bin", std::vector<float>(7 * 625, 1));
    writeFloats(f / "landmarks.bin", std::vector<float>(landmarkFloats, 0), landmarkExtraBytes);
    std::vector<float> contexts(7 * 11, 0);
    contexts[0] = x;
    contexts[1] = y;
    writeFloats(f / "contexts.bin", contexts);
    std::ofstream(f / "manifest.json") << manifest;
  }

  // Turns a run into one string, either the exception text or "passed", so table cases can expect
  // success and failure alike.
  static std::string failure(const SelfTestOptions& options) {
    try {
      EngineSelfTest::run(options);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "passed";
  }

  // folder_ is declared before dir_, so it exists when dir_ is initialised from it. Swapping the
  // two members would read an unconstructed folder.
  test_support::TemporaryFolder folder_;
  const fs::path dir_ = folder_.path();
};

TEST_F(EngineSelfTestTest, BundleFixturePasses) {
  const SelfTestSummary summary = EngineSelfTest::run(bundleOptions());
  std::ifstream in(bundleResources() / "fixtures/selftest_synthetic/manifest.json");
  const nlohmann::json manifest = nlohmann::json::parse(in);
  // "coreml_all" is the first compute-unit choice, so both bundle models loaded under it.
  EXPECT_EQ(summary.device, "coreml_all");
  ASSERT_EQ(summary.gazeXY.size(), 2u);
  EXPECT_NEAR(summary.gazeXY[0], manifest["expected_gaze_xy"][0].get<double>(), 1e-6);
  EXPECT_NEAR(summary.gazeXY[1], manifest["expected_gaze_xy"][1].get<double>(), 1e-6);
  EXPECT_LE(summary.drift, 1e-6);
  EXPECT_EQ(summary.tolerance, 0.001);

  const nlohmann::json line = summary.toJSON();
  EXPECT_EQ(line["type"], "selftest");
  EXPECT_EQ(line["result"], "PASS");
  EXPECT_EQ(line["engine_variant"], "coreml");
  EXPECT_EQ(line["device"], "coreml_all");
  EXPECT_EQ(line["landmark_source"], "mediapipe_tasks_c");
  EXPECT_EQ(line["gaze_xy"], nlohmann::json(summary.gazeXY));
  EXPECT_EQ(line["drift"], summary.drift);
  EXPECT_EQ(line["tolerance"], 0.001);
  EXPECT_GT(line["mean_inference_ms"].get<double>(), 0);
  EXPECT_EQ(line["fixture_synthetic"], true);
  // Exactly the ten keys checked above, so any added key fails here.
  EXPECT_EQ(line.size(), 10u);
}

// Every input as the engine finds it in its resources folder by default.
TEST_F(EngineSelfTestTest, BundleDefaultsPassWithTheRealVisionLibrary) {
  SelfTestOptions options = bundleOptions();
  options.visionLibrary = bundleResources() / "libtorvane.so";
  options.taskModel = bundleResources() / "face_landmarker.task";
  for (const fs::path& needed : {options.visionLibrary, options.taskModel}) {
    // Skips rather than fails when the bundle ships without the real library or task model.
    if (!fs::exists(needed)) GTEST_SKIP() << needed << " is not there";
  }
  const SelfTestSummary summary = EngineSelfTest::run(options);
  EXPECT_EQ(summary.device, "coreml_all");
  EXPECT_LE(summary.drift, summary.tolerance);
}

TEST_F(EngineSelfTestTest, DriftIsTheLargestCoordinateDifference) {
  writeFixture(0.5004f, 0.4991f, R"({"expected_gaze_xy":[0.5,0.5]})");
  const SelfTestSummary passed = EngineSelfTest::run(passthroughOptions());
  EXPECT_EQ(passed.gazeXY, (std::vector<double>{0.5004f, 0.4991f}));
  // Drift is the larger of |0.5004f-0.5| ≈ 0.0004 and |0.5-0.4991f| ≈ 0.0009, so y wins, and it
  // stays within the default 0.001.
  EXPECT_EQ(passed.drift, 0.5 - double(0.4991f));
  EXPECT_EQ(passed.tolerance, 0.001);

  writeFixture(0.5f, 0.502f, R"({"expected_gaze_xy":[0.5,0.5]})");
  // About 0.002, twice the default tolerance, so the run must throw a parity error.
  const double drift = double(0.502f) - 0.5;
  try {
    EngineSelfTest::run(passthroughOptions());
    ADD_FAILURE() << "drift 0.002 passed";
  } catch (const EngineSelfTestError& e) {
    EXPECT_EQ(e.kind(), EngineSelfTestError::Kind::parity);
    EXPECT_EQ(e.drift(), drift);
    // Numbers print through shortestRoundTripText, so double(0.502f) appears as
    // "0.5019999742507935", not "0.502".
    EXPECT_EQ(e.description(), "Core ML parity failed: expected [0.5, 0.5], actual [0.5, " +
                                   shortestRoundTripText(double(0.502f)) + "], drift " + shortestRoundTripText(drift));
  }
  // The same drift passes under a tolerance the manifest raises.
  writeFixture(0.5f, 0.502f, R"({"expected_gaze_xy":[0.5,0.5],"coreml_tolerance":0.01})");
  // With a tolerance of 0.01, the 0.002 drift passes.
  EXPECT_EQ(EngineSelfTest::run(passthroughOptions()).tolerance, 0.01);
}

TEST_F(EngineSelfTestTest, ManifestAndFixtureErrorsStopTheRun) {
  struct Case {
    const char* name;
    std::string manifest;
    size_t landmarkFloats;
    size_t landmarkExtraBytes;
    std::string want;
  };
  const std::string kGood = R"({"expected_gaze_xy":[0.25,0.75]})";
  // Zero and negative tolerances are both refused. The landmark file is read as whole floats:
  // 168*4+2 bytes still holds 168 floats and passes, while 167*4+3 holds only 167, as does 169,
  // which also fails.
  const Case kCases[] = {
      {"tolerance_zero", R"({"expected_gaze_xy":[0.25,0.75],"coreml_tolerance":0})", 168, 0,
       "fixture manifest coreml_tolerance must be a positive finite number"},
      {"tolerance_negative", R"({"expected_gaze_xy":[0.25,0.75],"coreml_tolerance":-1})", 168, 0,
       "fixture manifest coreml_tolerance must be a positive finite number"},
      {"three_expected_numbers", R"({"expected_gaze_xy":[0.25,0.75,0.5]})", 168, 0,
       "fixture manifest expected_gaze_xy must contain two finite numbers"},
      {"landmarks_169_floats", kGood, 169, 0, "synthetic fixture is malformed: tensor shape mismatch"},
      {"landmarks_168_floats_and_2_bytes", kGood, 168, 2, "passed"},
      {"landmarks_167_floats_and_3_bytes", kGood, 167, 3, "synthetic fixture is malformed: tensor shape mismatch"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    writeFixture(0.25f, 0.75f, c.manifest, c.landmarkFloats, c.landmarkExtraBytes);
    EXPECT_EQ(failure(passthroughOptions()), c.want);
  }
  // The other fixture files remain, so the error names the one missing file with the system's
  // error text.
  fs::remove(dir_ / "fixture/contexts.bin");
  EXPECT_EQ(failure(passthroughOptions()),
            "could not read " + (dir_ / "fixture/contexts.bin").string() + ": No such file or directory");
}

// Inputs are checked in the order library, task model, encoder, head, fixture, and the first
// absent one is named. The last case spoils head and fixture together and expects the head.
TEST_F(EngineSelfTestTest, MissingInputsAreNamedInOrderBeforeAnyModelLoads) {
  writeFixture(0.25f, 0.75f, R"({"expected_gaze_xy":[0.25,0.75]})");
  const fs::path absent = dir_ / "absent";
  struct Case {
    const char* name;
    void (*spoil)(SelfTestOptions&, const fs::path&);
    std::string wantPath;
  };
  const SelfTestOptions good = passthroughOptions();
  const Case kCases[] = {
      {"vision_library", [](SelfTestOptions& o, const fs::path& a) { o.visionLibrary = a / "lib.so"; }, "lib.so"},
      {"task_model", [](SelfTestOptions& o, const fs::path& a) { o.taskModel = a / "face.task"; }, "face.task"},
      {"encoder", [](SelfTestOptions& o, const fs::path& a) { o.encoder = a / "enc.mlmodelc"; }, "enc.mlmodelc"},
      {"head", [](SelfTestOptions& o, const fs::path& a) { o.head = a / "head.mlmodelc"; }, "head.mlmodelc"},
      {"fixture", [](SelfTestOptions& o, const fs::path& a) { o.fixtureDirectory = a / "fix"; }, "fix"},
      {"head_and_fixture_first_is_head",
       [](SelfTestOptions& o, const fs::path& a) {
         o.fixtureDirectory = a / "fix";
         o.head = a / "head.mlmodelc";
       },
       "head.mlmodelc"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SelfTestOptions options = good;
    c.spoil(options, absent);
    // A new counter for each case, so a load in one case cannot hide behind another's count.
    LoadCounter counter;
    EXPECT_EQ(failure(options), "required self-test input is missing: " + (absent / c.wantPath).string());
    EXPECT_EQ(counter.loads(), 0);
  }

  // A library that does not bind stops the run before the models load too.
  SelfTestOptions options = good;
  // This library lacks vp_preprocess_rgb, so vpl_open refuses it with its ABI message before any
  // model loads.
  options.visionLibrary = ORVANT_TEST_VISION_STUB_WITHOUT_RGB;
  LoadCounter counter;
  EXPECT_EQ(failure(options), "native vision library load failed: vision library does not export the required ABI");
  EXPECT_EQ(counter.loads(), 0);
}

// Integral values keep ".0" (1.0, 100.0, 1e16 written in full). From 2e16 up, and for small values
// like 1e-05, exponent form with at least two exponent digits is used. 0.1+0.2 needs 17 digits to
// read back, and NaN prints "nan".
TEST(ShortestRoundTripTextTest, WritesTheShortestTextThatReadsBack) {
  struct Case {
    double value;
    const char* want;
  };
  const Case kCases[] = {
      {0.5, "0.5"},
      {1.0, "1.0"},
      {1e-05, "1e-05"},
      {1.5e-07, "1.5e-07"},
      {0.0001, "0.0001"},
      {0.0009, "0.0009"},
      {0.002, "0.002"},
      {0.1 + 0.2, "0.30000000000000004"},
      {double(0.502f), "0.5019999742507935"},
      {-0.25, "-0.25"},
      {123.25, "123.25"},
      {100.0, "100.0"},
      {0.0, "0.0"},
      {1e16, "10000000000000000.0"},
      {2e16, "2e+16"},
      {1e100, "1e+100"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(shortestRoundTripText(c.value), c.want);
  }
}

}  // namespace
}  // namespace orvant
