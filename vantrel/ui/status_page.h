// The status page: the calibration application's main window, a small white
// window with the logo and name, four status rows (account, engine, current
// model, calibration file with a profile picker), links to pick a calibration
// file or open the calibration folder, the three main actions, a
// check-for-updates link and a footer with the version and the language.
//
// `StatusPageController` owns the window, shows the `Snapshot` the
// application hands it, redraws only the sections whose fields changed, and
// reports the user's actions through seven callbacks. It rebuilds its body in
// the new language when `Localization::shared()` announces a change.
//
// The decisions (which sections a snapshot changes, every row's text and dot
// colour, the model summary and details, the language summary) are plain
// functions that tests call without a window.
//
// Thread: main thread only.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QWidget>

#include "vantrel/calibration/calibration_profile.h"
#include "vantrel/ui/design_system.h"
#include "vantrel/ui/keyable_window.h"
#include "vantrel/ui/localization.h"

class QComboBox;
class QLabel;
class QMenu;
class QVBoxLayout;

namespace orvant {

// A status row: a dot of diameter 8, the row's text in 13 points, an optional
// accessory at the right edge and an optional separator under it.
class StatusRow : public QWidget {
  Q_OBJECT

 public:
  StatusRow(const QString& text, QWidget* accessory, bool showsSeparator, QWidget* parent = nullptr);

  StatusDot* dot() const { return dot_; }
  Label* label() const { return label_; }
  QWidget* separator() const { return separator_; }

 private:
  StatusDot* dot_;
  Label* label_;
  QWidget* separator_ = nullptr;
};

// Which calibration is in force, as the calibration row tells it: none, one
// that no file holds (a calibration run's map whose accuracy run was left or
// could not be saved, or a file's map whose file is gone or unreadable), or
// a calibration file.
enum class CalibrationInForce { none, unsaved, file };

// The calibration file picker: a rounded frame showing the selected
// profile's title and a chevron, under an invisible pop-up that lists the
// profiles' menu titles.
class ProfilePicker : public QWidget {
  Q_OBJECT

 public:
  explicit ProfilePicker(std::function<void(const CalibrationProfile&)> onSelect, QWidget* parent = nullptr);

  // Lists `profiles` under `CalibrationProfile::menuTitles` and selects the
  // first one whose standardised location equals `selected`. When `selected`
  // is nothing or matches none, no listed profile is in force: the picker
  // shows `title` (what is in force instead), has no tool tip and selects no
  // item, so any item can be chosen. With no profiles it also cannot be
  // opened. Tool tips show the paths as they are, never as markup.
  void update(const std::vector<CalibrationProfile>& profiles,
              const std::optional<std::filesystem::path>& selected, CalibrationInForce inForce);

  // The title the picker shows: the menu title of the selected profile;
  // with none selected, the text of "status.calibration.unsaved" while a
  // calibration that no file holds is in force, else of
  // "status.calibration.none".
  static std::string title(const std::vector<CalibrationProfile>& profiles,
                           const std::optional<std::filesystem::path>& selected, CalibrationInForce inForce,
                           AppLanguage language);

  Label* titleLabel() const { return titleLabel_; }
  QComboBox* popUp() const { return popUp_; }
  const std::vector<std::string>& titles() const { return titles_; }

  // A choice in the pop-up (also of the profile already shown).
  void picked(int index);

  // Index `update` selects; -1 for none.
  static int selectionIndex(const std::vector<CalibrationProfile>& profiles,
                            const std::optional<std::filesystem::path>& selected);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  Label* titleLabel_;
  Label* chevron_;
  QComboBox* popUp_;
  std::vector<CalibrationProfile> profiles_;
  std::vector<std::string> titles_;
  std::function<void(const CalibrationProfile&)> onSelect_;
};

// The status window's content: white, Esc calls `onCancel`, a drag on its
// empty area moves the window.
class StatusContentView : public QWidget {
  Q_OBJECT

 public:
  explicit StatusContentView(QWidget* parent = nullptr);

  std::function<void()> onCancel;

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
};

class StatusPageController : public QObject {
  Q_OBJECT

 public:
  enum class EngineState { offline, connecting, standby, ready };

  struct Snapshot {
    bool authorized = false;
    std::optional<std::string> licenseTag;
    EngineState engine = EngineState::connecting;
    double fps = 0;
    std::optional<std::string> modelEngine;
    std::optional<std::string> releaseId;
    std::optional<std::string> modelId;
    std::vector<CalibrationProfile> profiles;
    std::optional<std::filesystem::path> selected;
    // Which calibration is in force; a file in force is listed as `selected`.
    CalibrationInForce calibrationInForce = CalibrationInForce::none;
    std::string version = "0.3.0";
    bool modelReady = false;

    friend bool operator==(const Snapshot&, const Snapshot&) = default;
  };

  // The page's sections, each redrawn on its own.
  enum class Section { account, engine, model, calibration, footer };
  static constexpr int kSectionCount = 5;

  // Which sections `next` redraws after `previous`: a section whose fields
  // differ (the engine also when fps moved by 0.5 or more).
  struct Changes {
    bool account = false;
    bool engine = false;
    bool model = false;
    bool calibration = false;
    bool footer = false;

    bool any() const { return account || engine || model || calibration || footer; }
    friend bool operator==(const Changes&, const Changes&) = default;
  };
  static Changes changes(const Snapshot& previous, const Snapshot& next);

