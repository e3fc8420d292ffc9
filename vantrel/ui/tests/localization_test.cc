/*
 * Checks the string tables and language choice behind the UI. Every key must exist in both Chinese
 * and English, with exact bytes for texts where spacing or placeholders matter. Language tags must
 * map onto the two app languages. The host language is taken from an environment value first and
 * only then from the system's preferred list. Localization instances are backed by an INI file in
 * a temporary folder, so an override written by one instance is read back by the next. The last
 * test pins the names gazePointLabel gives to the thirteen accuracy targets and the band edges
 * between positions.
 */
#include "vantrel/ui/localization.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "testing/support/test_support.h"
#include "vantrel/ui/tests/ui_test_support.h"

namespace orvant {
namespace {

TEST(LocalizationTablesTest, EveryKeyInBothLanguages) {
  const auto& keys = localizationKeys();
  // The count pins the table size, so adding or removing a key means updating this number along
  // with both tables.
  EXPECT_EQ(keys.size(), 66u);
  for (std::string_view key : keys) {
    SCOPED_TRACE(std::string(key));
    EXPECT_TRUE(tableHasKey(AppLanguage::zh, key));
    EXPECT_TRUE(tableHasKey(AppLanguage::en, key));
  }
  // Texts whose exact bytes matter: trailing spaces, placeholders, punctuation.
  struct Case {
    const char* key;
    const char* en;
    const char* zh;
  };
  // An empty English text, as for the horizontal centre, is an expected value and not a missing
  // entry. The comparisons are byte-exact, so dropping the trailing space after "Language:" or
  // changing a placeholder fails here.
  const Case kCases[] = {
      {"footer.language", "Language: ", "语言:"},
      {"alert.updatesUnavailable.title", "Cannot check for updates", "无法检查更新"},
      {"alert.openFolder.body", "The folder could not be shown. Your calibration files are kept in:\n%@",
       "无法显示该文件夹。校准文件保存在：\n%@"},
      {"status.engine.fps", "%.0f fps", "%.0f fps"},
      {"point.h.center", "", "正"},
      {"quality.poor", "Recalibrate", "建议重校"},
      {"detail.legend", "● ≤30px   ● 31–60px   ● >60px", "● ≤30px   ● 31–60px   ● >60px"},
      {"update.busy", "Finish calibration or the accuracy test before updating Orvant.",
       "校准或精度测试进行中，请完成后再更新 Orvant。"},
      {"menu.checkUpdates", "Check for Updates…", "检查更新…"},
      {"status.calibration.none", "Not calibrated yet", "尚未校准"},
      {"status.calibration.unsaved", "Calibrated (not saved)", "已校准（未保存）"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(localizedText(AppLanguage::en, c.key), c.en);
    EXPECT_EQ(localizedText(AppLanguage::zh, c.key), c.zh);
  }
  // An unknown key falls back to the key itself rather than to an empty string, so a missing entry
  // stays visible in the UI.
  EXPECT_EQ(localizedText(AppLanguage::zh, "no.such.key"), "no.such.key");
}

TEST(AppLanguageTest, FromTag) {
  struct Case {
    std::optional<std::string_view> tag;
    std::optional<AppLanguage> want;
  };
  // Tags are trimmed and matched without regard to case on their leading letters: "zhx" still
  // counts as Chinese, while the one-letter "e" and any other language give no value.
  const Case kCases[] = {
      {std::nullopt, std::nullopt},       {"", std::nullopt},          {" \n\t", std::nullopt},
      {"zh-Hans-CN", AppLanguage::zh},    {"ZH_tw", AppLanguage::zh},  {"zhx", AppLanguage::zh},
      {" ZH-hant ", AppLanguage::zh},     {"en-GB", AppLanguage::en},  {"EN", AppLanguage::en},
      {"fr", std::nullopt},               {"e", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.tag ? std::string(*c.tag) : "(none)");
    EXPECT_EQ(appLanguageFromTag(c.tag), c.want);
  }
  EXPECT_EQ(rawValue(AppLanguage::zh), "zh");
  EXPECT_EQ(rawValue(AppLanguage::en), "en");
}

TEST(AppLanguageTest, HostLanguageOrder) {
  struct Case {
    const char* name;
    std::optional<std::string_view> env;
    std::vector<std::string> preferred;
    AppLanguage want;
  };
  // The trimmed environment value decides first. Otherwise only the first preferred language
  // counts, so "fr-FR" ahead of "zh-Hans" gives English, and with nothing recognised the answer is
  // English.
  const Case kCases[] = {
      {"env_with_spaces", " ZH-hant ", {"en-US"}, AppLanguage::zh},
      {"only_first_preferred", "fr", {"fr-FR", "zh-Hans"}, AppLanguage::en},
      {"preferred_when_no_env", std::nullopt, {"zh-Hans-CN", "en"}, AppLanguage::zh},
      {"env_beats_preferred", "en", {"zh-Hans-CN"}, AppLanguage::en},
      {"nothing_known", std::nullopt, {}, AppLanguage::en},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hostLanguageFrom(c.env, c.preferred), c.want);
  }
}

class LocalizationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_ = QString::fromStdString((folder_ / "defaults.ini").string());
  }
  void TearDown() override {
    // Without this, a language set by one test would stay in the process environment and leak into
    // the next test.
    unsetenv("KELVO_LANG");
  }

