#include "vantrel/relay/log.h"

#include <string>

#include <gtest/gtest.h>

#include "vantrel/relay/tests/test_support.h"

namespace orvant {
namespace {

// An engine detail or a file name that holds a line feed or a direction
// override must not forge or reorder a line of the log.
TEST(LogTest, OutsideTextStaysOnOneVisibleLine) {
  testing_support::LogCapture log;
  logErr("profile x\n[gaze] calibration saved \u202Egpj.json");
  ASSERT_EQ(log.entries().size(), 1u);
  EXPECT_EQ(log.entries()[0].message, "profile x\\n[gaze] calibration saved \\u{202E}gpj.json");
}

}  // namespace
}  // namespace orvant
