#include "vantrel/calibration/gaze_calibration.h"

#include <nlohmann/json.hpp>

#include "base/bounded_json.h"

namespace orvant {

namespace {

// A missing key and a null value both mean "absent"; any other non-number
// makes the whole file unreadable, as a wrong type would for a typed reader.
bool readOptional(const nlohmann::json& object, const char* key, std::optional<double>& out) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) {
    out.reset();
    return true;
  }
  if (!it->is_number()) return false;
  out = it->get<double>();
  return true;
}

bool readRequired(const nlohmann::json& object, const char* key, double& out) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return false;
  out = it->get<double>();
  return true;
}

}  // namespace

std::optional<LinearGazeCalibration> LinearGazeCalibration::decode(std::string_view json) {
  const std::optional<nlohmann::json> parsed = readBoundedJson(json);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const nlohmann::json& object = *parsed;
  LinearGazeCalibration map;
  if (!readRequired(object, "ax", map.ax) || !readRequired(object, "bx", map.bx) ||
      !readRequired(object, "ay", map.ay) || !readRequired(object, "by", map.by)) {
    return std::nullopt;
  }
  if (!readOptional(object, "accuracyMeanPx", map.accuracyMeanPx) ||
      !readOptional(object, "accuracyMedianPx", map.accuracyMedianPx) ||
      !readOptional(object, "accuracyMaxPx", map.accuracyMaxPx)) {
    return std::nullopt;
  }
  return map;
}

}  // namespace orvant
