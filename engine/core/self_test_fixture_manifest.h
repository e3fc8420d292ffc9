// The manifest of a self-test fixture folder ("manifest.json"): the gaze
// point expected after the fixture's seventh frame and the largest drift from
// it that still passes.
//
// Thread: plain values; any thread.
#pragma once

#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvant {

class SelfTestFixtureManifestError : public std::exception {
 public:
  enum class Kind { unreadable, invalidExpectedGaze, invalidTolerance };

  // `reason` describes the read or decode failure.
  static SelfTestFixtureManifestError unreadable(std::string reason);
  static SelfTestFixtureManifestError invalidExpectedGaze();
  static SelfTestFixtureManifestError invalidTolerance();

  Kind kind() const { return kind_; }
  std::string description() const { return text_; }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  SelfTestFixtureManifestError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
};

struct SelfTestFixtureManifest {
  static constexpr double defaultCoreMLTolerance = 0.001;

  std::vector<double> expectedGazeXY;               // exactly two finite numbers
  double coreMLTolerance = defaultCoreMLTolerance;  // finite, above 0

  // Reads and checks "manifest.json" in `fixtureDirectory`. Keys other than
  // "expected_gaze_xy" and "coreml_tolerance" are ignored; an absent or null
  // tolerance is `defaultCoreMLTolerance`. Throws `SelfTestFixtureManifestError`.
  static SelfTestFixtureManifest load(const std::filesystem::path& fixtureDirectory);

  friend bool operator==(const SelfTestFixtureManifest&, const SelfTestFixtureManifest&) = default;
};

}  // namespace orvant

namespace orvant {

// A fixture's tensor file could not be read; the text names the file and the
// system's reason.
class FixtureFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  std::string description() const { return what(); }
};

// Reads a whole file of bare little-endian 32-bit floats. The float count is
// the byte count divided by 4; 1 to 3 trailing bytes are ignored. Throws
// `FixtureFileError`.
std::vector<float> readLittleEndianFloats(const std::filesystem::path& path);

}  // namespace orvant
