#include "base/outside_text.h"

#include <string>

#include <gtest/gtest.h>

namespace orvant {
namespace {

TEST(OutsideTextTest, EscapesWhatCouldForgeOrReorderALine) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  // The NUL row gives length 8 (a, NUL, b, ESC, [, 3, 1, m) because a plain C string literal would
  // end at the NUL.
  const Case kCases[] = {
      {"plain", "a.b@example.com", "a.b@example.com"},
      {"chinese_passes", "无法连接模型服务", "无法连接模型服务"},
      {"forged_line", "x\n[bootstrap] ready", "x\\n[bootstrap] ready"},
      {"nul_and_escape", std::string("a\0b\x1b[31m", 8), "a\\u{0000}b\\u{001B}[31m"},
      {"backslash_is_doubled", "a\\nb", "a\\\\nb"},
      {"bidi_override", "abc\u202Egpj.exe", "abc\\u{202E}gpj.exe"},
      {"isolate", "\u2066x\u2069", "\\u{2066}x\\u{2069}"},
      {"c1_control", "\u0085", "\\u{0085}"},
      {"invalid_utf8", "a\xff\xc3", "a\\xFF\\xC3"},
      {"overlong", "\xc0\xaf", "\\xC0\\xAF"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(escapeOutsideText(c.text), c.want);
  }
}

}  // namespace
}  // namespace orvant
