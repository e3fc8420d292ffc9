/*
 * Table-driven tests pin down how the app derives display facts from optional sources: a shortened
 * account label, a bundle version string, the JSON build info read beside the executable, and a
 * device model name read from a file. Each table case carries its own inputs and expected output,
 * and SCOPED_TRACE tags failures with the case name.
 */
#include "vantrel/app/app_info.h"

#include <gtest/gtest.h>

#include "vantrel/calibration/tests/test_folder.h"

namespace orvant {
namespace {

namespace fs = std::filesystem;
using test_support::TestFolder;
using test_support::writeFile;

// Email wins over customer id and token once trimmed. It keeps at most 12 characters of the local
// part plus "@…", counting characters rather than bytes, so fourteen "é" keep twelve. Without an
// "@", "justaname" (9) keeps 6 and "abc" keeps all 3. A non-empty customer id is returned whole. A
// trimmed token keeps 4 of "secret-token" and all of "ab". A blank token gives nothing.
TEST(MaskedLicenseTagTest, ShortensTheAccountLabel) {
  const nlohmann::json withCustomer = {{"customer_id", "cust-42"}};
  const nlohmann::json emptyCustomer = {{"customer_id", ""}};
  struct Case {
    const char* name;
    std::optional<std::string> email;
    std::optional<nlohmann::json> buildInfo;
    std::optional<std::string> token;
    std::optional<std::string> want;
  };
  const Case kCases[] = {
      {"email", "alice@example.com", withCustomer, "tok", "alice@…"},
      {"long_local_part", "abcdefghijklmnopq@example.com", std::nullopt, std::nullopt, "abcdefghijkl@…"},
      {"no_at", "justaname", std::nullopt, std::nullopt, "justan…"},
      {"short_no_at", "abc", std::nullopt, std::nullopt, "abc…"},
      {"trimmed", " \tbob@x.org\t ", std::nullopt, std::nullopt, "bob@…"},
      {"multibyte_counts_characters", "éééééééééééééé@x", std::nullopt, std::nullopt, "éééééééééééé@…"},
      {"spaces_only_falls_to_customer", "   ", withCustomer, "tok", "cust-42"},
      {"empty_customer_falls_to_token", std::nullopt, emptyCustomer, "  secret-token ", "secr…"},
      {"short_token", std::nullopt, std::nullopt, "ab", "ab…"},
      {"nothing", std::nullopt, std::nullopt, "\t", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(maskedLicenseTag(c.email, c.buildInfo, c.token), c.want);
  }
}

// Order checked here: a non-empty string release_label in build info, then the main bundle's
// label, then its short version, then the plist's label and short version, then "0.3.0". An empty
// main label falls through to the short version, but an empty plist label returns "0.3.0" even
// though "2.0" is present. A numeric label is skipped.
TEST(BundleVersionTest, TakesTheFirstNonEmptySource) {
  const nlohmann::json labelled = {{"release_label", "2026.12-beta"}};
  const nlohmann::json emptyLabel = {{"release_label", ""}};
  const nlohmann::json numberLabel = {{"release_label", 3}};
  struct Case {
    const char* name;
    std::optional<nlohmann::json> buildInfo;
    BundleVersionKeys mainBundle;
    std::optional<BundleVersionKeys> plist;
    std::string want;
  };
  const Case kCases[] = {
      {"build_info_first", labelled, {"main-label", "1.0"}, BundleVersionKeys{"file-label", "2.0"}, "2026.12-beta"},
      {"main_bundle_label", emptyLabel, {"main-label", "1.0"}, std::nullopt, "main-label"},
      {"main_bundle_short_version", numberLabel, {"", "1.0"}, std::nullopt, "1.0"},
      {"plist_label", std::nullopt, {}, BundleVersionKeys{"file-label", "2.0"}, "file-label"},
      {"plist_short_version", std::nullopt, {}, BundleVersionKeys{std::nullopt, "2.0"}, "2.0"},
      {"plist_empty_label_ends_search", std::nullopt, {}, BundleVersionKeys{"", "2.0"}, "0.3.0"},
      {"nothing", std::nullopt, {}, std::nullopt, "0.3.0"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bundleVersion(c.buildInfo, c.mainBundle, c.plist), c.want);
  }
}

// No folder, a missing file and a JSON array all give nothing; only an object is accepted.
// buildInfoText yields only string values, so the numeric customer_id reads as absent.
TEST(BuildInfoTest, ReadsAnObjectBesideTheExecutable) {
  TestFolder folder;
  EXPECT_FALSE(readBuildInfo(std::nullopt));
  EXPECT_FALSE(readBuildInfo(folder.path()));
  writeFile(folder.path() / "build_info.json", "[1]");
  EXPECT_FALSE(readBuildInfo(folder.path()));
  writeFile(folder.path() / "build_info.json", R"({"release_label": "r9", "customer_id": 5})");
  std::optional<nlohmann::json> info = readBuildInfo(folder.path());
  ASSERT_TRUE(info);
  EXPECT_EQ(buildInfoText(info, "release_label"), "r9");
  EXPECT_EQ(buildInfoText(info, "customer_id"), std::nullopt);
}

// The file's text is trimmed of the trailing newline. Blank, empty or absent content falls back to
// the fixed default.
TEST(DeviceClassTest, ReadsTheModelNameOrFallsBack) {
  TestFolder folder;
  struct Case {
    const char* name;
    std::optional<std::string> content;
    std::string want;
  };
  const Case kCases[] = {
      {"product_name", "ThinkPad X1 Carbon Gen 11\n", "ThinkPad X1 Carbon Gen 11"},
      {"blank", " \n", "Mac"},
      {"empty", "", "Mac"},
      {"unreadable", std::nullopt, "Mac"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own file named after the case, so an earlier case's content never leaks;
    // the unreadable case simply writes none.
    fs::path file = folder.path() / c.name;
    if (c.content) writeFile(file, *c.content);
    EXPECT_EQ(deviceClass(file), c.want);
  }
}

}  // namespace
}  // namespace orvant
