// The calibrated sample that the relay serves, and the gaze demand: the set
// of consumers whose emptiness decides whether the engine stream is requested
// and whether update checks may run.
//
// The application's controller owns a `GazeDemandController` (its `demand`,
// empty at launch) and the active calibration, and answers the relay's
// provider with `currentServedGaze(client.latest(), fitted)`. When an update
// below reports that the emptiness changed, the controller tells the engine
// client `setStreamingDesired(demand.hasDemand())` and refreshes its status
// page.
//
// Thread: plain values and functions; the controller uses them on the main
// thread.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "vantrel/calibration/gaze_calibration.h"
#include "vantrel/relay/remote_gaze_client.h"

namespace orvant {

// A sample older than this (or exactly this old) is not served.
inline constexpr double kServedGazeMaxAgeSec = 0.3;

struct ServedGaze {
  double x = 0;  // calibrated, clamped to 0..1
  double y = 0;
  std::string status = "tracking";
  // The engine client's count of gaze lines; a new value is a new sample.
  std::uint64_t seq = 0;
  // Mean error of the accuracy test of the active calibration, if any.
  std::optional<double> accuracyPx;

  friend bool operator==(const ServedGaze&, const ServedGaze&) = default;
};

// The calibrated point of the latest engine sample: none unless its status
// is exactly "tracking", a raw point exists and it is younger than 0.3 s.
// Each coordinate is mapped by `fitted` and clamped to 0..1 (not a number
// becomes 1).
std::optional<ServedGaze> currentServedGaze(const RemoteGazeClient::Latest& latest,
                                            const LinearGazeCalibration& fitted);

// The relay's gaze line for `gaze`: "type", "x", "y", "status", "accuracy_px"
// (null without a value) and "seq".
nlohmann::json servedGazeMessage(const ServedGaze& gaze);

// One consumer of gaze. Compared by kind and, for relay clients, by id.
struct GazeDemandSource {
  enum class Kind { relayClient, calibration, accuracy };

  Kind kind = Kind::calibration;
  std::uint64_t relayClientId = 0;  // only for `relayClient`

  static GazeDemandSource relayClient(std::uint64_t id) { return {Kind::relayClient, id}; }
  static GazeDemandSource calibration() { return {Kind::calibration, 0}; }
  static GazeDemandSource accuracy() { return {Kind::accuracy, 0}; }

  friend auto operator<=>(const GazeDemandSource&, const GazeDemandSource&) = default;
};

struct GazeDemandController {
  std::set<GazeDemandSource> sources;

  // Demand exists while the set is not empty. Update checks may run exactly
  // when it does not.
  bool hasDemand() const { return !sources.empty(); }

  // A relay client asked for gaze (`wantsGaze`) or stopped / went away.
  // Returns true when the set's emptiness changed.
  bool updateRelayClient(std::uint64_t clientId, bool wantsGaze);

  // Brings `calibration` and `accuracy` in line with the open runs. Returns
  // true when the set's emptiness changed.
  bool syncSessionDemand(bool calibrationRunOpen, bool accuracyRunOpen);
};

}  // namespace orvant
