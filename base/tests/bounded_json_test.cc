/*
 * Drives readBoundedJson and its detailed and ordered variants through tables of documents. Each
 * document is either parsed or refused with an error whose start names the reason. The error must
 * never carry bytes of the input. dumpJsonLossless is checked for writing a string that holds
 * invalid UTF-8.
 */
#include "base/bounded_json.h"

#include <string>

#include <gtest/gtest.h>

namespace orvant {
namespace {

// nested(3, '[', ']') gives "[[[]]]", three levels deep.
std::string nested(std::size_t depth, char open, char close) {
  return std::string(depth, open) + std::string(depth, close);
}

TEST(BoundedJsonTest, AcceptsOrRefusesEachDocument) {
  struct Case {
    const char* name;
    std::string text;
    bool wantOk;
    const char* wantErrorPrefix;
  };
  const Case kCases[] = {
      {"object", R"({"type":"ping","t":1.5})", true, ""},
      {"surrounding_space", " \n[1,2]\t", true, ""},
      {"depth_at_limit_arrays", nested(kMaxJsonDepth, '[', ']'), true, ""},
      {"depth_over_limit_arrays", nested(kMaxJsonDepth + 1, '[', ']'), false, "JSON nested deeper than 64"},
      {"very_deep_ping", R"({"type":"ping","t":)" + nested(50000, '[', ']') + "}", false,
       "JSON nested deeper than 64"},
      {"number_overflow", R"({"unused":1e999,"x":1})", false, "number out of range"},
      {"negative_overflow", "-1e400", false, "number out of range"},
      {"huge_integer_is_a_double", "123456789012345678901234567890", true, ""},
      {"invalid_utf8", std::string("{\"k\":\"\xff\xfe\"}"), false, "not valid JSON"},
      {"truncated", R"({"a":)", false, "not valid JSON"},
      {"trailing_garbage", "{} x", false, "not valid JSON"},
      {"empty", "", false, "not valid JSON"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string error;
    const auto value = readBoundedJson(c.text, &error);
    EXPECT_EQ(value.has_value(), c.wantOk);
    if (!c.wantOk) {
      // rfind with position 0 returning 0 means the error starts with the expected prefix.
      EXPECT_EQ(error.rfind(c.wantErrorPrefix, 0), 0u) << error;
      // The invalid byte of the input must not be echoed into the error text.
      EXPECT_EQ(error.find("\xff"), std::string::npos);
    }
  }
}

TEST(BoundedJsonTest, ObjectsCountTowardsDepthLikeArrays) {
  std::string text;
  // Builds kMaxJsonDepth nested {"a": objects around 1, exactly at the bound. One surrounding
  // array then exceeds it, unless the third argument raises the bound by one.
  for (std::size_t i = 0; i < kMaxJsonDepth; ++i) text += R"({"a":)";
  text += "1" + std::string(kMaxJsonDepth, '}');
  EXPECT_TRUE(readBoundedJson(text).has_value());
  EXPECT_FALSE(readBoundedJson("[" + text + "]").has_value());
  EXPECT_TRUE(readBoundedJson("[" + text + "]", nullptr, kMaxJsonDepth + 1).has_value());
}

TEST(BoundedJsonTest, DetailedErrorKeepsTheLibraryWordsButNotTheInput) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t wantByte;
    std::string wantDetail;
  };
  const Case kCases[] = {
      {"unterminated_string", R"({"k":"secret-123)", 17,
       "syntax error while parsing value - invalid string: missing closing quote"},
      {"number_overflow", R"({"k":1e999})", 10, "number out of range at byte 10"},
      {"too_deep", nested(kMaxJsonDepth + 1, '[', ']'), 0, "JSON nested deeper than 64 levels"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    BoundedJsonError error;
    EXPECT_FALSE(readBoundedJsonDetailed(c.text, &error).has_value());
    EXPECT_EQ(error.byte, c.wantByte);
    EXPECT_EQ(error.detail, c.wantDetail);
    EXPECT_EQ(error.detail.find("secret"), std::string::npos);
    EXPECT_FALSE(error.reason.empty());
  }
}

TEST(BoundedJsonTest, OrderedReaderKeepsKeyOrder) {
  const auto value = readBoundedOrderedJson(R"({"z":1,"a":2})");
  ASSERT_TRUE(value.has_value());
  // A plain nlohmann::json object would sort its keys, putting "a" before "z".
  EXPECT_EQ(value->dump(), R"({"z":1,"a":2})");
}

TEST(BoundedJsonTest, LosslessDumpReplacesInvalidUtf8) {
  nlohmann::json value = {{"name", std::string("ok\xff")}};
  // The invalid byte is replaced in the output, where nlohmann::json's default dump would throw.
  EXPECT_EQ(dumpJsonLossless(value), "{\"name\":\"ok\xef\xbf\xbd\"}");
}

}  // namespace
}  // namespace orvant
