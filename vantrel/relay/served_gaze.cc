/*
 * Maps the engine client's latest raw sample to the relay's calibrated gaze line, and keeps the
 * set of gaze consumers. The update functions report only a flip between an empty and a non-empty
 * set, so the caller toggles the engine stream once per flip, not once per consumer.
 */
#include "vantrel/relay/served_gaze.h"

#include <cmath>

namespace orvant {
namespace {

// Not a number becomes 1, as a value above the screen would.
double clampUnit(double value) {
  if (std::isnan(value)) return 1;
  if (value > 1) return 1;
  if (value < 0) return 0;
  return value;
}

}  // namespace

std::optional<ServedGaze> currentServedGaze(const RemoteGazeClient::Latest& latest,
                                            const LinearGazeCalibration& fitted) {
  // Written as !(age < limit) so that a NaN age is also rejected; an age of exactly 0.3 s is
  // dropped.
  if (latest.status != "tracking" || !latest.raw || !(latest.ageSec < kServedGazeMaxAgeSec)) {
    return std::nullopt;
  }
  const GazePoint mapped = fitted.apply(latest.raw->x, latest.raw->y);
  // A mapped x of 1.3 is served as 1, and -0.2 as 0.
  return ServedGaze{clampUnit(mapped.x), clampUnit(mapped.y), "tracking", latest.seq, fitted.accuracyMeanPx};
}

nlohmann::json servedGazeMessage(const ServedGaze& gaze) {
  return nlohmann::json{
      {"type", "gaze"},
      {"x", gaze.x},
      {"y", gaze.y},
      {"status", gaze.status},
      {"accuracy_px", gaze.accuracyPx ? nlohmann::json(*gaze.accuracyPx) : nlohmann::json(nullptr)},
      {"seq", gaze.seq},
  };
}

bool GazeDemandController::updateRelayClient(std::uint64_t clientId, bool wantsGaze) {
  const bool wasEmpty = sources.empty();
  if (wantsGaze) {
    sources.insert(GazeDemandSource::relayClient(clientId));
  } else {
    sources.erase(GazeDemandSource::relayClient(clientId));
  }
  // A repeated start or a stop for an absent id leaves the set as it was, so this returns false.
  return wasEmpty != sources.empty();
}

bool GazeDemandController::syncSessionDemand(bool calibrationRunOpen, bool accuracyRunOpen) {
  const bool wasEmpty = sources.empty();
  if (calibrationRunOpen) {
    sources.insert(GazeDemandSource::calibration());
  } else {
    sources.erase(GazeDemandSource::calibration());
  }
  if (accuracyRunOpen) {
    sources.insert(GazeDemandSource::accuracy());
  } else {
    sources.erase(GazeDemandSource::accuracy());
  }
  // Both kinds are applied before comparing, so closing one run while opening the other reports no
  // change.
  return wasEmpty != sources.empty();
}

}  // namespace orvant
