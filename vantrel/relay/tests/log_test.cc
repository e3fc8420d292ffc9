#include "vantrel/relay/log.h"

#include <string>

#include <gtest/gtest.h>

#include "vantrel/relay/tests/test_support.h"

namespace orvant {
namespace {

// An engine detail or a file name that holds a line feed or a direction
// override must not forge or reorder a line of the log.
TEST(LogTest, OutsideTextStaysOnOneVisibleLine) {
  test_support::LogCapture log;
  logErr("profile x\n[gaze] calibration saved \u202Egpj.json");
  ASSERT_EQ(log.entries().size(), 1u);
  EXPECT_EQ(log.entries()[0].message, "profile x\\n[gaze] calibration saved \\u{202E}gpj.json");
}

// What reaches standard error: the start-up and accuracy summary lines go
// out without the prefix, but escaped like every other line, so a file name
// with a line feed and ESC cannot forge a "[gaze] " line or move the cursor.
TEST(LogTest, EveryWriterEscapesOnStandardError) {
  struct Case {
    const char* name;
    void (*write)(std::string_view);
    std::string want;
  };
  const std::string name = "/c/x\n[gaze] forged \x1b[2J.json";
  const Case kCases[] = {
      {"prefixed", logErr, "[gaze] loaded /c/x\\n[gaze] forged \\u{001B}[2J.json\n"},
      {"unprefixed", logUnprefixed, "loaded /c/x\\n[gaze] forged \\u{001B}[2J.json\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStderr();
    c.write("loaded " + name);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.want);
  }
}

}  // namespace
}  // namespace orvant
