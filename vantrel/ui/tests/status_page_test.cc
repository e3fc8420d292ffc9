/*
 * Checks the status page. StatusPageController takes Snapshot values through apply and uses
 * changes to work out which of five sections differ from the previous snapshot. It redraws only
 * those sections and counts each redraw per section. Its static helpers turn a snapshot into row
 * texts, dot colours and tags, and the first tests pin them case by case. The later tests drive
 * the built page through named child widgets, the profile picker, key, wheel and close events, a
 * full application quit, and language switches that rebuild the page's widgets.
 */
#include "vantrel/ui/status_page.h"

#include <fstream>

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QMenu>
#include <QTimer>
#include <QWheelEvent>
#include <gtest/gtest.h>

#include "testing/support/test_support.h"
#include "vantrel/ui/tests/ui_test_support.h"

namespace orvant {
namespace {

using Snapshot = StatusPageController::Snapshot;
using EngineState = StatusPageController::EngineState;
using Section = StatusPageController::Section;
using Changes = StatusPageController::Changes;

// Each case starts from two default snapshots and alters one field of the new one, or both fps
// values. The expected Changes names the single section that field belongs to, and an empty
// Changes means no redraw.
TEST(StatusPageDecisionsTest, WhichSectionsASnapshotRedraws) {
  struct Case {
    const char* name;
    std::function<void(Snapshot&, Snapshot&)> setUp;
    Changes want;
  };
  // fps drift is ignored below a threshold: 29.8 to 30.2 is a step of 0.4 and stays quiet, while
  // 29.6 to 30.2 is 0.6 and redraws the engine section.
  const Case kCases[] = {
      {"same", [](Snapshot&, Snapshot&) {}, {}},
      {"authorized", [](Snapshot&, Snapshot& n) { n.authorized = true; }, {.account = true}},
      {"license_tag", [](Snapshot&, Snapshot& n) { n.licenseTag = "pro"; }, {.account = true}},
      {"engine_state", [](Snapshot&, Snapshot& n) { n.engine = EngineState::ready; }, {.engine = true}},
      {"fps_small_drift", [](Snapshot& p, Snapshot& n) { p.fps = 29.8; n.fps = 30.2; }, {}},
      {"fps_half_step", [](Snapshot& p, Snapshot& n) { p.fps = 29.6; n.fps = 30.2; }, {.engine = true}},
      {"model_id", [](Snapshot&, Snapshot& n) { n.modelId = "m1"; }, {.model = true}},
      {"selected", [](Snapshot&, Snapshot& n) { n.selected = "/x/calibration.json"; }, {.calibration = true}},
      {"calibration_in_force", [](Snapshot&, Snapshot& n) { n.calibrationInForce = CalibrationInForce::unsaved; },
       {.calibration = true}},
      {"version", [](Snapshot&, Snapshot& n) { n.version = "0.4.0"; }, {.footer = true}},
      {"model_ready", [](Snapshot&, Snapshot& n) { n.modelReady = true; }, {.footer = true}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Snapshot previous;
    Snapshot next;
    c.setUp(previous, next);
    EXPECT_EQ(StatusPageController::changes(previous, next), c.want);
  }
}

TEST(StatusPageDecisionsTest, EngineRow) {
  struct Case {
    EngineState state;
    double fps;
    const char* text;
    Rgb dot;
    const char* tag;
  };
  // Below one frame per second the tag shows "— fps" even while ready, except that standby at zero
  // shows "Idle". Standby at exactly 1 shows "1 fps", and 29.6 rounds to "30 fps". In these cases
  // the dot follows the state alone.
  const Case kCases[] = {
      {EngineState::offline, 0, "Engine offline", Palette::idle, "— fps"},
      {EngineState::connecting, 0, "Connecting to engine…", Palette::warn, "— fps"},
      {EngineState::standby, 0, "Engine on standby", Palette::ok, "Idle"},
      {EngineState::ready, 0.9, "Engine ready", Palette::ok, "— fps"},
      {EngineState::ready, 29.6, "Engine ready", Palette::ok, "30 fps"},
      {EngineState::standby, 1, "Engine on standby", Palette::ok, "1 fps"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.tag);
    Snapshot s;
    s.engine = c.state;
    s.fps = c.fps;
    const auto row = StatusPageController::engineRow(s, AppLanguage::en);
    EXPECT_EQ(row.text, c.text);
    EXPECT_EQ(row.dot, c.dot);
    EXPECT_EQ(row.tag, c.tag);
  }
}

TEST(StatusPageDecisionsTest, ModelNamesSummaryAndDetails) {
  EXPECT_EQ(StatusPageController::modelEngineName(std::nullopt), "");
  // Names are trimmed and matched without regard to case. "coreml" becomes "Core ML", the other
  // names here come out upper-cased, and no engine gives an empty string.
  EXPECT_EQ(StatusPageController::modelEngineName(" CoreML \n"), "Core ML");
  EXPECT_EQ(StatusPageController::modelEngineName("ONNX"), "ONNX");
  EXPECT_EQ(StatusPageController::modelEngineName("tensorrt"), "TENSORRT");

  // The summary skips a blank release and falls back to the model id, yet the details print the
  // release as given, blanks included.
  EXPECT_EQ(StatusPageController::modelSummary("coreml", "  ", "m1", AppLanguage::en), "Core ML \u00b7 m1");
  EXPECT_EQ(StatusPageController::modelDetails("coreml", "  ", "m1", AppLanguage::en),
            "Engine: Core ML\nRelease:   \nModel ID: m1");
  // With neither release nor model id the summary reads "Not loaded" even when an engine is named.
  // Without an engine, the summary is the release alone.
  EXPECT_EQ(StatusPageController::modelSummary("onnx", std::nullopt, std::nullopt, AppLanguage::en), "Not loaded");
  EXPECT_EQ(StatusPageController::modelSummary(std::nullopt, "r17", "m1", AppLanguage::zh), "r17");
  // Details with nothing to list give no value rather than an empty string, and an empty model id
  // counts as nothing.
  EXPECT_EQ(StatusPageController::modelDetails(std::nullopt, std::nullopt, "", AppLanguage::en), std::nullopt);
  EXPECT_EQ(StatusPageController::modelDetails(std::nullopt, "r17", std::nullopt, AppLanguage::zh), "发布版本: r17");

  Snapshot s;
  s.releaseId = "";
  // The model dot treats only an empty release as missing. A release of blanks still turns it ok,
  // unlike the summary, which skips blanks.
  EXPECT_EQ(StatusPageController::modelRow(s, AppLanguage::en).dot, Palette::idle);
  s.releaseId = "  ";
  EXPECT_EQ(StatusPageController::modelRow(s, AppLanguage::en).dot, Palette::ok);

  // The flag selects the follow text; otherwise the language's own name is shown, in that
  // language.
  EXPECT_EQ(StatusPageController::languageSummary(AppLanguage::en, true), "Language: Follow Kelvo");
  EXPECT_EQ(StatusPageController::languageSummary(AppLanguage::zh, false), "语言:中文");
  EXPECT_EQ(StatusPageController::languageSummary(AppLanguage::en, false), "Language: English");
}

class StatusPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Localization::shared().setOverride(AppLanguage::en);
    controller_ = std::make_unique<StatusPageController>();
  }
  void TearDown() override {
    // The controller is destroyed first, so the reset to English reaches no page of this test.
    // settle then drains pending events before the next test.
    controller_.reset();
    Localization::shared().setOverride(AppLanguage::en);
    uitest::settle();
  }

