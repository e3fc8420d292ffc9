/*
 * Loads a fixture folder's manifest.json and reads bare float files. load reads the bytes, decode
 * turns the bounded JSON into the two raw keys, and load then checks the point and the tolerance.
 * Every read or decode failure, whatever its own type, is rethrown as an unreadable error whose
 * text carries the cause. readLittleEndianFloats assembles each float from four bytes in a fixed
 * order rather than reading memory in host order.
 */
#include "engine/core/self_test_fixture_manifest.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "base/bounded_json.h"

namespace orvant {

SelfTestFixtureManifestError SelfTestFixtureManifestError::unreadable(std::string reason) {
  return SelfTestFixtureManifestError(Kind::unreadable, "fixture manifest is unreadable: " + reason);
}

SelfTestFixtureManifestError SelfTestFixtureManifestError::invalidExpectedGaze() {
  return SelfTestFixtureManifestError(Kind::invalidExpectedGaze,
                                      "fixture manifest expected_gaze_xy must contain two finite numbers");
}

SelfTestFixtureManifestError SelfTestFixtureManifestError::invalidTolerance() {
  return SelfTestFixtureManifestError(Kind::invalidTolerance,
                                      "fixture manifest coreml_tolerance must be a positive finite number");
}

namespace {

// The manifest as stored; only the two keys the engine reads.
struct WireManifest {
  std::vector<double> expectedGazeXY;
  std::optional<double> coreMLTolerance;
};

// Throws std::invalid_argument with a short reason for each form problem, and load turns these
// into unreadable errors. Counts and finiteness are left for load to check.
WireManifest decode(const std::string& text) {
  std::string reason;
  const std::optional<nlohmann::json> parsed = readBoundedJson(text, &reason);
  if (!parsed) throw std::invalid_argument(reason);
  const nlohmann::json& document = *parsed;
  if (!document.is_object()) throw std::invalid_argument("the manifest is not a JSON object");
  const auto expected = document.find("expected_gaze_xy");
  if (expected == document.end()) throw std::invalid_argument("key \"expected_gaze_xy\" is missing");
  if (!expected->is_array()) throw std::invalid_argument("\"expected_gaze_xy\" is not an array");
  WireManifest wire;
  // Every element must be a number, but any count is kept here. So [0.5] decodes and only fails
  // later as invalidExpectedGaze.
  for (const nlohmann::json& value : *expected) {
    if (!value.is_number()) throw std::invalid_argument("\"expected_gaze_xy\" holds a value that is not a number");
    wire.expectedGazeXY.push_back(value.get<double>());
  }
  const auto tolerance = document.find("coreml_tolerance");
  // A null tolerance is treated like an absent one and leaves the optional empty.
  if (tolerance != document.end() && !tolerance->is_null()) {
    if (!tolerance->is_number()) throw std::invalid_argument("\"coreml_tolerance\" is not a number");
    wire.coreMLTolerance = tolerance->get<double>();
  }
  return wire;
}

}  // namespace

SelfTestFixtureManifest SelfTestFixtureManifest::load(const std::filesystem::path& fixtureDirectory) {
  const std::filesystem::path path = fixtureDirectory / "manifest.json";
  std::ifstream in(path, std::ios::binary);
  // errno is read right after the failed open, so the text carries the system's reason, e.g. No
  // such file or directory.
  if (!in) throw SelfTestFixtureManifestError::unreadable(path.string() + ": " + std::strerror(errno));
  std::ostringstream bytes;
  bytes << in.rdbuf();
  // Only badbit on the input stream counts as a read failure here.
  if (in.bad()) throw SelfTestFixtureManifestError::unreadable(path.string() + ": " + std::strerror(errno));

  WireManifest wire;
  try {
    wire = decode(bytes.str());
  } catch (const std::exception& e) {
    throw SelfTestFixtureManifestError::unreadable(e.what());
  }

  if (wire.expectedGazeXY.size() != 2 || !std::isfinite(wire.expectedGazeXY[0]) ||
      !std::isfinite(wire.expectedGazeXY[1])) {
    throw SelfTestFixtureManifestError::invalidExpectedGaze();
  }
  // An absent or null tolerance becomes 0.001. A given value, including 0, goes through the same
  // check.
  const double tolerance = wire.coreMLTolerance.value_or(defaultCoreMLTolerance);
  // Written as !(tolerance > 0) so that both 0 and negative values are refused; NaN and infinities
  // are already caught by isfinite.
  if (!std::isfinite(tolerance) || !(tolerance > 0)) throw SelfTestFixtureManifestError::invalidTolerance();
  return {wire.expectedGazeXY, tolerance};
}

}  // namespace orvant

namespace orvant {

std::vector<float> readLittleEndianFloats(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw FixtureFileError("could not read " + path.string() + ": " + std::strerror(errno));
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw FixtureFileError("could not read " + path.string() + ": " + std::strerror(errno));
  // Integer division drops 1 to 3 trailing bytes, so a 10-byte file gives 2 floats.
  std::vector<float> values(bytes.size() / 4);
  for (size_t i = 0; i < values.size(); ++i) {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data() + 4 * i);
    // Byte 0 is the least significant. Building the 32-bit pattern by shifts and copying it with
    // memcpy gives the same float whatever the host's byte order.
    const uint32_t bits = uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
    std::memcpy(&values[i], &bits, sizeof bits);
  }
  return values;
}

}  // namespace orvant
