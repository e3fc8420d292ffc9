/*
 * Tests Bundle against folders built in a temporary directory: reading Info.plist string values,
 * treating an existing folder without a usable plist as a bundle without keys, finding the ".app"
 * folder that encloses an executable path, and the main bundle of the test binary itself. Each
 * fixture test writes its files below root_, so the cases never see each other's folders.
 */
#include "platform/bundle/bundle.h"

#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "testing/support/test_support.h"

namespace orvant {
namespace {

namespace fs = std::filesystem;

class BundleTest : public ::testing::Test {
 protected:
  static void write(const fs::path& file, const std::string& bytes) { test_support::writeFile(file, bytes); }

  // Builds an Info.plist with the given identifier, a fixed short version, a custom string holding
  // an escaped ampersand and a Boolean key. One file thus checks both entity decoding and that
  // non-string values are not read as strings.
  static std::string infoPlist(const std::string& identifier) {
    return R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>
  <key>CFBundleIdentifier</key><string>)" +
           identifier + R"(</string>
  <key>CFBundleShortVersionString</key><string>0.4.1</string>
  <key>KelvoReleaseLabel</key><string>r17 &amp; more</string>
  <key>LSUIElement</key><true/>
</dict></plist>)";
  }

  test_support::TemporaryFolder folder_;
  // Declared after folder_, so it is initialised from a folder that already exists.
  const fs::path root_ = folder_.path();
};

TEST_F(BundleTest, ReadsStringValuesOfInfoPlist) {
  write(root_ / "Orvant.app/Contents/Info.plist", infoPlist("com.brackwater.Orvant"));
  std::optional<Bundle> bundle = Bundle::atPath(root_ / "Orvant.app");
  ASSERT_TRUE(bundle);
  EXPECT_EQ(bundle->path(), root_ / "Orvant.app");
  EXPECT_EQ(bundle->identifier(), "com.brackwater.Orvant");
  EXPECT_EQ(bundle->shortVersion(), "0.4.1");
  // The "&amp;" in the file must come back as a plain "&".
  EXPECT_EQ(bundle->stringValue("KelvoReleaseLabel"), "r17 & more");
  EXPECT_EQ(bundle->stringValue("LSUIElement"), std::nullopt) << "a Boolean is not a string";
  EXPECT_EQ(bundle->stringValue("Missing"), std::nullopt);
}

TEST_F(BundleTest, FolderWithoutUsableInfoPlistIsABundleWithoutKeys) {
  struct Case {
    const char* name;
    const char* plist;  // nullptr: no file
  };
  // Each case lives in a subfolder named after it, so the four X.app folders are distinct.
  const Case kCases[] = {
      {"no_info_plist", nullptr},
      {"not_a_plist", "this is not a property list"},
      {"array_at_top", "<plist version=\"1.0\"><array><string>x</string></array></plist>"},
      {"truncated", "<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><string>com"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = root_ / c.name / "X.app";
    fs::create_directories(folder);
    if (c.plist) write(folder / "Contents/Info.plist", c.plist);
    std::optional<Bundle> bundle = Bundle::atPath(folder);
    ASSERT_TRUE(bundle);
    EXPECT_EQ(bundle->identifier(), std::nullopt);
  }
  // A path that does not exist is no bundle at all, unlike an existing folder with a broken plist.
  EXPECT_FALSE(Bundle::atPath(root_ / "absent.app"));
}

TEST_F(BundleTest, FindsTheEnclosingAppFolder) {
  write(root_ / "a/Orvant.app/Contents/Info.plist", infoPlist("com.brackwater.Orvant"));
  write(root_ / "b/Shout.APP/Contents/Info.plist", infoPlist("other"));
  write(root_ / "c/plain/Info.plist", infoPlist("com.brackwater.Orvant"));
  struct Case {
    const char* name;
    fs::path executable;
    std::optional<fs::path> want;
  };
  // The cases expect the nearest ancestor named ".app" in any letter case, found after "." and
  // ".." are resolved. A path whose own last component carries the ".app" name, or that has no
  // such ancestor, yields no bundle.
  const Case kCases[] = {
      {"contents_macos", root_ / "a/Orvant.app/Contents/MacOS/vantrel", root_ / "a/Orvant.app"},
      {"deeper", root_ / "a/Orvant.app/Contents/Resources/x/y/tool", root_ / "a/Orvant.app"},
      {"dot_dot_resolved", root_ / "a/Orvant.app/Contents/MacOS/../MacOS/./vantrel", root_ / "a/Orvant.app"},
      {"capital_extension", root_ / "b/Shout.APP/Contents/MacOS/x", root_ / "b/Shout.APP"},
      {"plain_folder", root_ / "c/plain/vantrel", std::nullopt},
      {"app_name_is_the_executable", root_ / "c/tool.app", std::nullopt},
      {"root_level", fs::path("/vantrel"), std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::optional<Bundle> bundle = Bundle::enclosing(c.executable);
    ASSERT_EQ(bundle.has_value(), c.want.has_value());
    if (bundle) {
      EXPECT_EQ(bundle->path(), *c.want);
    }
  }
}

TEST_F(BundleTest, AppFolderThatIsAFileIsNoBundle) {
  // The ancestor named odd.app is a regular file, so its matching name must not make it a bundle.
  write(root_ / "odd.app", "a file, not a folder");
  EXPECT_FALSE(Bundle::enclosing(root_ / "odd.app/Contents/MacOS/x"));
}

TEST(BundleMainTest, CurrentExecutableIsThisTest) {
  std::optional<fs::path> exe = currentExecutablePath();
  ASSERT_TRUE(exe);
  // Relies on the test binary being named bundle_test.
  EXPECT_EQ(exe->filename(), "bundle_test");
  EXPECT_FALSE(Bundle::main()) << "the test binary does not lie inside a bundle";
}

}  // namespace
}  // namespace orvant
