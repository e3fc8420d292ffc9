/*
 * Builds accuracy reports from raw test input and converts them to and from JSON. `make` checks
 * the six metadata strings, then the engine name, then the point count, then every error value,
 * and throws a `GazeAccuracyReportError` for the first check that fails. Once all checks pass, it
 * rounds the errors to a tenth, formats the test time in UTC and names the points from P01 upward.
 * `encode` writes a report as JSON through `dumpJsonLossless`. `decode` reads such JSON back with
 * type checks for each key and no checks on the values, and throws
 * `GazeAccuracyReportDecodeError`.
 */
#include "accuracy/gaze_accuracy_report.h"

#include <cmath>
#include <cstdint>
#include <ctime>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/bounded_json.h"

namespace orvant {

GazeAccuracyReportError::GazeAccuracyReportError(Kind kind, std::string reason, int count)
    : kind_(kind), reason_(std::move(reason)), count_(count) {
  // The message is built once and stored in a member, so `what()` can return a pointer that stays
  // valid as long as the error does; building the text inside `what()` would hand out a pointer
  // into a temporary.
  text_ = description();
}

GazeAccuracyReportError GazeAccuracyReportError::invalidMetadata(std::string reason) {
  return GazeAccuracyReportError(Kind::invalidMetadata, std::move(reason), 0);
}

GazeAccuracyReportError GazeAccuracyReportError::invalidPointCount(int count) {
  // The reason is empty, so two point-count errors compare equal exactly when their counts match.
  return GazeAccuracyReportError(Kind::invalidPointCount, "", count);
}

GazeAccuracyReportError GazeAccuracyReportError::invalidErrorValue() {
  return GazeAccuracyReportError(Kind::invalidErrorValue, "", 0);
}

std::string GazeAccuracyReportError::description() const {
  switch (kind_) {
    case Kind::invalidMetadata:
      return "invalidMetadata(\"" + reason_ + "\")";
    case Kind::invalidPointCount:
      return "invalidPointCount(" + std::to_string(count_) + ")";
    case Kind::invalidErrorValue:
      return "invalidErrorValue";
  }
  // Reached only if `kind_` holds a value outside the three enumerators, for example one produced
  // by a cast; it also keeps the function from ending without a return.
  return "unknown";
}

// Example: 2.25 becomes 22.5, rounds away from zero to 23 and returns 2.3.
double roundToTenth(double value) { return std::round(value * 10.0) / 10.0; }

std::string formatInternetDateTime(std::chrono::system_clock::time_point time) {
  // Flooring drops any fraction, so a time 0.9 s past a second prints that second; before the
  // epoch it rounds downward rather than toward zero.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
  const std::time_t t = std::chrono::system_clock::to_time_t(seconds);
  std::tm utc{};
  // The reentrant form fills the local `utc`, so concurrent calls do not share a static result
  // buffer.
  gmtime_r(&t, &utc);
  char text[32];
  // The format yields 20 characters plus the terminator, which fits in 32 for four-digit years.
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

namespace {

// Metadata must be non-empty and free of line feeds and NUL; other control
// characters such as tabs pass, and nothing is trimmed.
bool isUsableMetadata(const std::string& value) {
  return !value.empty() && value.find('\n') == std::string::npos && value.find('\0') == std::string::npos;
}

// Finite, not below zero (negative zero passes) and at most the ceiling.
bool isUsableError(double value) {
  return std::isfinite(value) && !(value < 0) && value <= GazeAccuracyReport::kMaxErrorPx;
}

std::string pointName(size_t oneBasedIndex) {
  std::string name = std::to_string(oneBasedIndex);
  // Single-digit indices get a leading zero so the names also sort correctly as text: 1 gives
  // "P01", 13 gives "P13".
  return name.size() < 2 ? "P0" + name : "P" + name;
}

}  // namespace

GazeAccuracyReport GazeAccuracyReport::make(const GazeAccuracyReportInput& input) {
  // All six strings are checked before the engine's value, so an empty engine reports the generic
  // reason rather than "engine".
  for (const std::string* value : {&input.modelID, &input.releaseID, &input.appVersion, &input.engine,
                                   &input.deviceClass, &input.screen}) {
    if (!isUsableMetadata(*value)) throw GazeAccuracyReportError::invalidMetadata("empty or control character");
  }
  if (input.engine != "onnx" && input.engine != "coreml") {
    throw GazeAccuracyReportError::invalidMetadata("engine");
  }
  // The count is checked before any value, so a list of 12 valid values throws
  // `invalidPointCount(12)`.
  if (input.pointErrorsPx.size() != kPointCount) {
    throw GazeAccuracyReportError::invalidPointCount(static_cast<int>(input.pointErrorsPx.size()));
  }
  // Summary values are checked before the per-point ones; both give the same error, which carries
  // no position.
  for (double value : {input.meanPx, input.medianPx, input.maxPx}) {
    if (!isUsableError(value)) throw GazeAccuracyReportError::invalidErrorValue();
  }
  for (double value : input.pointErrorsPx) {
    if (!isUsableError(value)) throw GazeAccuracyReportError::invalidErrorValue();
  }

  GazeAccuracyReport report;
  report.schemaVersion = 1;
  report.reportID = input.reportID.toString();
  report.testedAt = formatInternetDateTime(input.testedAt);
  report.modelID = input.modelID;
  report.releaseID = input.releaseID;
  report.appVersion = input.appVersion;
  report.engine = input.engine;
  report.deviceClass = input.deviceClass;
  report.screen = input.screen;
  // Rounding comes after validation, so a value just above the ceiling, such as 100000.04, is
  // refused even though it would round to 100000.
  report.meanPx = roundToTenth(input.meanPx);
  report.medianPx = roundToTenth(input.medianPx);
  report.maxPx = roundToTenth(input.maxPx);
  report.points.reserve(input.pointErrorsPx.size());
  for (size_t i = 0; i < input.pointErrorsPx.size(); ++i) {
    report.points.push_back({pointName(i + 1), roundToTenth(input.pointErrorsPx[i])});
  }
  return report;
}

namespace GazeAccuracyReportCodec {

std::string encode(const GazeAccuracyReport& report) {
  // nlohmann::json keeps object keys in a std::map, so every object is written
  // with its keys in code-point order.
  nlohmann::json points = nlohmann::json::array();
  for (const GazeAccuracyPointError& point : report.points) {
    // Each point becomes an object with two keys; the JSON's order comes from the sorted keys, not
    // from this list.
    points.push_back({{"point", point.point}, {"error_px", point.errorPx}});
  }
  const nlohmann::json document = {
      {"schema_version", report.schemaVersion},
      {"report_id", report.reportID},
      {"tested_at", report.testedAt},
      {"model_id", report.modelID},
      {"release_id", report.releaseID},
      {"app_version", report.appVersion},
      {"engine", report.engine},
      {"device_class", report.deviceClass},
      {"screen", report.screen},
      {"mean_px", report.meanPx},
      {"median_px", report.medianPx},
      {"max_px", report.maxPx},
      {"points", std::move(points)},
  };
  // Text that is not UTF-8 (metadata taken from outside) is written with
  // replacement characters rather than failing the writer.
  return dumpJsonLossless(document);
}

namespace {

const nlohmann::json& member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  // The message names the key, for example: key "points" is missing.
  if (it == object.end()) throw GazeAccuracyReportDecodeError(std::string("key \"") + key + "\" is missing");
  return *it;
}

std::string stringMember(const nlohmann::json& object, const char* key) {
  const nlohmann::json& value = member(object, key);
  if (!value.is_string()) throw GazeAccuracyReportDecodeError(std::string("\"") + key + "\" is not a string");
  return value.get<std::string>();
}

double numberMember(const nlohmann::json& object, const char* key) {
  const nlohmann::json& value = member(object, key);
  if (!value.is_number()) throw GazeAccuracyReportDecodeError(std::string("\"") + key + "\" is not a number");
  // Any JSON number is accepted, integers included, and is converted to double; sign and range are
  // not checked.
  return value.get<double>();
}

int integerMember(const nlohmann::json& object, const char* key) {
  const nlohmann::json& value = member(object, key);
  // An unsigned value above the signed range must not wrap into it.
  const bool fits = value.is_number_unsigned()
                        ? value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<int>::max())
                        : value.is_number_integer() && value.get<std::int64_t>() >= std::numeric_limits<int>::min() &&
                              value.get<std::int64_t>() <= std::numeric_limits<int>::max();
  // A float such as 1.0 is neither unsigned nor an integer and is refused; 3000000000 is stored as
  // unsigned and fails the first test, while -5 is signed and passes the second.
  if (!fits) {
    throw GazeAccuracyReportDecodeError(std::string("\"") + key + "\" is not an integer");
  }
  // The range checks above ensure this conversion keeps the value unchanged.
  return value.get<int>();
}

}  // namespace

GazeAccuracyReport decode(std::string_view bytes) {
  std::string reason;
  // On failure, the reader's reason becomes the decode error's text.
  const std::optional<nlohmann::json> parsed = readBoundedJson(bytes, &reason);
  if (!parsed) throw GazeAccuracyReportDecodeError(reason);
  const nlohmann::json& document = *parsed;
  if (!document.is_object()) throw GazeAccuracyReportDecodeError("the document is not a JSON object");

  GazeAccuracyReport report;
  // Keys are read in a fixed order, so a document with several faults reports the first one in
  // this order.
  report.schemaVersion = integerMember(document, "schema_version");
  report.reportID = stringMember(document, "report_id");
  report.testedAt = stringMember(document, "tested_at");
  report.modelID = stringMember(document, "model_id");
  report.releaseID = stringMember(document, "release_id");
  report.appVersion = stringMember(document, "app_version");
  report.engine = stringMember(document, "engine");
  report.deviceClass = stringMember(document, "device_class");
  report.screen = stringMember(document, "screen");
  report.meanPx = numberMember(document, "mean_px");
  report.medianPx = numberMember(document, "median_px");
  report.maxPx = numberMember(document, "max_px");
  const nlohmann::json& points = member(document, "points");
  if (!points.is_array()) throw GazeAccuracyReportDecodeError("\"points\" is not an array");
  // An empty array is accepted and any number of points is taken as written; only the shape of
  // each entry is checked, so the 13-point rule of `make` does not apply here.
  for (const nlohmann::json& entry : points) {
    if (!entry.is_object()) throw GazeAccuracyReportDecodeError("a point is not a JSON object");
    report.points.push_back({stringMember(entry, "point"), numberMember(entry, "error_px")});
  }
  return report;
}

}  // namespace GazeAccuracyReportCodec
}  // namespace orvant
