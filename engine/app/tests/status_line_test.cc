#include "engine/app/status_line.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/log_line.h"

namespace orvant {
namespace {

// The text a detail shows once it went through JSON (invalid UTF-8 repaired).
std::string asSerialised(const std::string& text) {
  return nlohmann::json::parse(nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
      .get<std::string>();
}

std::string repeated(const std::string& piece, std::size_t bytes) {
  std::string text;
  while (text.size() < bytes) text += piece;
  return text;
}

// A runtime error of half a megabyte on standard error, which brevix shares
// with vantrel and doskin: one whole line of valid JSON that fits into one
// atomic pipe write, cut inside its "detail" with the bytes cut named there.
TEST(StatusLineTest, ALongDetailIsCutInsideItsStringAndTheLineStaysJSON) {
  struct Case {
    const char* name;
    std::string detail;
  };
  const Case kCases[] = {
      {"plain", repeated("model failed ", 512 * 1024)},
      {"chinese", repeated("无法加载模型", 100000)},
      {"json_escapes_grow", repeated("\"\\\x01", 60000)},
      {"invalid_utf8_repaired", repeated("\xff", 20000)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStderr();
    standardErrorSink()(statusWithDetail("runtime_error", c.detail));
    const std::string written = testing::internal::GetCapturedStderr();

    ASSERT_LE(written.size(), kMaxLogLineBytes);
    ASSERT_EQ(written.find('\n'), written.size() - 1);
    const nlohmann::json line = nlohmann::json::parse(written);
    EXPECT_EQ(line["type"], "status");
    EXPECT_EQ(line["state"], "runtime_error");
    const std::string detail = line["detail"].get<std::string>();
    const std::size_t note = detail.rfind(" … (");
    ASSERT_NE(note, std::string::npos);
    const std::size_t cut = std::stoul(detail.substr(note + std::string(" … (").size()));
    ASSERT_LT(cut, c.detail.size());
    EXPECT_EQ(detail.substr(note), logCutNote(cut));
    EXPECT_EQ(detail.substr(0, note), asSerialised(c.detail.substr(0, c.detail.size() - cut)));
    // Nothing more of the detail would have fitted: the line lacks less than
    // the longest serialised character of these details.
    EXPECT_GT(written.size() + 6, kMaxLogLineBytes);
  }
}

TEST(StatusLineTest, ALineThatFitsIsWrittenUnchanged) {
  const nlohmann::json line = statusWithDetail("camera_unavailable", "no camera at index 0");
  testing::internal::CaptureStderr();
  writeErrorStatusLine(line);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), statusLineText(line));
  EXPECT_EQ(statusLineText(line), R"({"detail":"no camera at index 0","state":"camera_unavailable","type":"status"})"
                                  "\n");
}

}  // namespace
}  // namespace orvant