  CalibrationProfile profile(const std::string& name) {
    const std::filesystem::path file = folder_ / name;
    // These four fields make a profile that CalibrationProfileScanner::load accepts; the tests
    // vary only the file name.
    std::ofstream(file) << R"({"ax":1,"bx":0,"ay":1,"by":0})";
    return *CalibrationProfileScanner::load(file);
  }

  // Reads the per-section redraw counters for the Section values 0 to 4, so the arrays below line
  // up with the sections in that order.
  std::array<int, 5> counts() const {
    std::array<int, 5> c{};
    for (int i = 0; i < 5; ++i) c[i] = controller_->redrawCount(static_cast<Section>(i));
    return c;
  }

  QWidget* body() const { return controller_->window(); }

  test_support::TemporaryFolder temporary_;
  const std::filesystem::path& folder_ = temporary_.path();
  std::unique_ptr<StatusPageController> controller_;
};

TEST_F(StatusPageTest, SnapshotRedrawsOnlyWhatChanged) {
  // Before any apply, the page shows no account tag, a dashed fps tag and a warn-coloured engine
  // dot.
  EXPECT_TRUE(controller_->authorizationTag()->isHidden()) << "no account label yet";
  EXPECT_EQ(controller_->engineTag()->label()->text(), "— fps");
  EXPECT_EQ(controller_->engineRowView()->dot()->color(), Palette::warn);
  Snapshot s;
  s.authorized = true;
  s.licenseTag = "Studio";
  controller_->apply(s);
  // Only the account section was redrawn, once; the other counters are still zero.
  EXPECT_EQ(counts(), (std::array<int, 5>{1, 0, 0, 0, 0}));
  EXPECT_EQ(controller_->authorizationRow()->label()->text(), "Account authorized");
  EXPECT_EQ(controller_->authorizationRow()->dot()->color(), Palette::ok);
  EXPECT_FALSE(controller_->authorizationTag()->isHidden());

  controller_->apply(s);  // the same snapshot again changes nothing
  EXPECT_EQ(counts(), (std::array<int, 5>{1, 0, 0, 0, 0}));

  s.engine = EngineState::ready;
  s.fps = 29.8;
  controller_->apply(s);
  EXPECT_EQ(counts(), (std::array<int, 5>{1, 1, 0, 0, 0}));
  EXPECT_EQ(controller_->engineTag()->label()->text(), "30 fps");
  // Consecutive drifts below 0.5 never redraw, although they add up.
  for (double fps : {30.2, 30.6, 31.0, 31.4}) {
    s.fps = fps;
    controller_->apply(s);
  }
  // 31.4 is 1.6 above the 29.8 that was drawn, yet the tag still reads "30 fps", because each
  // value was compared with the snapshot applied just before it.
  EXPECT_EQ(counts(), (std::array<int, 5>{1, 1, 0, 0, 0}));
  EXPECT_EQ(controller_->engineTag()->label()->text(), "30 fps");

  // Engine name and release change the model section and the version changes the footer. The
  // engine state is unchanged, which gives {1, 1, 1, 0, 1}.
  s.modelEngine = "coreml";
  s.releaseId = "r17";
  s.version = "0.4.1";
  controller_->apply(s);
  EXPECT_EQ(counts(), (std::array<int, 5>{1, 1, 1, 0, 1}));
  EXPECT_EQ(controller_->currentModelTag()->label()->text(), "Core ML \u00b7 r17");
  EXPECT_EQ(uitest::shownToolTip(controller_->currentModelTag()->toolTip()), "Engine: Core ML\nRelease: r17");
  EXPECT_EQ(controller_->footerVersion()->text(), "v0.4.1 \u00b7 dedicated model loaded");

  s.licenseTag = "";
  controller_->apply(s);
  EXPECT_TRUE(controller_->authorizationTag()->isHidden()) << "an empty label hides the tag like none";
}

TEST_F(StatusPageTest, ALongerVersionWidensThePageSoTheFooterShowsWhole) {
  controller_->show();
  uitest::settle();
  // The width shown before any version is applied sets the baseline.
  const int before = body()->width();
  Snapshot s;
  s.version = "0.1.0-development-build+20261214";
  controller_->apply(s);
  uitest::settle();
  // The page widens so that both footer labels get at least their size hint.
  EXPECT_GT(body()->width(), before);
  for (const Label* label : {controller_->footerVersion(), controller_->footerLanguage()}) {
    EXPECT_GE(label->width(), label->sizeHint().width()) << label->text().toStdString();
  }
  // A shorter one again keeps the width the page has.
  const int widened = body()->width();
  s.version = "0.2";
  controller_->apply(s);
  uitest::settle();
  EXPECT_EQ(body()->width(), widened);
}

TEST_F(StatusPageTest, ProfilePicker) {
  ProfilePicker* picker = controller_->picker();
  // With no profiles, the picker shows the not-calibrated title and its pop-up is disabled.
  EXPECT_EQ(picker->titleLabel()->text(), "Not calibrated yet");
  EXPECT_FALSE(picker->popUp()->isEnabled());

  Snapshot s;
  s.profiles = {profile("calibration_home_desk_left.json"), profile("calibration_home_desk_right.json")};
  controller_->apply(s);
  EXPECT_TRUE(picker->popUp()->isEnabled());
  ASSERT_EQ(picker->popUp()->count(), 2);
  EXPECT_EQ(controller_->calibrationRow()->dot()->color(), Palette::idle) << "nothing selected";

  // The selected path goes through "sub/..", so the match compares standardised paths rather than
  // raw strings.
  s.selected = folder_ / "sub" / ".." / "calibration_home_desk_right.json";
  controller_->apply(s);
  EXPECT_EQ(picker->popUp()->currentIndex(), 1) << "matched after standardising";
  EXPECT_EQ(controller_->calibrationRow()->dot()->color(), Palette::ok);
  // The title ends with " · right" for the right-hand desk file, and the tool tip shows that
  // profile's full path.
  EXPECT_TRUE(picker->titleLabel()->text().endsWith(" \u00b7 right")) << picker->titleLabel()->text().toStdString();
  EXPECT_EQ(uitest::shownToolTip(picker->toolTip()).toStdString(), s.profiles[1].url.string());

  std::vector<std::string> chosen;
  controller_->onSelectProfile = [&chosen](const CalibrationProfile& p) { chosen.push_back(p.url.filename()); };
  emit picker->popUp()->activated(1);  // the profile already shown
  emit picker->popUp()->activated(0);
  // Re-activating the profile already shown still reports it, so the callback fires once per
  // explicit choice, in the order of the choices.
  EXPECT_EQ(chosen, (std::vector<std::string>{"calibration_home_desk_right.json", "calibration_home_desk_left.json"}));
  EXPECT_TRUE(picker->titleLabel()->text().endsWith(" \u00b7 left"));

  // A stray wheel turn or key on the picker never switches the calibration:
  // only an explicit choice in the opened list does.
  chosen.clear();
  QComboBox* popUp = picker->popUp();
  const int shown = popUp->currentIndex();
  // Wheel events aimed at the centre of the pop-up, one and three notches in each direction.
  const QPointF centre(popUp->width() / 2.0, popUp->height() / 2.0);
  for (int delta : {-120, 120, -360, 360}) {
    SCOPED_TRACE(delta);
    QWheelEvent wheel(centre, popUp->mapToGlobal(centre), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(popUp, &wheel);
  }
  struct KeyCase {
    const char* name;
    int key;
    QString text;
  };
  const KeyCase kKeys[] = {
      {"up", Qt::Key_Up, ""},           {"down", Qt::Key_Down, ""},       {"home", Qt::Key_Home, ""},
      {"end", Qt::Key_End, ""},         {"page_up", Qt::Key_PageUp, ""},  {"page_down", Qt::Key_PageDown, ""},
      {"letter_c", Qt::Key_C, "c"},     {"letter_l", Qt::Key_L, "l"},     {"letter_r", Qt::Key_R, "r"},
  };
  // Navigation keys and typed letters, which a standard QComboBox uses to change its current item,
  // are each sent as a press and release. The index must stay put after every pair.
  for (const KeyCase& k : kKeys) {
    SCOPED_TRACE(k.name);
    QKeyEvent press(QEvent::KeyPress, k.key, Qt::NoModifier, k.text);
    QApplication::sendEvent(popUp, &press);
    QKeyEvent release(QEvent::KeyRelease, k.key, Qt::NoModifier, k.text);
    QApplication::sendEvent(popUp, &release);
    EXPECT_EQ(popUp->currentIndex(), shown);
  }
  EXPECT_TRUE(chosen.empty());
  EXPECT_EQ(popUp->currentIndex(), shown);
  // Space opens the list, where a choice picks.
  QKeyEvent space(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, " ");
  QApplication::sendEvent(popUp, &space);
  EXPECT_TRUE(popUp->view()->isVisible());
  // The list is closed without a choice, so no callback fires.
  popUp->hidePopup();
  EXPECT_TRUE(chosen.empty());

  // Clearing both the profiles and the selection returns the picker to its not-calibrated,
  // disabled state.
  s.profiles.clear();
  s.selected.reset();
  controller_->apply(s);
  EXPECT_EQ(picker->titleLabel()->text(), "Not calibrated yet");
  EXPECT_FALSE(picker->popUp()->isEnabled());
}

// Profiles are listed while none of them is the calibration in force
// (nothing calibrated yet, a reset map, a file in force that is not listed):
// the picker says so rather than showing the first (newest) one, and any
// of them can be chosen.
TEST_F(StatusPageTest, NoProfileIsShownInForceWhenNoneIs) {
  ProfilePicker* picker = controller_->picker();
  std::vector<std::string> chosen;
  controller_->onSelectProfile = [&chosen](const CalibrationProfile& p) { chosen.push_back(p.url.filename()); };
  const std::vector<CalibrationProfile> profiles = {profile("calibration_new.json"), profile("calibration_old.json")};
  struct Case {
    const char* name;
    std::optional<std::filesystem::path> selected;
  };
  const Case kCases[] = {
      {"nothing_in_force", std::nullopt},
      {"in_force_file_not_listed", folder_ / "remote_calibration.json"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Snapshot s;
    s.profiles = profiles;
    // Each case first makes calibration_old, the second item, the one in force. The later check
    // therefore proves the index is cleared, not that it was never set.
    s.selected = folder_ / "calibration_old.json";
    controller_->apply(s);  // one is in force first
    ASSERT_EQ(picker->popUp()->currentIndex(), 1);
    s.selected = c.selected;
    controller_->apply(s);
    EXPECT_TRUE(picker->popUp()->isEnabled());
    EXPECT_EQ(picker->popUp()->count(), 2);
    // An index of -1 means no item is shown as current, and with nothing in force there is no tool
    // tip.
    EXPECT_EQ(picker->popUp()->currentIndex(), -1);
    EXPECT_EQ(picker->titleLabel()->text(), "Not calibrated yet");
    EXPECT_TRUE(picker->toolTip().isEmpty());
    EXPECT_EQ(controller_->calibrationRow()->dot()->color(), Palette::idle);
    // The newest one, shown first, is a choice like any other.
    chosen.clear();
    emit picker->popUp()->activated(0);
    EXPECT_EQ(chosen, std::vector<std::string>{"calibration_new.json"});
  }
}

// The calibration row tells what is in force: a listed file by its title, a
// calibration that no file holds as not saved (also when no file is listed
// at all), and nothing as not calibrated; in both languages, the page built
// in that language.
TEST_F(StatusPageTest, CalibrationRowTellsWhatIsInForce) {
  const std::vector<CalibrationProfile> listed = {profile("calibration_new.json"), profile("calibration_old.json")};
  // menuTitles gives the title of each listed profile. The second entry is what the picker shows
  // for the old file, in either language.
  const std::string oldTitle = CalibrationProfile::menuTitles(listed)[1];
  struct Case {
    const char* name;
    std::vector<CalibrationProfile> profiles;
    std::optional<std::filesystem::path> selected;
    CalibrationInForce inForce;
    std::string wantEn;
    std::string wantZh;
    Rgb wantDot;
  };
  const Case kCases[] = {
      {"listed_file", listed, folder_ / "calibration_old.json", CalibrationInForce::file, oldTitle, oldTitle,
       Palette::ok},
      {"not_saved", listed, std::nullopt, CalibrationInForce::unsaved, "Calibrated (not saved)", "已校准（未保存）",
       Palette::warn},
      {"not_saved_nothing_listed", {}, std::nullopt, CalibrationInForce::unsaved, "Calibrated (not saved)",
       "已校准（未保存）", Palette::warn},
      {"none", listed, std::nullopt, CalibrationInForce::none, "Not calibrated yet", "尚未校准", Palette::idle},
      {"none_nothing_listed", {}, std::nullopt, CalibrationInForce::none, "Not calibrated yet", "尚未校准",
       Palette::idle},
  };
  for (const Case& c : kCases) {
    // Each case runs in both languages: the shared Localization is switched and settled first, so
    // the page is rebuilt before apply.
    for (AppLanguage language : kAllAppLanguages) {
      SCOPED_TRACE(std::string(c.name) + " " + std::string(rawValue(language)));
      const std::string want = language == AppLanguage::en ? c.wantEn : c.wantZh;
      Localization::shared().setOverride(language);
      uitest::settle();
      Snapshot s;
      s.profiles = c.profiles;
      s.selected = c.selected;
      s.calibrationInForce = c.inForce;
      // The static title and dot helpers are checked alongside the built page, so the two must
      // agree.
      EXPECT_EQ(ProfilePicker::title(s.profiles, s.selected, s.calibrationInForce, language), want);
      EXPECT_EQ(StatusPageController::calibrationDot(s), c.wantDot);
      controller_->apply(s);
      // The picker is fetched after apply, because a language switch rebuilds the page and
      // replaces the widgets fetched earlier.
      ProfilePicker* picker = controller_->picker();
      EXPECT_EQ(picker->titleLabel()->text().toStdString(), want);
      EXPECT_EQ(controller_->calibrationRow()->dot()->color(), c.wantDot);
      EXPECT_EQ(picker->popUp()->isEnabled(), !c.profiles.empty()) << "listed files can always be chosen";
      // A tool tip appears only when a file is selected.
      EXPECT_EQ(picker->toolTip().isEmpty(), !c.selected);
    }
  }
}

// File names come from outside: a name or folder that looks like markup is
// shown as it is in the picker's title, its tool tip and its items' tool
// tips, and so are the model ids in the model tag's tool tip.
TEST_F(StatusPageTest, FileNamesWithMarkupShowAsTheyAre) {
  // Folder and file names containing tags and an entity are real path components here, created on
  // disk so the scanner can load the file.
  const std::filesystem::path folder = folder_ / "<b>cal<br>" / "x &amp; <i>y";
  std::filesystem::create_directories(folder);
  const std::filesystem::path file = folder / "calibration_<u>desk<br>.json";
  std::ofstream(file) << R"({"ax":1,"bx":0,"ay":1,"by":0})";
  std::optional<CalibrationProfile> loaded = CalibrationProfileScanner::load(file);
  ASSERT_TRUE(loaded);
  Snapshot s;
  s.profiles = {*loaded};
  s.selected = file;
  s.modelEngine = "onnx";
  s.releaseId = "<b>r1</b>";
  s.modelId = "m&amp;2";
  controller_->apply(s);

  ProfilePicker* picker = controller_->picker();
  const QString path = QString::fromStdString(file.string());
  EXPECT_EQ(uitest::shownToolTip(picker->toolTip()), path);
  EXPECT_EQ(uitest::shownToolTip(picker->popUp()->itemData(0, Qt::ToolTipRole).toString()), path);
  // Plain text format keeps QLabel from interpreting the name as rich text, so "<u>desk<br>"
  // appears literally.
  EXPECT_EQ(picker->titleLabel()->textFormat(), Qt::PlainText);
  EXPECT_TRUE(picker->titleLabel()->text().endsWith("<u>desk<br>")) << picker->titleLabel()->text().toStdString();
  EXPECT_EQ(uitest::shownToolTip(controller_->currentModelTag()->toolTip()),
            "Engine: ONNX\nRelease: <b>r1</b>\nModel ID: m&amp;2");
  EXPECT_EQ(controller_->currentModelTag()->label()->textFormat(), Qt::PlainText);
}

// The hint under the actions (shown on desktops without a tray) follows the
// language and takes room only while shown.
TEST_F(StatusPageTest, HintInBothLanguages) {
  QLabel* hint = controller_->hintLabel();
  ASSERT_NE(hint, nullptr);
  EXPECT_TRUE(hint->isHidden());
  // The page height without a hint is the baseline: showing the hint must add to it, and hiding it
  // must give the room back.
  const int plainHeight = body()->height();

  // setHint takes a localisation key, so the label's text is looked up in the current language and
  // follows later switches.
  controller_->setHint("status.noTrayHint");
  controller_->show();
  hint = controller_->hintLabel();
  EXPECT_FALSE(hint->isHidden());
  EXPECT_EQ(hint->textFormat(), Qt::PlainText);
  EXPECT_EQ(hint->text().toStdString(), localizedText(AppLanguage::en, "status.noTrayHint"));
  EXPECT_NE(hint->text().indexOf("Ctrl+Q"), -1);
  EXPECT_GT(body()->height(), plainHeight);
  EXPECT_GE(body()->height(), body()->layout()->minimumSize().height()) << "the hint is not cut off";

  Localization::shared().setOverride(AppLanguage::zh);
  uitest::settle();
  hint = controller_->hintLabel();
  EXPECT_FALSE(hint->isHidden());
  EXPECT_EQ(hint->text().toStdString(), localizedText(AppLanguage::zh, "status.noTrayHint"));

  // A hint cleared while in Chinese stays hidden through the rebuild for English.
  controller_->setHint(std::nullopt);
  EXPECT_TRUE(controller_->hintLabel()->isHidden());
  Localization::shared().setOverride(AppLanguage::en);
  uitest::settle();
  EXPECT_TRUE(controller_->hintLabel()->isHidden());
  EXPECT_EQ(body()->height(), plainHeight);
}

TEST_F(StatusPageTest, EveryCallbackFiresFromItsControl) {
  std::map<std::string, int> calls;
  // Returns a fresh callback that increments the count stored under the given name in calls.
  auto count = [&calls](const char* name) { return [&calls, name] { ++calls[name]; }; };
  controller_->onCalibrate = count("calibrate");
  controller_->onAccuracy = count("accuracy");
  controller_->onHide = count("hide");
  controller_->onBrowseForProfile = count("browse");
  controller_->onOpenCalibrationFolder = count("folder");
  controller_->onCheckForUpdates = count("updates");
  controller_->onSelectProfile = [&calls](const CalibrationProfile&) { ++calls["select"]; };

  const std::pair<const char*, const char*> kButtons[] = {
      {"calibrateButton", "calibrate"}, {"accuracyButton", "accuracy"},  {"hideButton", "hide"},
      {"pickFileButton", "browse"},     {"openFolderButton", "folder"}, {"checkUpdatesButton", "updates"},
  };
  // Each button is found by object name and clicked once, so its callback's count must become
  // exactly 1.
  for (const auto& [button, callback] : kButtons) {
    SCOPED_TRACE(button);
    auto* control = uitest::child<RoundedButton>(body(), button);
    ASSERT_NE(control, nullptr);
    control->click();
    EXPECT_EQ(calls[callback], 1);
  }
  Snapshot s;
  s.profiles = {profile("calibration_a.json")};
  controller_->apply(s);
  emit controller_->picker()->popUp()->activated(0);
  EXPECT_EQ(calls["select"], 1);

  // Esc and the close button hide through the callback; the window stays.
  controller_->show();
  QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  // Escape goes to the window's content view and hides through onHide, raising hide's count to 2
  // after the hide button's click.
  QApplication::sendEvent(controller_->window()->contentView(), &escape);
  EXPECT_EQ(calls["hide"], 2);
  // close() returns false: the page refuses the close and calls onHide instead, so the window
  // stays visible.
  EXPECT_FALSE(controller_->window()->close());
  EXPECT_EQ(calls["hide"], 3);
  EXPECT_TRUE(controller_->window()->isVisible());

  // Quitting the application closes the page like every other window, with
  // no hiding through the callback; a quit is never refused by the page.
  QWidget other;
  // A second top-level window shows that a quit closes every window, not just the page.
  other.show();
  // The quit is queued to run once exec starts. The guard exits with 7 after ten seconds, so a
  // refused quit fails the check instead of hanging the run.
  QTimer::singleShot(0, qApp, &QCoreApplication::quit);
  QTimer guard;
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, qApp, [] { QCoreApplication::exit(7); });
  guard.start(10000);
  EXPECT_EQ(QApplication::exec(), 0) << "the quit was refused";
  guard.stop();
  // The quit closed the page without calling onHide, so the count stays at 3.
  EXPECT_EQ(calls["hide"], 3);
  EXPECT_FALSE(controller_->window()->isVisible());
  EXPECT_FALSE(other.isVisible());
  // After the quit the close button hides through the callback again.
  controller_->show();
  uitest::settle();
  EXPECT_FALSE(controller_->window()->close());
  EXPECT_EQ(calls["hide"], 4);

  // Without callbacks the controls do nothing.
  controller_->onCalibrate = nullptr;
  // With onCalibrate cleared the click is ignored, and the count stays at 1.
  uitest::child<RoundedButton>(body(), "calibrateButton")->click();
  EXPECT_EQ(calls["calibrate"], 1);
}

TEST_F(StatusPageTest, LanguageChangeRebuildsInTheOtherLanguage) {
  Snapshot s;
  s.authorized = true;
  s.engine = EngineState::ready;
  s.fps = 30;
  s.modelEngine = "onnx";
  s.modelId = "m7";
  s.version = "0.4.1";
  controller_->apply(s);
  controller_->show();
  uitest::settle();
  const QSize shownSize = controller_->window()->size();
  int calibrations = 0;
  controller_->onCalibrate = [&calibrations] { ++calibrations; };
  // The same width bound is checked again after the rebuild, so switching language must not narrow
  // the page below it.
  EXPECT_GE(controller_->window()->width(), 392);

  // Through the language menu, as the user does it.
  QMenu* menu = controller_->makeLanguageMenu(controller_->window());
  const QList<QAction*> items = menu->actions();
  ASSERT_EQ(items.size(), 4);  // follow, separator, 中文, English
  EXPECT_EQ(items[0]->text(), "Follow Kelvo");
  EXPECT_FALSE(items[0]->isChecked());
  EXPECT_TRUE(items[1]->isSeparator());
  EXPECT_EQ(items[2]->text(), "中文");
  // English starts checked and Follow Kelvo unchecked, because the fixture pinned English.
  EXPECT_TRUE(items[3]->isChecked());
  // Triggering the Chinese item has the same effect as the user's choice. The test owns the menu
  // and deletes it once it is used.
  items[2]->trigger();
  delete menu;
  uitest::settle();

  EXPECT_EQ(Localization::shared().language(), AppLanguage::zh);
  EXPECT_EQ(uitest::child<RoundedButton>(body(), "calibrateButton")->title(), "开始校准");
  EXPECT_EQ(uitest::child<RoundedButton>(body(), "checkUpdatesButton")->title(), "检查更新");
  EXPECT_EQ(controller_->authorizationRow()->label()->text(), "账号已授权");
  EXPECT_EQ(controller_->engineRowView()->label()->text(), "引擎就绪");
  EXPECT_EQ(controller_->engineTag()->label()->text(), "30 fps");
  EXPECT_EQ(controller_->currentModelTag()->label()->text(), "ONNX \u00b7 m7");
  EXPECT_EQ(uitest::shownToolTip(controller_->currentModelTag()->toolTip()), "引擎: ONNX\n模型 ID: m7");
  EXPECT_EQ(controller_->footerVersion()->text(), "v0.4.1 \u00b7 专属模型已加载");
  EXPECT_EQ(controller_->footerLanguage()->text(), "语言:中文");
  EXPECT_EQ(controller_->picker()->titleLabel()->text(), "尚未校准");
  EXPECT_EQ(controller_->window()->windowTitle(), "Orvant");
  // The rebuild keeps the last applied snapshot, so every row shows the same data, now in Chinese.
  EXPECT_EQ(controller_->snapshot(), s);
  EXPECT_GE(controller_->window()->width(), 392);
  // The height may differ by up to 6 px between the two languages.
  EXPECT_NEAR(controller_->window()->height(), shownSize.height(), 6) << "the rebuilt body takes the same room";
  uitest::child<RoundedButton>(body(), "calibrateButton")->click();
  EXPECT_EQ(calibrations, 1) << "the rebuilt controls call the same callbacks";

  // Choosing the language already in effect rebuilds all the same.
  RoundedButton* before = uitest::child<RoundedButton>(body(), "calibrateButton");
  controller_->pickLanguage("zh");
  uitest::settle();
  // Even the language already in effect replaces the widgets, so the earlier button pointer is no
  // longer the current one.
  EXPECT_NE(uitest::child<RoundedButton>(body(), "calibrateButton"), before);
  controller_->pickLanguage("fr");  // not a language of the menu: nothing
  // Following the host again resolves to English here, so the footer shows the English follow
  // label.
  controller_->pickFollowLanguage();
  uitest::settle();
  EXPECT_EQ(controller_->footerLanguage()->text(), "Language: Follow Kelvo");
}

}  // namespace
}  // namespace orvant