  test_support::TemporaryFolder temporary_;
  // folder_ binds to temporary_'s path, so temporary_ must stay declared above it for the
  // reference to refer to an already constructed object.
  const std::filesystem::path& folder_ = temporary_.path();
  QString settings_;
};

TEST_F(LocalizationTest, OverrideBeatsEnvironmentBeatsHost) {
  setenv("KELVO_LANG", "zh", 1);
  {
    Localization l10n(settings_);
    EXPECT_EQ(l10n.language(), AppLanguage::zh) << "KELVO_LANG beats the host's English";
    EXPECT_TRUE(l10n.isFollowingHost());
    l10n.setOverride(AppLanguage::en);
    EXPECT_EQ(l10n.language(), AppLanguage::en);
    EXPECT_FALSE(l10n.isFollowingHost());
  }
  {
    // A second instance on the same settings file reads back the override the first one stored,
    // which is what keeps a pinned language across launches.
    Localization again(settings_);
    EXPECT_EQ(again.language(), AppLanguage::en) << "a pinned language holds at the next launch";
    EXPECT_FALSE(again.isFollowingHost());
    again.setOverride(std::nullopt);
    EXPECT_EQ(again.language(), AppLanguage::zh) << "following the host asks KELVO_LANG again";
    EXPECT_TRUE(again.isFollowingHost());
  }
  unsetenv("KELVO_LANG");
  Localization host(settings_);
  EXPECT_EQ(host.language(), AppLanguage::en);
  EXPECT_TRUE(host.isFollowingHost());
}

TEST_F(LocalizationTest, StoredValueOtherThanZhOrEnIsNoOverride) {
  // The stored value must be "zh" or "en" to count as an override. Here "fr" is dropped and the
  // instance follows KELVO_LANG instead.
  std::ofstream(folder_ / "defaults.ini") << "[General]\nOrvantLanguageOverride=fr\n";
  setenv("KELVO_LANG", "zh-Hant", 1);
  Localization l10n(settings_);
  EXPECT_TRUE(l10n.isFollowingHost());
  EXPECT_EQ(l10n.language(), AppLanguage::zh);
}

TEST_F(LocalizationTest, EveryChangePostsTheNotificationOnce) {
  Localization l10n(settings_);
  int posted = 0;
  // The lambda counts didChange emissions: setOverride emits once per call, even when the call
  // leaves the language as it was.
  QObject::connect(&l10n, &Localization::didChange, [&posted] { ++posted; });
  l10n.setOverride(AppLanguage::zh);
  EXPECT_EQ(posted, 1);
  EXPECT_EQ(l10n.string("button.done"), "完成");
  l10n.setOverride(AppLanguage::zh);  // already in effect: posted all the same
  EXPECT_EQ(posted, 2);
  l10n.setOverride(std::nullopt);
  EXPECT_EQ(posted, 3);
  EXPECT_EQ(l10n.string("button.done"), "Done");
}

TEST(GazePointLabelTest, NamesTheAccuracyTargets) {
  // Targets are listed row by row, left to right. kEnglish and kChinese hold the expected names in
  // the same order.
  const std::pair<double, double> kTargets[] = {{0.08, 0.08}, {0.5, 0.08}, {0.92, 0.08}, {0.25, 0.25}, {0.75, 0.25},
                                                {0.08, 0.5},  {0.5, 0.5},  {0.92, 0.5},  {0.25, 0.75}, {0.75, 0.75},
                                                {0.08, 0.92}, {0.5, 0.92}, {0.92, 0.92}};
  const char* kEnglish[] = {"Left top",    "Top",         "Right top",    "Left upper", "Right upper",
                            "Left middle", "Center",      "Right middle", "Left lower", "Right lower",
                            "Left bottom", "Bottom",      "Right bottom"};
  const char* kChinese[] = {"左上", "正上", "右上", "左中上", "右中上", "左中", "中心",
                            "右中", "左中下", "右中下", "左下", "正下", "右下"};
  for (size_t i = 0; i < std::size(kTargets); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(gazePointLabel(AppLanguage::en, kTargets[i].first, kTargets[i].second), kEnglish[i]);
    EXPECT_EQ(gazePointLabel(AppLanguage::zh, kTargets[i].first, kTargets[i].second), kChinese[i]);
  }
  // Boundaries: y = 0.4 is already the middle row but not the centre (which
  // needs y above 0.4), y = 0.6 is still the centre.
  EXPECT_EQ(gazePointLabel(AppLanguage::en, 0.35, 0.4), "Middle");
  // Just below 0.4 falls in the upper band. With x = 0.35 in the centre column, only the row's
  // name is returned.
  EXPECT_EQ(gazePointLabel(AppLanguage::en, 0.35, 0.3999), "Upper");
  EXPECT_EQ(gazePointLabel(AppLanguage::en, 0.35, 0.6), "Center");
  EXPECT_EQ(gazePointLabel(AppLanguage::en, 0.65, 0.85), "Bottom");
  // x = 0.65 still counts as the centre column, as the "Bottom" case shows, while 0.651 is already
  // on the right.
  EXPECT_EQ(gazePointLabel(AppLanguage::en, 0.651, 0.17), "Right top");
}

}  // namespace
}  // namespace orvant
