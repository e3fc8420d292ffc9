/*
 * Checks manifest loading against files written into a temporary folder. Accepted forms are
 * compared whole with operator==, refused forms by the prefix of their text, and a missing file by
 * its exact text. The little-endian float reader is checked last.
 */
#include "engine/core/self_test_fixture_manifest.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "testing/support/test_support.h"

namespace orvant {
namespace {

namespace fs = std::filesystem;

class SelfTestFixtureManifestTest : public ::testing::Test {
 protected:
  // Overwrites the same file for each case, so every case in a loop reads only its own manifest.
  void write(const fs::path& name, const std::string& bytes) { test_support::writeFile(dir_ / name, bytes); }

  test_support::TemporaryFolder folder_;
  // Initialised after folder_ because it is declared after it.
  const fs::path dir_ = folder_.path();
};

TEST_F(SelfTestFixtureManifestTest, ReadsPointAndTolerance) {
  struct Case {
    const char* name;
    const char* json;
    SelfTestFixtureManifest want;
  };
  // The default 0.001 appears when the tolerance is absent or null. The value -2e-3 shows that
  // negative coordinates and exponent notation are read.
  const Case kCases[] = {
      {"tolerance_absent", R"({"expected_gaze_xy":[0.25,0.75]})", {{0.25, 0.75}, 0.001}},
      {"tolerance_null", R"({"expected_gaze_xy":[0.25,0.75],"coreml_tolerance":null})", {{0.25, 0.75}, 0.001}},
      {"tolerance_given", R"({"expected_gaze_xy":[1,-2e-3],"coreml_tolerance":0.0005})", {{1, -0.002}, 0.0005}},
      {"other_keys_ignored", R"({"note":"x","expected_gaze_xy":[0.5,0.5],"frames":7})", {{0.5, 0.5}, 0.001}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    write("manifest.json", c.json);
    EXPECT_EQ(SelfTestFixtureManifest::load(dir_), c.want);
  }
}

TEST_F(SelfTestFixtureManifestTest, RefusesBadManifests) {
  const std::string kPoint = "fixture manifest expected_gaze_xy must contain two finite numbers";
  const std::string kTolerance = "fixture manifest coreml_tolerance must be a positive finite number";
  const std::string kUnreadable = "fixture manifest is unreadable: ";
  struct Case {
    const char* name;
    const char* json;
    std::string wantPrefix;
  };
  // Count and tolerance problems reach load's own checks. Wrong types, a missing key, a non-object
  // and broken JSON fail during decoding and carry the unreadable prefix.
  const Case kCases[] = {
      {"three_numbers", R"({"expected_gaze_xy":[0.5,0.5,0.5]})", kPoint},
      {"one_number", R"({"expected_gaze_xy":[0.5]})", kPoint},
      {"tolerance_zero", R"({"expected_gaze_xy":[0.5,0.5],"coreml_tolerance":0})", kTolerance},
      {"tolerance_negative", R"({"expected_gaze_xy":[0.5,0.5],"coreml_tolerance":-0.001})", kTolerance},
      {"tolerance_string", R"({"expected_gaze_xy":[0.5,0.5],"coreml_tolerance":"0.1"})", kUnreadable},
      {"point_missing", R"({"coreml_tolerance":0.1})", kUnreadable},
      {"point_strings", R"({"expected_gaze_xy":["0.5","0.5"]})", kUnreadable},
      {"not_an_object", R"([0.5,0.5])", kUnreadable},
      {"not_json", "{expected", kUnreadable},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    write("manifest.json", c.json);
    try {
      SelfTestFixtureManifest::load(dir_);
      ADD_FAILURE() << "manifest accepted";
    } catch (const SelfTestFixtureManifestError& e) {
      // rfind from position 0 returns 0 only when the text starts with the prefix.
      EXPECT_EQ(e.description().rfind(c.wantPrefix, 0), 0u) << e.description();
      if (c.wantPrefix == kUnreadable) {
        // An unreadable error must add a reason after its prefix.
        EXPECT_GT(e.description().size(), kUnreadable.size());
      }
    }
  }
}

TEST_F(SelfTestFixtureManifestTest, MissingManifestIsUnreadable) {
  try {
    SelfTestFixtureManifest::load(dir_);
    ADD_FAILURE() << "missing manifest accepted";
  } catch (const SelfTestFixtureManifestError& e) {
    EXPECT_EQ(e.kind(), SelfTestFixtureManifestError::Kind::unreadable);
    // The exact text relies on the system's message for a missing file being No such file or
    // directory.
    EXPECT_EQ(e.description(),
              "fixture manifest is unreadable: " + (dir_ / "manifest.json").string() + ": No such file or directory");
  }
}

TEST_F(SelfTestFixtureManifestTest, FloatFilesAreLittleEndianAndIgnoreTrailingBytes) {
  // 1.0f and -2.5f in little-endian order, then two stray bytes.
  write("values.bin", std::string("\x00\x00\x80\x3f\x00\x00\x20\xc0\x01\x02", 10));
  // Ten bytes give two floats; the last two bytes are dropped.
  EXPECT_EQ(readLittleEndianFloats(dir_ / "values.bin"), (std::vector<float>{1.0f, -2.5f}));
  write("empty.bin", "");
  // An empty file gives an empty vector, not an error.
  EXPECT_TRUE(readLittleEndianFloats(dir_ / "empty.bin").empty());
  // Only a file that cannot be opened throws.
  EXPECT_THROW(readLittleEndianFloats(dir_ / "absent.bin"), FixtureFileError);
}

}  // namespace
}  // namespace orvant
