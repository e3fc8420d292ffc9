/*
 * Table tests for the path from the engine client's latest raw sample to a served gaze point and
 * its JSON message, and for the controller that tracks who wants gaze. Each row of the first table
 * pairs a sample with a linear calibration and compares what currentServedGaze returns, including
 * the rows where nothing is served. The demand test runs one controller through an ordered list of
 * steps, so each expectation depends on the set left by the rows above it.
 */
#include "vantrel/relay/served_gaze.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace orvant {
namespace {

// Builds a sample whose status is "tracking". The defaults of 0.01 s age and sequence 5 are the
// values the expected ServedGaze entries repeat.
RemoteGazeClient::Latest tracking(double x, double y, double ageSec = 0.01, std::uint64_t seq = 5) {
  return {RemoteGazeClient::RawPoint{x, y}, "tracking", ageSec, seq};
}

// Builds a calibration from per-axis factor and offset. The cases show served x is ax times raw x
// plus bx, and likewise for y. The last two optional fields stay empty in every case.
LinearGazeCalibration map(double ax, double bx, double ay, double by, std::optional<double> mean = std::nullopt) {
  return {ax, bx, ay, by, mean, std::nullopt, std::nullopt};
}

TEST(CurrentServedGazeTest, MapsAndClampsTheLatestSample) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    RemoteGazeClient::Latest latest;
    LinearGazeCalibration fitted;
    std::optional<ServedGaze> want;
  };
  // Worked rows: in scaled_and_shifted, 0.5·2−0.25 gives 0.75. In above_one_clamped, 0.5·2+0.9
  // gives 1.9, which is served as 1. In negative_clamped, x is −0.25 and y is −1.5, and both are
  // served as 0. A NaN factor yields 1. An age of 0.2999 s is served but 0.3 s is not, so the
  // limit excludes 0.3. A status other than "tracking", or a missing point, gives no gaze whatever
  // the age.
  const Case kCases[] = {
      {"identity", tracking(0.25, 0.75), map(1, 0, 1, 0), ServedGaze{0.25, 0.75, "tracking", 5, std::nullopt}},
      {"scaled_and_shifted", tracking(0.5, 0.5), map(2, -0.25, 1, 0), ServedGaze{0.75, 0.5, "tracking", 5, {}}},
      {"above_one_clamped", tracking(0.5, 0.5), map(2, 0.9, 1, 0), ServedGaze{1, 0.5, "tracking", 5, {}}},
      {"negative_clamped", tracking(0.5, 0.5), map(1, -0.75, 1, -2), ServedGaze{0, 0, "tracking", 5, {}}},
      {"not_a_number_becomes_one", tracking(0.5, 0.5), map(nan, 0, 1, 0), ServedGaze{1, 0.5, "tracking", 5, {}}},
      {"accuracy_carried", tracking(0.5, 0.5), map(1, 0, 1, 0, 31.5), ServedGaze{0.5, 0.5, "tracking", 5, 31.5}},
      {"just_younger_than_limit", tracking(0.5, 0.5, 0.2999), map(1, 0, 1, 0),
       ServedGaze{0.5, 0.5, "tracking", 5, {}}},
      {"exactly_the_limit_old", tracking(0.5, 0.5, 0.3), map(1, 0, 1, 0), std::nullopt},
      {"older", tracking(0.5, 0.5, 5), map(1, 0, 1, 0), std::nullopt},
      {"camera_wait", {RemoteGazeClient::RawPoint{0.5, 0.5}, "camera_wait", 0.01, 5}, map(1, 0, 1, 0),
       std::nullopt},
      {"command_ack", {RemoteGazeClient::RawPoint{0.5, 0.5}, "command_ack", 0.01, 5}, map(1, 0, 1, 0),
       std::nullopt},
      {"no_point", {std::nullopt, "tracking", 0.01, 5}, map(1, 0, 1, 0), std::nullopt},
      {"released", {std::nullopt, "tracking", 1e12, 5}, map(1, 0, 1, 0), std::nullopt},
  };
  for (const Case& c : kCases) {
    // Tags each failure with the row name so the failing case can be told apart in the output.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(currentServedGaze(c.latest, c.fitted), c.want);
  }
}

TEST(CurrentServedGazeTest, GazeMessageCarriesAccuracyOrNull) {
  // nlohmann's default object type keeps keys sorted, so the order is fixed. A missing accuracy is
  // written as JSON null, and integer-valued doubles keep their decimal form, as 1.0 and 0.0.
  EXPECT_EQ(servedGazeMessage(ServedGaze{0.75, 0.5, "tracking", 9, std::nullopt}).dump(),
            R"({"accuracy_px":null,"seq":9,"status":"tracking","type":"gaze","x":0.75,"y":0.5})");
  EXPECT_EQ(servedGazeMessage(ServedGaze{1, 0, "tracking", 10, 42.25}).dump(),
            R"({"accuracy_px":42.25,"seq":10,"status":"tracking","type":"gaze","x":1.0,"y":0.0})");
}

// All steps share one controller, so each row's expectation is the state after every row above it
// has run.
TEST(GazeDemandControllerTest, ReportsWhenTheSetEmptiesOrFills) {
  GazeDemandController demand;
  struct Step {
    const char* name;
    enum { relay, session } kind;
    std::uint64_t id;
    bool wants;
    bool calibrationOpen;
    bool accuracyOpen;
    bool wantChanged;
    bool wantDemand;
  };
  // wantChanged is true only when demand moves between empty and non-empty. It stays false when
  // client 2 joins while client 1 is present, or when the runs close while client 3 still wants
  // gaze. Releasing an unknown client changes nothing, and a repeated want from the same client is
  // not counted twice.
  const Step kSteps[] = {
      {"release_unknown_client", Step::relay, 1, false, false, false, false, false},
      {"first_client", Step::relay, 1, true, false, false, true, true},
      {"same_client_again", Step::relay, 1, true, false, false, false, true},
      {"second_client", Step::relay, 2, true, false, false, false, true},
      {"first_stops", Step::relay, 1, false, false, false, false, true},
      {"second_stops", Step::relay, 2, false, false, false, true, false},
      {"calibration_opens", Step::session, 0, false, true, false, true, true},
      {"accuracy_follows", Step::session, 0, false, false, true, false, true},
      {"client_joins_a_run", Step::relay, 3, true, false, true, false, true},
      {"runs_close", Step::session, 0, false, false, false, false, true},
      {"last_client_leaves", Step::relay, 3, false, false, false, true, false},
      {"nothing_open", Step::session, 0, false, false, false, false, false},
  };
  for (const Step& step : kSteps) {
    SCOPED_TRACE(step.name);
    // Relay steps pass a client id and whether it wants gaze. Session steps instead report whether
    // a calibration or accuracy run is open, and their id and wants fields are unused.
    const bool changed = step.kind == Step::relay ? demand.updateRelayClient(step.id, step.wants)
                                                  : demand.syncSessionDemand(step.calibrationOpen, step.accuracyOpen);
    EXPECT_EQ(changed, step.wantChanged);
    EXPECT_EQ(demand.hasDemand(), step.wantDemand);
  }
  // Sources compare unequal across client ids and across the two session kinds, so each occupies
  // its own place in the demand set.
  EXPECT_NE(GazeDemandSource::relayClient(1), GazeDemandSource::relayClient(2));
  EXPECT_NE(GazeDemandSource::calibration(), GazeDemandSource::accuracy());
}

}  // namespace
}  // namespace orvant
