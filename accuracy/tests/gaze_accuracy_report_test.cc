/*
 * Exercises building a gaze accuracy report from its input, the rounding and validation that
 * building applies, the JSON codec for reports, and the identifier type. Every test starts from
 * validInput and edits one or two fields, so each failure points at one rule. Building validates
 * and rounds; decoding checks only the document's shape and types.
 */
#include "accuracy/gaze_accuracy_report.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace orvant {
namespace {

using std::chrono::system_clock;

// Every field passes validation; the upper-case identifier, the 900 ms past the second and the
// hundredths in the errors are there so the tests can see them normalised.
GazeAccuracyReportInput validInput() {
  GazeAccuracyReportInput input;
  input.reportID = *Uuid::parse("8F14E45F-CEEA-467A-9A3B-0C1D2E3F4A5B");
  input.testedAt = system_clock::from_time_t(1772358067) + std::chrono::milliseconds(900);  // 2026-03-01T09:41:07.9Z
  input.modelID = "model-a";
  input.releaseID = "r17";
  input.appVersion = "1.4.2";
  input.engine = "coreml";
  input.deviceClass = "Mac14,2";
  input.screen = "2560x1664";
  input.meanPx = 20.04;
  input.medianPx = 18.25;
  input.maxPx = 41.0;
  // Thirteen values, the count building requires; the first three carry hundredths that round up,
  // down and up again.
  input.pointErrorsPx = {12.25, 7.04, 0.05, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  return input;
}

TEST(GazeAccuracyReportTest, BuildsNamedRoundedValues) {
  const GazeAccuracyReport report = GazeAccuracyReport::make(validInput());
  EXPECT_EQ(report.schemaVersion, 1);
  EXPECT_EQ(report.reportID, "8f14e45f-ceea-467a-9a3b-0c1d2e3f4a5b");
  // The 900 ms past the second are dropped, not rounded up to 09:41:08.
  EXPECT_EQ(report.testedAt, "2026-03-01T09:41:07Z");
  // 20.04 rounds down to 20.0 and 18.25 up to 18.3; 41.0 already has one decimal.
  EXPECT_EQ(report.meanPx, 20.0);
  EXPECT_EQ(report.medianPx, 18.3);
  EXPECT_EQ(report.maxPx, 41.0);
  ASSERT_EQ(report.points.size(), 13u);
  // Points are named by position with two digits, P01 first, so the thirteenth is P13.
  EXPECT_EQ(report.points[0], (GazeAccuracyPointError{"P01", 12.3}));
  EXPECT_EQ(report.points[1], (GazeAccuracyPointError{"P02", 7.0}));
  EXPECT_EQ(report.points[2], (GazeAccuracyPointError{"P03", 0.1}));
  EXPECT_EQ(report.points[9].point, "P10");
  EXPECT_EQ(report.points[12].point, "P13");
}

TEST(GazeAccuracyReportTest, RoundsHalvesAwayFromZero) {
  struct Case {
    double value;
    double want;
  };
  // Each pair is an input and its tenth; 99999.96 checks that rounding carries into a new digit,
  // giving 100000.0.
  const Case kCases[] = {{12.25, 12.3}, {12.24, 12.2}, {7.04, 7.0}, {0.05, 0.1}, {0.04, 0.0}, {99999.96, 100000.0}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(roundToTenth(c.value), c.want);
  }
}

TEST(GazeAccuracyReportTest, ValidatesInOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    void (*edit)(GazeAccuracyReportInput&);
    std::optional<GazeAccuracyReportError> want;
  };
  // The edits are plain function pointers, so their lambdas cannot capture; static locals are
  // reachable from a capture-less lambda, the local constants above are not.
  static double sNan, sInf;
  sNan = nan;
  sInf = inf;
  // Every metadata failure except the engine's raises this one error.
  const auto meta = GazeAccuracyReportError::invalidMetadata("empty or control character");
  // Where a case breaks two rules, metadata is checked before the engine and the point count
  // before any error value, so the earlier rule's error is expected. Tab and carriage return pass
  // while line feed and NUL fail; 100000 is an inclusive ceiling.
  const Case kCases[] = {
      {"punctuation_and_non_ascii_pass",
       [](GazeAccuracyReportInput& in) { in.deviceClass = "Mac, @ Straße 模型"; }, std::nullopt},
      {"tab_and_carriage_return_pass", [](GazeAccuracyReportInput& in) { in.screen = "1x1\t\r"; }, std::nullopt},
      {"empty_model", [](GazeAccuracyReportInput& in) { in.modelID = ""; }, meta},
      {"version_ends_in_line_feed", [](GazeAccuracyReportInput& in) { in.appVersion = "1.0\n"; }, meta},
      {"nul_in_release", [](GazeAccuracyReportInput& in) { in.releaseID = std::string("r\0x", 3); }, meta},
      {"metadata_before_engine",
       [](GazeAccuracyReportInput& in) {
         // The empty model ID's error wins over the unknown engine.
         in.modelID = "";
         in.engine = "tflite";
       },
       meta},
      {"engine_capitals", [](GazeAccuracyReportInput& in) { in.engine = "CoreML"; },
       GazeAccuracyReportError::invalidMetadata("engine")},
      {"engine_onnx", [](GazeAccuracyReportInput& in) { in.engine = "onnx"; }, std::nullopt},
      {"twelve_points", [](GazeAccuracyReportInput& in) { in.pointErrorsPx.pop_back(); },
       GazeAccuracyReportError::invalidPointCount(12)},
      {"fourteen_points_before_bad_values",
       [](GazeAccuracyReportInput& in) {
         in.pointErrorsPx.push_back(1);
         // The negative mean would fail alone; the count of 14 is reported first.
         in.meanPx = -1;
       },
       GazeAccuracyReportError::invalidPointCount(14)},
      {"ceiling_passes",
       [](GazeAccuracyReportInput& in) {
         in.maxPx = 100000;
         in.pointErrorsPx[4] = 100000;
       },
       std::nullopt},
      {"negative_zero_passes", [](GazeAccuracyReportInput& in) { in.pointErrorsPx[0] = -0.0; }, std::nullopt},
      {"above_ceiling", [](GazeAccuracyReportInput& in) { in.maxPx = 100000.01; },
       GazeAccuracyReportError::invalidErrorValue()},
      {"negative_median", [](GazeAccuracyReportInput& in) { in.medianPx = -0.1; },
       GazeAccuracyReportError::invalidErrorValue()},
      {"nan_point", [](GazeAccuracyReportInput& in) { in.pointErrorsPx[12] = sNan; },
       GazeAccuracyReportError::invalidErrorValue()},
      {"infinite_mean", [](GazeAccuracyReportInput& in) { in.meanPx = sInf; },
       GazeAccuracyReportError::invalidErrorValue()},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    GazeAccuracyReportInput input = validInput();
    c.edit(input);
    // A case without an expected error must build; one with an error must throw exactly that
    // error, compared both by equality and by description.
    if (!c.want) {
      EXPECT_NO_THROW(GazeAccuracyReport::make(input));
      continue;
    }
    try {
      GazeAccuracyReport::make(input);
      ADD_FAILURE() << "expected " << c.want->description();
    } catch (const GazeAccuracyReportError& error) {
      EXPECT_EQ(error, *c.want);
      EXPECT_EQ(error.description(), c.want->description());
    }
  }
}

TEST(GazeAccuracyReportTest, ErrorDescriptionsNameCaseAndValue) {
  // A description is the error's case name, with its argument in parentheses when it has one, text
  // arguments quoted.
  EXPECT_EQ(GazeAccuracyReportError::invalidMetadata("engine").description(), "invalidMetadata(\"engine\")");
  EXPECT_EQ(GazeAccuracyReportError::invalidPointCount(12).description(), "invalidPointCount(12)");
  EXPECT_EQ(GazeAccuracyReportError::invalidErrorValue().description(), "invalidErrorValue");
}

TEST(GazeAccuracyReportCodecTest, EncodesCompactWithSortedKeys) {
  GazeAccuracyReportInput input = validInput();
  // The last point is 10.5 so the encoding shows a value that is not whole beside ones written
  // with a trailing .0.
  input.pointErrorsPx = {12.25, 7.04, 0.05, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10.5};
  const GazeAccuracyReport report = GazeAccuracyReport::make(input);
  const std::string bytes = GazeAccuracyReportCodec::encode(report);
  // Keys are sorted at every level, inside each point too, with no white space, and every decimal
  // has a digit after the point.
  EXPECT_EQ(bytes,
            R"({"app_version":"1.4.2","device_class":"Mac14,2","engine":"coreml","max_px":41.0,"mean_px":20.0,)"
            R"("median_px":18.3,"model_id":"model-a","points":[{"error_px":12.3,"point":"P01"},)"
            R"({"error_px":7.0,"point":"P02"},{"error_px":0.1,"point":"P03"},{"error_px":1.0,"point":"P04"},)"
            R"({"error_px":2.0,"point":"P05"},{"error_px":3.0,"point":"P06"},{"error_px":4.0,"point":"P07"},)"
            R"({"error_px":5.0,"point":"P08"},{"error_px":6.0,"point":"P09"},{"error_px":7.0,"point":"P10"},)"
            R"({"error_px":8.0,"point":"P11"},{"error_px":9.0,"point":"P12"},{"error_px":10.5,"point":"P13"}],)"
            R"("release_id":"r17","report_id":"8f14e45f-ceea-467a-9a3b-0c1d2e3f4a5b","schema_version":1,)"
            R"("screen":"2560x1664","tested_at":"2026-03-01T09:41:07Z"})");
  // Two encodings of one report give the same bytes, and decoding them gives back an equal report.
  EXPECT_EQ(GazeAccuracyReportCodec::encode(report), bytes) << "two encodings must be identical";
  EXPECT_EQ(GazeAccuracyReportCodec::decode(bytes), report);
}

TEST(GazeAccuracyReportCodecTest, DecodesWithoutValidating) {
  // Starts from a valid encoding and breaks rules building enforces: a later schema version,
  // twelve points, a capitalised engine and an unknown key.
  nlohmann::json document = nlohmann::json::parse(GazeAccuracyReportCodec::encode(GazeAccuracyReport::make(validInput())));
  document["schema_version"] = 2;
  document["points"].erase(document["points"].begin());
  document["engine"] = "CoreML";
  document["extra"] = true;
  // Decoding still succeeds and keeps the values as found.
  const GazeAccuracyReport report = GazeAccuracyReportCodec::decode(document.dump());
  EXPECT_EQ(report.schemaVersion, 2);
  EXPECT_EQ(report.points.size(), 12u);
  EXPECT_EQ(report.engine, "CoreML");
}

TEST(GazeAccuracyReportCodecTest, RefusesDocumentsThatAreNotReports) {
  const std::string good = GazeAccuracyReportCodec::encode(GazeAccuracyReport::make(validInput()));
  struct Case {
    const char* name;
    std::string bytes;
  };
  // without and with each change one member of the valid encoding, so every case differs from a
  // good report in one way.
  auto without = [&](const char* key) {
    nlohmann::json d = nlohmann::json::parse(good);
    d.erase(key);
    return d.dump();
  };
  auto with = [&](const char* key, nlohmann::json value) {
    nlohmann::json d = nlohmann::json::parse(good);
    d[key] = std::move(value);
    return d.dump();
  };
  // Refused are non-JSON text, a non-object, missing members, members of the wrong type, a
  // fractional or oversized schema version, and faults in members the decoder never reads.
  const Case kCases[] = {
      {"not_json", "{\"schema_version\":"},
      {"array", "[]"},
      {"missing_tested_at", without("tested_at")},
      {"missing_points", without("points")},
      {"fractional_schema_version", with("schema_version", 1.5)},
      {"schema_version_that_would_wrap_to_minus_one",
       with("schema_version", std::numeric_limits<std::uint64_t>::max())},
      {"string_mean", with("mean_px", "12.0")},
      {"numeric_model_id", with("model_id", 7)},
      {"point_without_name", with("points", nlohmann::json::array({{{"error_px", 1.0}}}))},
      {"number_out_of_range_in_an_unread_member", good.substr(0, good.size() - 1) + R"(,"x":1e999})"},
      {"nested_too_deep", good.substr(0, good.size() - 1) + R"(,"x":)" + std::string(100, '[') +
                              std::string(100, ']') + "}"},
      {"invalid_utf8", good.substr(0, good.size() - 1) + ",\"x\":\"\xff\"}"},
  };
  // Every case must throw the decode error type, not some other exception.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(GazeAccuracyReportCodec::decode(c.bytes), GazeAccuracyReportDecodeError);
  }
}

TEST(UuidTest, RandomIdentifiersAreVersionFourInLowerCase) {
  const Uuid a = Uuid::random();
  const std::string text = a.toString();
  ASSERT_EQ(text.size(), 36u);
  // Index 14 is the first digit of the third group, which holds the version.
  EXPECT_EQ(text[14], '4');
  // Index 19 starts the fourth group, whose top two bits are the variant, so the digit is 8, 9, a
  // or b.
  EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos);
  EXPECT_EQ(Uuid::parse(text), a);
  EXPECT_NE(Uuid::random(), a);
  // Refused: 35 characters, a wrong separator and a non-hexadecimal digit.
  EXPECT_FALSE(Uuid::parse("8f14e45f-ceea-467a-9a3b-0c1d2e3f4a5"));
  EXPECT_FALSE(Uuid::parse("8f14e45f+ceea-467a-9a3b-0c1d2e3f4a5b"));
  EXPECT_FALSE(Uuid::parse("8f14e45f-ceea-467a-9a3b-0c1d2e3f4a5g"));
}

}  // namespace
}  // namespace orvant