  // What a section shows.
  struct RowPresentation {
    std::string text;
    Rgb dot;
    std::string tag;
    bool tagHidden = false;
    std::optional<std::string> toolTip;
  };
  static RowPresentation accountRow(const Snapshot& snapshot, AppLanguage language);
  static RowPresentation engineRow(const Snapshot& snapshot, AppLanguage language);
  static RowPresentation modelRow(const Snapshot& snapshot, AppLanguage language);
  // Green for a listed file in force, orange for a calibration in force
  // that no file holds, grey for none.
  static Rgb calibrationDot(const Snapshot& snapshot);
  static std::string footerVersionText(const Snapshot& snapshot, AppLanguage language);

  // "Core ML", "ONNX", another kind in upper case; "" for none.
  static std::string modelEngineName(const std::optional<std::string>& engine);
  static std::string modelSummary(const std::optional<std::string>& engine,
                                  const std::optional<std::string>& releaseId,
                                  const std::optional<std::string>& modelId, AppLanguage language);
  static std::optional<std::string> modelDetails(const std::optional<std::string>& engine,
                                                 const std::optional<std::string>& releaseId,
                                                 const std::optional<std::string>& modelId, AppLanguage language);
  // "footer.language" and "language.follow", "中文" or "English".
  static std::string languageSummary(AppLanguage language, bool isFollowingHost);

  // Builds the window (not shown) and follows the language.
  explicit StatusPageController(QObject* parent = nullptr);
  ~StatusPageController() override;

  std::function<void()> onCalibrate;
  std::function<void()> onAccuracy;
  std::function<void()> onHide;
  std::function<void(const CalibrationProfile&)> onSelectProfile;
  std::function<void()> onBrowseForProfile;
  std::function<void()> onOpenCalibrationFolder;
  std::function<void()> onCheckForUpdates;

  // Shows the window restored (also from minimised), in front, active and
  // with the keyboard focus.
  void show();
  // The hint under the actions: the text of the localisation key, kept
  // across language changes; none hides it.
  void setHint(std::optional<std::string> key);
  QLabel* hintLabel() const { return hintLabel_; }
  // Shows `snapshot`, redrawing only the sections that changed.
  void apply(const Snapshot& snapshot);

  KeyableWindow* window() const { return window_; }
  const Snapshot& snapshot() const { return snapshot_; }

  // How often each section was redrawn since the controller was made.
  int redrawCount(Section section) const { return redraws_[static_cast<int>(section)]; }

  // The views `apply` updates (for the controller's layout and for tests);
  // controls are also named: "calibrateButton", "accuracyButton",
  // "hideButton", "pickFileButton", "openFolderButton", "checkUpdatesButton",
  // "languageButton", and the hint "statusHint".
  StatusRow* authorizationRow() const { return authorizationRow_; }
  TagLabel* authorizationTag() const { return authorizationTag_; }
  StatusRow* engineRowView() const { return engineRow_; }
  TagLabel* engineTag() const { return engineTag_; }
  StatusRow* currentModelRow() const { return currentModelRow_; }
  TagLabel* currentModelTag() const { return currentModelTag_; }
  StatusRow* calibrationRow() const { return calibrationRow_; }
  ProfilePicker* picker() const { return picker_; }
  Label* footerVersion() const { return footerVersion_; }
  Label* footerLanguage() const { return footerLanguage_; }
  RoundedButton* languageButton() const { return languageButton_; }
  RoundedButton* checkUpdatesButton() const { return checkUpdatesButton_; }

  // The language menu's choices (what its items call).
  void pickFollowLanguage();
  void pickLanguage(const QString& representedValue);
  // The language menu, built for the language now in effect; pops up under
  // the language button when shown.
  QMenu* makeLanguageMenu(QWidget* parent);

 private:
  void buildWindow();
  // The body, section by section, top to bottom.
  void buildBody(QWidget* content);
  QWidget* buildHeader();
  std::array<StatusRow*, 3> buildStatusRows();
  StatusRow* buildCalibrationRow();
  QWidget* buildCalibrationExtras();
  QWidget* buildActions();
  QWidget* buildFooter();
  // A control's action: the callback, when this controller and the callback
  // still exist.
  std::function<void()> calling(std::function<void()> StatusPageController::*callback);
  void showLanguageMenu();
  void languageChanged();
  void fitWindow();
  // Widens the window when its content no longer fits, as after a longer
  // footer text; never narrows it.
  void growToFit();
  void redraw(Section section) { ++redraws_[static_cast<int>(section)]; }

  KeyableWindow* window_ = nullptr;
  StatusContentView* content_ = nullptr;
  Snapshot snapshot_;
  std::optional<std::string> hintKey_;
  std::array<int, kSectionCount> redraws_{};

  StatusRow* authorizationRow_ = nullptr;
  TagLabel* authorizationTag_ = nullptr;
  StatusRow* engineRow_ = nullptr;
  TagLabel* engineTag_ = nullptr;
  StatusRow* currentModelRow_ = nullptr;
  TagLabel* currentModelTag_ = nullptr;
  StatusRow* calibrationRow_ = nullptr;
  ProfilePicker* picker_ = nullptr;
  Label* footerVersion_ = nullptr;
  Label* footerLanguage_ = nullptr;
  RoundedButton* languageButton_ = nullptr;
  QWidget* headerStack_ = nullptr;
  RoundedButton* checkUpdatesButton_ = nullptr;
  QLabel* hintLabel_ = nullptr;
};

}  // namespace orvant
