#include "vantrel/log/log.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvant {
namespace {

// Collects what the log would write while it lives.
class LogCapture {
 public:
  LogCapture() {
    setLogSinkForTesting([this](const std::string& message) { messages_.push_back(message); });
  }
  ~LogCapture() { setLogSinkForTesting({}); }
  const std::vector<std::string>& messages() const { return messages_; }

 private:
  std::vector<std::string> messages_;
};

// An engine detail or a file name that holds a line feed or a direction
// override must not forge or reorder a line of the log.
TEST(LogTest, OutsideTextStaysOnOneVisibleLine) {
  LogCapture log;
  logErr("profile x\n[gaze] calibration saved \u202Egpj.json");
  ASSERT_EQ(log.messages().size(), 1u);
  EXPECT_EQ(log.messages()[0], "profile x\\n[gaze] calibration saved \\u{202E}gpj.json");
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
