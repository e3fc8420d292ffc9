// The accuracy report that the calibration application writes after every
// accuracy test and the bootstrapper uploads to the model service: which model,
// release, engine, device and screen were tested, with the mean, median and
// largest error and the error at each of the 13 targets, in physical pixels.
//
// Reports are built only through `GazeAccuracyReport::make`, which validates,
// rounds and names the values. Reports read back from files come from
// `GazeAccuracyReportCodec::decode` and are taken as written, unvalidated.
//
// Thread: plain values; any thread.
#pragma once

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "accuracy/uuid.h"

namespace orvant {

// Why a report could not be built. Carries no text of its own: `description()`
// is the case name followed by its value in parentheses.
class GazeAccuracyReportError : public std::exception {
 public:
  enum class Kind { invalidMetadata, invalidPointCount, invalidErrorValue };

  static GazeAccuracyReportError invalidMetadata(std::string reason);
  static GazeAccuracyReportError invalidPointCount(int count);
  static GazeAccuracyReportError invalidErrorValue();

  Kind kind() const { return kind_; }
  // The reason of `invalidMetadata`: "empty or control character" or "engine".
  const std::string& metadataReason() const { return reason_; }
  // The count received, for `invalidPointCount`.
  int pointCount() const { return count_; }

  std::string description() const;
  const char* what() const noexcept override { return text_.c_str(); }

  friend bool operator==(const GazeAccuracyReportError& a, const GazeAccuracyReportError& b) {
    return a.kind_ == b.kind_ && a.reason_ == b.reason_ && a.count_ == b.count_;
  }

 private:
  GazeAccuracyReportError(Kind kind, std::string reason, int count);

  Kind kind_;
  std::string reason_;
  int count_ = 0;
  std::string text_;
};

struct GazeAccuracyPointError {
  std::string point;  // "P01" to "P13": the target's 1-based position in the test order
  double errorPx = 0;  // that target's error, rounded to 0.1

  friend bool operator==(const GazeAccuracyPointError&, const GazeAccuracyPointError&) = default;
};

// What the builder hands to `GazeAccuracyReport::make`.
struct GazeAccuracyReportInput {
  Uuid reportID = Uuid::random();
  std::chrono::system_clock::time_point testedAt;
  std::string modelID;
  std::string releaseID;
  std::string appVersion;
  std::string engine;  // "onnx" or "coreml"
  std::string deviceClass;
  std::string screen;  // physical pixels, "3024x1964"
  double meanPx = 0;
  double medianPx = 0;
  double maxPx = 0;
  std::vector<double> pointErrorsPx;  // one per target, in test order
};

struct GazeAccuracyReport {
  static constexpr int kPointCount = 13;
  static constexpr double kMaxErrorPx = 100000;

  int schemaVersion = 1;
  std::string reportID;  // lower-case UUID
  std::string testedAt;  // ISO 8601 UTC without fractional seconds: 2026-03-01T09:41:07Z
  std::string modelID;
  std::string releaseID;
  std::string appVersion;
  std::string engine;
  std::string deviceClass;
  std::string screen;
  double meanPx = 0;
  double medianPx = 0;
  double maxPx = 0;
  std::vector<GazeAccuracyPointError> points;

  // Validates the input in a fixed order and builds the report; throws
  // `GazeAccuracyReportError` for the first check that fails.
  static GazeAccuracyReport make(const GazeAccuracyReportInput& input);

  friend bool operator==(const GazeAccuracyReport&, const GazeAccuracyReport&) = default;
};

// Multiplies by 10, rounds halves away from zero and divides by 10.
double roundToTenth(double value);

// ISO 8601 internet date-time in UTC, whole seconds: "2026-03-01T09:41:07Z".
std::string formatInternetDateTime(std::chrono::system_clock::time_point time);

// The JSON reader's complaint about a document that is not a report.
class GazeAccuracyReportDecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  std::string description() const { return what(); }
};

namespace GazeAccuracyReportCodec {

// Compact JSON with the keys of every object sorted; identical bytes for equal
// reports. Throws only when the JSON writer fails (text that is not UTF-8).
std::string encode(const GazeAccuracyReport& report);

// Reads a JSON object holding all 13 keys with the right types (extra keys are
// ignored) without validating the values; throws `GazeAccuracyReportDecodeError`.
GazeAccuracyReport decode(std::string_view bytes);

}  // namespace GazeAccuracyReportCodec

}  // namespace orvant
