/*
 * Builds the status window's widgets and keeps them in step with the snapshots the application
 * passes to `apply`. The static decision functions turn a snapshot into per-section change flags
 * and row texts, dots and tags. `apply` compares the stored snapshot with the next one and
 * rewrites only the sections whose fields differ, counting each redraw. A language change discards
 * the body, builds it again and re-applies the stored snapshot against a blank one, so that every
 * non-default section is written in the new language. The window keeps a fixed size that
 * `fitWindow` takes from the layout, and controls reach the application's callbacks only through
 * `QPointer`-guarded lambdas.
 */
#include "vantrel/ui/status_page.h"

#include <algorithm>
#include <cmath>

#include <QComboBox>
#include <QCoreApplication>
#include <QFile>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <QWindow>

#include "vantrel/ui/result_card.h"

namespace orvant {
namespace {

// Lower bound for the window width in `fitWindow`, and the content's starting width before the
// first fit.
constexpr int kMinimumWindowWidth = 392;
// Fill colour shared by the three status tags' pills.
const QColor kTagFill = QColor(241, 243, 247);

// Strips the six ASCII whitespace characters from both ends; other characters, including non-ASCII
// spaces, are kept. For example, "  onnx\n" becomes "onnx", and text made only of whitespace
// becomes "".
std::string trimmed(const std::string& text) {
  const auto isSpace = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && isSpace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && isSpace(static_cast<unsigned char>(text[end - 1]))) --end;
  return text.substr(begin, end - begin);
}

// True only for an engaged value with at least one character; whitespace alone counts as present
// here, unlike the trimmed checks in `modelSummary`.
bool presentAndNotEmpty(const std::optional<std::string>& value) { return value && !value->empty(); }

QString qs(const std::string& text) { return QString::fromStdString(text); }

// A path as the file system names it, decoded as Qt decodes file names.
QString pathText(const std::filesystem::path& path) {
  // The path's native string goes to `QFile::decodeName`, so tool tips show names as stored on
  // disk rather than re-encoded from a generic form.
  return QFile::decodeName(QByteArray::fromStdString(path.native()));
}

// A pop-up that draws nothing of its own: the picker's frame, title and
// chevron show through, and a click opens the list.
//
// Choosing a profile replaces the calibration in force, so only an explicit
// choice in the opened list may do it: the wheel, arrow and paging keys and
// typed letters, which make a combo box step through its items on its own,
// are left to the page, and the keys that open a list open it.
class TransparentPopUp : public QComboBox {
 public:
  using QComboBox::QComboBox;

 protected:
  void paintEvent(QPaintEvent*) override {}

  void wheelEvent(QWheelEvent* event) override { event->ignore(); }

  // Space, Return, Enter and F4 open the list whatever modifiers are held, and so does Alt with Up
  // or Down. Every other key is ignored and passes to the parent, so the base combo box never sees
  // it and its current index never moves.
  void keyPressEvent(QKeyEvent* event) override {
    const bool alt = event->modifiers().testFlag(Qt::AltModifier);
    switch (event->key()) {
      case Qt::Key_Space:
      case Qt::Key_Return:
      case Qt::Key_Enter:
      case Qt::Key_F4:
        showPopup();
        event->accept();
        return;
      case Qt::Key_Up:
      case Qt::Key_Down:
        // Without Alt, Up and Down fall through to be ignored, like the paging keys and letters.
        if (alt) {
          showPopup();
          event->accept();
          return;
        }
        break;
      default:
        break;
    }
    event->ignore();
  }
};

// Left-aligned label with the design system's font at `points`; the layout it is added to takes it
// over.
Label* makeLabel(const QString& text, double points, FontWeight weight, Rgb color) {
  auto* label = new Label(text);
  label->style(systemFont(points, weight), color, Qt::AlignLeft);
  return label;
}

}  // namespace

// ---------------------------------------------------------------------------
// StatusRow

StatusRow::StatusRow(const QString& text, QWidget* accessory, bool showsSeparator, QWidget* parent)
    : QWidget(parent), dot_(new StatusDot(8)), label_(new Label(text)) {
  // The row paints nothing, so the content view's white shows through.
  setAttribute(Qt::WA_TranslucentBackground);
  label_->style(systemFont(13), Palette::ink, Qt::AlignLeft);
  // The row's own text never gives way; a long value is truncated first.
  label_->setTruncatesTail(false);
  // With a Minimum horizontal policy the label never shrinks below its hint; the stretch and the
  // accessory give way first.
  label_->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);

  auto* line = new QHBoxLayout();
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(0);
  // Dot, a fixed gap of 10, then the label. With an accessory there is a fixed gap of 8, and the
  // stretch pushes the accessory against the right edge.
  line->addWidget(dot_, 0, Qt::AlignVCenter);
  line->addSpacing(10);
  line->addWidget(label_, 0, Qt::AlignVCenter);
  if (accessory) {
    line->addSpacing(8);
    line->addStretch(1);
    // The horizontal policy becomes Preferred so the accessory (the picker, up to 215 wide) can
    // shrink when the row is tight; its vertical policy is kept.
    accessory->setSizePolicy(QSizePolicy::Preferred, accessory->sizePolicy().verticalPolicy());
    line->addWidget(accessory, 0, Qt::AlignVCenter | Qt::AlignRight);
  } else {
    line->addStretch(1);
  }

  // The label's top sits 10 below the row's top; an accessory taller than the
  // label is centred on the label's line and may reach up to 5 from the top.
  const int labelHeight = label_->sizeHint().height();
  const int accessoryHeight = accessory ? accessory->sizeHint().height() : 0;
  // Half the height difference, rounded up. With a label hint of 16 and the picker's 26:
  // (26-16+1)/2 = 5, so the margin is 5. With an 18-high tag: (2+1)/2 = 1, so the margin is 9.
  // With no accessory the difference is negative, the overhang is clamped to 0 and the margin
  // stays 10.
  const int overhang = std::max(0, (accessoryHeight - labelHeight + 1) / 2);
  const int margin = std::max(5, 10 - overhang);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, margin, 0, 0);
  column->setSpacing(0);
  column->addLayout(line);
  // The same margin below the line keeps the text vertically centred between the row's top and its
  // separator.
  column->addSpacing(margin);
  if (showsSeparator) {
    separator_ = makeSeparator(Palette::line);
    column->addWidget(separator_);
  }
}

// ---------------------------------------------------------------------------
// ProfilePicker

ProfilePicker::ProfilePicker(std::function<void(const CalibrationProfile&)> onSelect, QWidget* parent)
    : QWidget(parent),
      titleLabel_(new Label()),
      chevron_(new Label(QStringLiteral("\u25be"))),
      popUp_(new TransparentPopUp(this)),
      onSelect_(std::move(onSelect)) {
  // Only the rounded outline in `paintEvent` is drawn; the inside shows the page's white.
  setAttribute(Qt::WA_TranslucentBackground);
  titleLabel_->style(systemFont(12), Palette::ink, Qt::AlignLeft);
  chevron_->style(systemFont(10), Palette::sub, Qt::AlignLeft);
  chevron_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);

  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(9, 0, 9, 0);
  layout->setSpacing(6);
  // The title takes the stretch, so the chevron sits against the right margin.
  layout->addWidget(titleLabel_, 1, Qt::AlignVCenter);
  layout->addWidget(chevron_, 0, Qt::AlignVCenter);
  // The fixed height of 26 is what `StatusRow` centres against the label when it computes its top
  // margin.
  setFixedHeight(26);
  setMaximumWidth(215);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  setCursor(Qt::PointingHandCursor);

  // The pop-up is a child laid over the whole picker (see `resizeEvent`). `raise` puts it above
  // the title and chevron so it gets every click.
  popUp_->setObjectName("profilePopUp");
  popUp_->setCursor(Qt::PointingHandCursor);
  popUp_->raise();
  // `activated` fires only on a user's choice, even of the item already current, while
  // programmatic `setCurrentIndex` in `update` does not emit it. This keeps `onSelect_` limited to
  // explicit choices.
  connect(popUp_, &QComboBox::activated, this, [this](int index) { picked(index); });

  // Starts empty with nothing in force: the title shows the "status.calibration.none" text and the
  // pop-up is disabled.
  update({}, std::nullopt, CalibrationInForce::none);
}

// Both sides pass through `standardizedPath` before comparing, so differently written forms of one
// location can match. The first match wins when profiles repeat a location, and no selection gives
// -1.
int ProfilePicker::selectionIndex(const std::vector<CalibrationProfile>& profiles,
                                  const std::optional<std::filesystem::path>& selected) {
  if (!selected) return -1;
  const std::filesystem::path wanted = standardizedPath(*selected);
  for (size_t i = 0; i < profiles.size(); ++i) {
    if (standardizedPath(profiles[i].url) == wanted) return static_cast<int>(i);
  }
  return -1;
}

std::string ProfilePicker::title(const std::vector<CalibrationProfile>& profiles,
                                 const std::optional<std::filesystem::path>& selected, CalibrationInForce inForce,
                                 AppLanguage language) {
  const int index = selectionIndex(profiles, selected);
  // `menuTitles` is indexed in step with `profiles`, so the selected index picks that profile's
  // title.
  if (index >= 0) return CalibrationProfile::menuTitles(profiles)[static_cast<size_t>(index)];
  // None of the listed files is in force: a calibration may still be, one
  // that has not been written to a file.
  return localizedText(language,
                       inForce == CalibrationInForce::unsaved ? "status.calibration.unsaved" : "status.calibration.none");
}

// Copies the list so that `picked` can later hand out the chosen profile by index.
void ProfilePicker::update(const std::vector<CalibrationProfile>& profiles,
                           const std::optional<std::filesystem::path>& selected, CalibrationInForce inForce) {
  profiles_ = profiles;
  titles_ = CalibrationProfile::menuTitles(profiles_);
  // Blocks the pop-up's signals while it is cleared and refilled, so rebuilding the list emits
  // nothing.
  const QSignalBlocker blocker(popUp_);
  popUp_->clear();
  titleLabel_->setText(qs(title(profiles_, selected, inForce, Localization::shared().language())));
  if (profiles_.empty()) {
    setToolTip(QString());
    popUp_->setEnabled(false);
    return;
  }
  for (size_t i = 0; i < profiles_.size(); ++i) {
    popUp_->addItem(qs(titles_[i]));
    popUp_->setItemData(static_cast<int>(i), plainToolTip(pathText(profiles_[i].url)), Qt::ToolTipRole);
  }
  popUp_->setEnabled(true);
  const int index = selectionIndex(profiles_, selected);
  // An index of -1 leaves the combo with no current item.
  popUp_->setCurrentIndex(index);
  setToolTip(index < 0 ? QString() : plainToolTip(pathText(profiles_[static_cast<size_t>(index)].url)));
}

// Drops indexes outside the stored list. The title and tool tip change at once, before the
// application answers with a new snapshot; a later `apply` with changed calibration fields
// overwrites them through `update`.
void ProfilePicker::picked(int index) {
  if (index < 0 || index >= static_cast<int>(profiles_.size())) return;
  titleLabel_->setText(qs(titles_[index]));
  setToolTip(plainToolTip(pathText(profiles_[index].url)));
  if (onSelect_) onSelect_(profiles_[index]);
}

void ProfilePicker::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath path;
  // The half-pixel inset puts the 1-pixel stroke on pixel centres so it is neither blurred across
  // two pixels nor clipped at the edges; the corner radius is 7.
  path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 7, 7);
  painter.setPen(QPen(Palette::line.color(), 1));
  painter.setBrush(Qt::NoBrush);
  painter.drawPath(path);
}

void ProfilePicker::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  popUp_->setGeometry(rect());  // catches every click on the picker
}

// ---------------------------------------------------------------------------
// StatusContentView

StatusContentView::StatusContentView(QWidget* parent) : QWidget(parent) {
  // Strong focus lets `show` give the view the keyboard focus, so Esc reaches `keyPressEvent`.
  setFocusPolicy(Qt::StrongFocus);
  // No automatic fill: `paintEvent` fills white itself, independent of the palette.
  setAutoFillBackground(false);
}

// Esc is consumed even when `onCancel` is unset; other keys go to the base class.
void StatusContentView::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    event->accept();
    if (onCancel) onCancel();
    return;
  }
  QWidget::keyPressEvent(event);
}

void StatusContentView::mousePressEvent(QMouseEvent* event) {
  // The window moves when dragged by its background.
  if (QWindow* handle = window()->windowHandle()) handle->startSystemMove();
  event->accept();
}

void StatusContentView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), Qt::white);
}

// ---------------------------------------------------------------------------
// StatusPageController: decisions

StatusPageController::Changes StatusPageController::changes(const Snapshot& previous, const Snapshot& next) {
  Changes c;
  c.account = previous.authorized != next.authorized || previous.licenseTag != next.licenseTag;
  c.engine = previous.engine != next.engine || std::fabs(next.fps - previous.fps) >= 0.5;
  c.model = previous.modelEngine != next.modelEngine || previous.releaseId != next.releaseId ||
            previous.modelId != next.modelId;
  c.calibration = previous.profiles != next.profiles || previous.selected != next.selected ||
                  previous.calibrationInForce != next.calibrationInForce;
  c.footer = previous.version != next.version || previous.modelReady != next.modelReady;
  return c;
}

StatusPageController::RowPresentation StatusPageController::accountRow(const Snapshot& snapshot,
                                                                       AppLanguage language) {
  RowPresentation row;
  // Not authorized shows the "authorizing" text with a grey dot; authorized shows green.
  row.text = localizedText(language, snapshot.authorized ? "status.authorized" : "status.authorizing");
  row.dot = snapshot.authorized ? Palette::ok : Palette::idle;
  row.tag = snapshot.licenseTag.value_or("");
  // A missing or empty license tag hides the pill instead of showing it empty.
  row.tagHidden = row.tag.empty();
  return row;
}

StatusPageController::RowPresentation StatusPageController::engineRow(const Snapshot& snapshot, AppLanguage language) {
  RowPresentation row;
  switch (snapshot.engine) {
    case EngineState::offline:
      row.text = localizedText(language, "status.engine.offline");
      row.dot = Palette::idle;
      break;
    case EngineState::connecting:
      row.text = localizedText(language, "status.engine.connecting");
      row.dot = Palette::warn;
      break;
    case EngineState::standby:
      row.text = localizedText(language, "status.engine.standby");
      row.dot = Palette::ok;
      break;
    case EngineState::ready:
      row.text = localizedText(language, "status.engine.ready");
      row.dot = Palette::ok;
      break;
  }
  // Any rate of at least 1 replaces the state's tag, so standby at 12 fps shows the fps tag, not
  // "idle". A rate of 0.7 in standby shows "idle"; in any other state it shows "noFps".
  if (snapshot.fps >= 1) {
    row.tag = formatNumber(localizedText(language, "status.engine.fps"), snapshot.fps);
  } else if (snapshot.engine == EngineState::standby) {
    row.tag = localizedText(language, "status.engine.idle");
  } else {
    row.tag = localizedText(language, "status.engine.noFps");
  }
  return row;
}

StatusPageController::RowPresentation StatusPageController::modelRow(const Snapshot& snapshot, AppLanguage language) {
  RowPresentation row;
  row.text = localizedText(language, "status.currentModel");
  row.tag = modelSummary(snapshot.modelEngine, snapshot.releaseId, snapshot.modelId, language);
  row.toolTip = modelDetails(snapshot.modelEngine, snapshot.releaseId, snapshot.modelId, language);
  // The dot checks presence only, untrimmed, while the summary uses trimmed ids.
  row.dot = presentAndNotEmpty(snapshot.releaseId) || presentAndNotEmpty(snapshot.modelId) ? Palette::ok : Palette::idle;
  return row;
}

Rgb StatusPageController::calibrationDot(const Snapshot& snapshot) {
  // Green only when a listed profile is the calibration in force; a
  // calibration that is lost at exit asks for attention.
  if (ProfilePicker::selectionIndex(snapshot.profiles, snapshot.selected) >= 0) return Palette::ok;
  return snapshot.calibrationInForce == CalibrationInForce::unsaved ? Palette::warn : Palette::idle;
}

std::string StatusPageController::footerVersionText(const Snapshot& snapshot, AppLanguage language) {
  // With the default version "0.3.0" this reads "v0.3.0 · " followed by the text of
  // "footer.model".
  return "v" + snapshot.version + " \u00b7 " + localizedText(language, "footer.model");
}

std::string StatusPageController::modelEngineName(const std::optional<std::string>& engine) {
  if (!engine) return "";
  // Matching is case-insensitive after trimming: " CoreML " gives "Core ML", "onnx" gives "ONNX",
  // "tensorrt" gives "TENSORRT", and whitespace alone gives "".
  std::string value = trimmed(*engine);
  std::string lower = value;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "coreml") return "Core ML";
  if (lower == "onnx") return "ONNX";
  for (char& c : value) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return value;
}

std::string StatusPageController::modelSummary(const std::optional<std::string>& engine,
                                               const std::optional<std::string>& releaseId,
                                               const std::optional<std::string>& modelId, AppLanguage language) {
  std::string id;
  // The release id is preferred; the model id is used only when the release id is absent or blank
  // after trimming.
  for (const auto* candidate : {&releaseId, &modelId}) {
    if (!*candidate) continue;
    id = trimmed(**candidate);
    if (!id.empty()) break;
  }
  if (id.empty()) return localizedText(language, "status.model.unavailable");
  const std::string name = modelEngineName(engine);
  // For example, engine "onnx" with release " r7 " gives "ONNX · r7"; with no engine name the id
  // stands alone.
  return name.empty() ? id : name + " \u00b7 " + id;
}

std::optional<std::string> StatusPageController::modelDetails(const std::optional<std::string>& engine,
                                                              const std::optional<std::string>& releaseId,
                                                              const std::optional<std::string>& modelId,
                                                              AppLanguage language) {
  // One line per non-empty field, with the ids untrimmed and in the order engine, release, model,
  // joined by newlines.
  std::vector<std::string> lines;
  const std::string name = modelEngineName(engine);
  if (!name.empty()) lines.push_back(localizedText(language, "status.model.engine") + ": " + name);
  if (presentAndNotEmpty(releaseId)) lines.push_back(localizedText(language, "status.model.release") + ": " + *releaseId);
  if (presentAndNotEmpty(modelId)) lines.push_back(localizedText(language, "status.model.id") + ": " + *modelId);
  // Nothing to show returns no value, and `apply` then clears the tag's tool tip.
  if (lines.empty()) return std::nullopt;
  std::string joined = lines[0];
  for (size_t i = 1; i < lines.size(); ++i) joined += "\n" + lines[i];
  return joined;
}

std::string StatusPageController::languageSummary(AppLanguage language, bool isFollowingHost) {
  std::string name;
  if (isFollowingHost) {
    name = localizedText(language, "language.follow");
  } else {
    // Any language other than `zh` is named "English".
    name = language == AppLanguage::zh ? "\u4e2d\u6587" : "English";
  }
  // The "footer.language" text is joined to the name with no separator added here.
  return localizedText(language, "footer.language") + name;
}

// ---------------------------------------------------------------------------
// StatusPageController: window

StatusPageController::StatusPageController(QObject* parent) : QObject(parent) {
  // The body is built before the language connection exists. The connection's context is `this`,
  // so it ends with the controller.
  buildWindow();
  connect(&Localization::shared(), &Localization::didChange, this, [this] { languageChanged(); });
}

// The window is created with flags only, so the controller deletes it.
StatusPageController::~StatusPageController() { delete window_; }

void StatusPageController::buildWindow() {
  content_ = new StatusContentView();
  // A starting size only; `fitWindow` below sets the final fixed size.
  content_->resize(kMinimumWindowWidth, 460);
  // The guard lets widget callbacks that outlive the controller call nothing.
  QPointer<StatusPageController> self(this);
  content_->onCancel = [self] {
    if (self && self->onHide) self->onHide();
  };

  // Only title and close hints are customised, so the frame offers no minimise or maximise
  // buttons.
  window_ = new KeyableWindow(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
  window_->setWindowTitle(localized("app.name"));
  QPalette palette = window_->palette();
  palette.setColor(QPalette::Window, Qt::white);
  window_->setPalette(palette);
  window_->setContentView(content_);
  // Hiding the window is the application's business; its close button only
  // asks for it. Quitting still closes it.
  window_->onCloseRequest = [self] {
    if (self && self->onHide) self->onHide();
  };

  buildBody(content_);
  fitWindow();
  // The window is centred on the primary screen's free area once, when built; a later rebuild
  // keeps its position.
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    window_->move(screen->availableGeometry().center() - window_->rect().center());
  }
}

// The member pointer is read at click time, not build time. Because the body is built inside the
// constructor, before the application can assign `onCalibrate` and the others, this is what lets
// callbacks set later be reached.
std::function<void()> StatusPageController::calling(std::function<void()> StatusPageController::*callback) {
  QPointer<StatusPageController> self(this);
  return [self, callback] {
    if (self && (self.data()->*callback)) (self.data()->*callback)();
  };
}

void StatusPageController::buildBody(QWidget* content) {
  // The layout becomes the content's only layout; `languageChanged` deletes it before calling this
  // again.
  auto* main = new QVBoxLayout(content);
  main->setContentsMargins(26, 18, 26, 22);
  main->setSpacing(0);
  main->addWidget(buildHeader());
  main->addSpacing(22);
  for (StatusRow* row : buildStatusRows()) main->addWidget(row);
  main->addWidget(buildCalibrationRow());
  main->addSpacing(2);
  main->addWidget(buildCalibrationExtras());
  main->addSpacing(12);
  main->addWidget(buildActions());
  main->addSpacing(14);
  main->addWidget(buildFooter());
}

QWidget* StatusPageController::buildHeader() {
  auto* header = new QWidget();
  header->setObjectName("headerStack");
  auto* headerLayout = new QHBoxLayout(header);
  headerLayout->setContentsMargins(0, 0, 0, 0);
  headerLayout->setSpacing(10);
  headerLayout->addWidget(new LogoMark(34), 0, Qt::AlignVCenter);
  auto* names = new QVBoxLayout();
  names->setSpacing(1);
  names->addWidget(makeLabel(localized("app.name"), 16, FontWeight::bold, Palette::ink), 0, Qt::AlignLeft);
  names->addWidget(makeLabel(localized("app.subtitle"), 11, FontWeight::regular, Palette::sub), 0, Qt::AlignLeft);
  headerLayout->addLayout(names);
  // The stretch pushes the check-updates link to the right edge.
  headerLayout->addWidget(makeFlexibleSpacer(), 1);
  checkUpdatesButton_ = new RoundedButton(localized("button.checkUpdates"), RoundedButton::Style::link, 11,
                                          calling(&StatusPageController::onCheckForUpdates));
  checkUpdatesButton_->setObjectName("checkUpdatesButton");
  checkUpdatesButton_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  headerLayout->addWidget(checkUpdatesButton_, 0, Qt::AlignVCenter);
  headerStack_ = header;
  return header;
}

std::array<StatusRow*, 3> StatusPageController::buildStatusRows() {
  auto makeTag = [](const QString& initial) {
    return new TagLabel(initial, Palette::sub, kTagFill, 11, FontWeight::regular);
  };
  // The account tag has no text until a snapshot brings an account label;
  // an empty pill would only look like a glitch, so it starts hidden.
  authorizationTag_ = makeTag(QString());
  authorizationTag_->setHidden(true);
  authorizationRow_ = new StatusRow(localized("status.authorizing"), authorizationTag_, /*showsSeparator=*/true);
  authorizationRow_->dot()->setColor(Palette::idle);
  engineTag_ = makeTag(localized("status.engine.noFps"));
  engineRow_ = new StatusRow(localized("status.engine.connecting"), engineTag_, /*showsSeparator=*/true);
  engineRow_->dot()->setColor(Palette::warn);
  currentModelTag_ = makeTag(localized("status.model.unavailable"));
  currentModelRow_ = new StatusRow(localized("status.currentModel"), currentModelTag_, /*showsSeparator=*/true);
  currentModelRow_->dot()->setColor(Palette::idle);
  // In top-to-bottom order, the order `buildBody` adds them.
  return {authorizationRow_, engineRow_, currentModelRow_};
}

StatusRow* StatusPageController::buildCalibrationRow() {
  QPointer<StatusPageController> self(this);
  // `onSelectProfile` is looked up when a profile is chosen, so a callback assigned after
  // construction is still reached.
  picker_ = new ProfilePicker([self](const CalibrationProfile& profile) {
    if (self && self->onSelectProfile) self->onSelectProfile(profile);
  });
  picker_->setObjectName("profilePicker");
  // The last row has no separator; the links and note follow directly.
  calibrationRow_ = new StatusRow(localized("status.calibrationFile"), picker_, /*showsSeparator=*/false);
  calibrationRow_->dot()->setColor(Palette::idle);
  return calibrationRow_;
}

QWidget* StatusPageController::buildCalibrationExtras() {
  // The two links and the hot-swap note, at the right.
  auto* extras = new QWidget();
  auto* extrasLayout = new QVBoxLayout(extras);
  extrasLayout->setContentsMargins(0, 0, 0, 0);
  extrasLayout->setSpacing(2);
  auto* links = new QHBoxLayout();
  links->setSpacing(12);
  links->addWidget(makeFlexibleSpacer(), 1);
  auto* pickFile = new RoundedButton(localized("status.pickFile"), RoundedButton::Style::link, 11,
                                     calling(&StatusPageController::onBrowseForProfile));
  pickFile->setObjectName("pickFileButton");
  auto* openFolder = new RoundedButton(localized("status.openCalibrationFolder"), RoundedButton::Style::link, 11,
                                       calling(&StatusPageController::onOpenCalibrationFolder));
  openFolder->setObjectName("openFolderButton");
  links->addWidget(pickFile, 0, Qt::AlignVCenter);
  links->addWidget(openFolder, 0, Qt::AlignVCenter);
  extrasLayout->addLayout(links);
  auto* noteRow = new QHBoxLayout();
  noteRow->setSpacing(4);
  noteRow->addWidget(makeFlexibleSpacer(), 1);
  auto* note =
      makeLabel(QStringLiteral("\u00b7 ") + localized("status.hotSwapNote"), 11, FontWeight::regular, Palette::sub);
  note->setObjectName("hotSwapNote");
  noteRow->addWidget(note, 0, Qt::AlignVCenter);
  extrasLayout->addLayout(noteRow);
  return extras;
}

QWidget* StatusPageController::buildActions() {
  auto* actions = new QWidget();
  auto* actionsLayout = new QVBoxLayout(actions);
  actionsLayout->setContentsMargins(0, 0, 0, 0);
  actionsLayout->setSpacing(10);
  auto* calibrate = new RoundedButton(localized("button.calibrate"), RoundedButton::Style::primary, 14,
                                      calling(&StatusPageController::onCalibrate));
  calibrate->setObjectName("calibrateButton");
  calibrate->setFixedHeight(40);
  auto* accuracy = new RoundedButton(localized("button.accuracy"), RoundedButton::Style::secondary, 14,
                                     calling(&StatusPageController::onAccuracy));
  accuracy->setObjectName("accuracyButton");
  accuracy->setFixedHeight(40);
  auto* hide = new RoundedButton(localized("button.background"), RoundedButton::Style::ghost, 13,
                                 calling(&StatusPageController::onHide));
  hide->setObjectName("hideButton");
  hide->setFixedHeight(30);
  for (RoundedButton* button : {calibrate, accuracy, hide}) {
    button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    actionsLayout->addWidget(button);
  }
  // How to come back and how to quit, where nothing else tells it; wrapped
  // to the page's width.
  hintLabel_ = new QLabel(hintKey_ ? localized(*hintKey_) : QString());
  hintLabel_->setObjectName("statusHint");
  // Plain text keeps localised strings from being read as markup.
  hintLabel_->setTextFormat(Qt::PlainText);
  hintLabel_->setWordWrap(true);
  hintLabel_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  hintLabel_->setFont(systemFont(11));
  QPalette hintPalette = hintLabel_->palette();
  hintPalette.setColor(QPalette::WindowText, Palette::sub.color());
  hintLabel_->setPalette(hintPalette);
  hintLabel_->setHidden(!hintKey_);
  actionsLayout->addWidget(hintLabel_);
  return actions;
}

QWidget* StatusPageController::buildFooter() {
  const Localization& l10n = Localization::shared();
  QPointer<StatusPageController> self(this);
  auto* footer = new QWidget();
  auto* footerLayout = new QHBoxLayout(footer);
  footerLayout->setContentsMargins(0, 0, 0, 0);
  footerLayout->setSpacing(4);
  // Built from the stored snapshot, so a rebuild keeps the version already shown.
  footerVersion_ = makeLabel(qs(footerVersionText(snapshot_, l10n.language())), 11, FontWeight::regular, Palette::sub);
  footerVersion_->setObjectName("footerVersion");
  footerLanguage_ =
      makeLabel(qs(languageSummary(l10n.language(), l10n.isFollowingHost())), 11, FontWeight::regular, Palette::sub);
  footerLanguage_->setObjectName("footerLanguage");
  languageButton_ = new RoundedButton(localized("language.change"), RoundedButton::Style::link, 11, [self] {
    if (self) self->showLanguageMenu();
  });
  languageButton_->setObjectName("languageButton");
  footerLayout->addWidget(footerVersion_, 0, Qt::AlignVCenter);
  footerLayout->addWidget(makeFlexibleSpacer(), 1);
  footerLayout->addWidget(footerLanguage_, 0, Qt::AlignVCenter);
  footerLayout->addWidget(languageButton_, 0, Qt::AlignVCenter);
  return footer;
}

void StatusPageController::fitWindow() {
  // `activate` flushes pending layout work so the size hint reflects the current widgets.
  content_->layout()->activate();
  const QSize fitting = content_->layout()->sizeHint();
  const int width = std::max(kMinimumWindowWidth, fitting.width());
  // With a word-wrapped hint the height depends on the width: a hint that wraps to two lines at
  // 392 makes the window taller than at a wider width.
  const int height = content_->layout()->hasHeightForWidth() ? content_->layout()->heightForWidth(width)
                                                              : fitting.height();
  // Neither miniaturised nor resized: the window keeps the size its content asks for.
  window_->setFixedSize(width, height);
}

void StatusPageController::growToFit() {
  // Guards the early calls and the stretch of a rebuild when any of these is missing.
  if (!window_ || !content_ || !content_->layout()) return;
  // Size hints are cached at every level: the levels between the footer's
  // texts and the page ask again now rather than on the next layout pass.
  for (QWidget* level = footerVersion_ ? footerVersion_->parentWidget() : nullptr; level && level != content_;
       level = level->parentWidget()) {
    level->updateGeometry();
  }
  content_->layout()->activate();
  // Only widens. A content hint of 420 against a 392-wide window refits to 420, while a hint
  // narrower than the window leaves it unchanged.
  if (content_->layout()->sizeHint().width() > window_->width()) fitWindow();
}

void StatusPageController::show() {
  // A page minimised on a desktop without a tray comes back restored.
  window_->setWindowState(window_->windowState() & ~Qt::WindowMinimized);
  window_->show();
  window_->raise();
  window_->activateWindow();
  // Focus goes to the content view so Esc reaches it at once.
  content_->setFocus(Qt::ActiveWindowFocusReason);
}

// The key is kept even while the label does not exist, and is used when the body is built.
void StatusPageController::setHint(std::optional<std::string> key) {
  hintKey_ = std::move(key);
  if (!hintLabel_) return;
  hintLabel_->setText(hintKey_ ? localized(*hintKey_) : QString());
  hintLabel_->setHidden(!hintKey_);
  // The levels between the hint and the page ask for their size again now.
  for (QWidget* level = hintLabel_; level && level != content_; level = level->parentWidget()) level->updateGeometry();
  // Unlike `growToFit`, this refits both ways, so hiding the hint lets the window shrink.
  fitWindow();
}

void StatusPageController::apply(const Snapshot& next) {
  // The copy keeps the old values for comparison after `snapshot_` is overwritten.
  const Snapshot previous = snapshot_;
  snapshot_ = next;
  const Changes changed = changes(previous, next);
  const AppLanguage language = Localization::shared().language();

  // Each branch also checks its widget pointer, which is null while `languageChanged` is
  // rebuilding the body.
  if (changed.account && authorizationRow_) {
    const RowPresentation row = accountRow(next, language);
    authorizationRow_->label()->setText(qs(row.text));
    authorizationRow_->dot()->setColor(row.dot);
    authorizationTag_->label()->setText(qs(row.tag));
    authorizationTag_->setHidden(row.tagHidden);
    redraw(Section::account);
  }
  if (changed.engine && engineRow_) {
    const RowPresentation row = engineRow(next, language);
    engineRow_->label()->setText(qs(row.text));
    engineRow_->dot()->setColor(row.dot);
    engineTag_->label()->setText(qs(row.tag));
    redraw(Section::engine);
  }
  if (changed.model && currentModelRow_) {
    const RowPresentation row = modelRow(next, language);
    currentModelTag_->label()->setText(qs(row.tag));
    // The release and model ids come from outside: shown as they are.
    currentModelTag_->setToolTip(row.toolTip ? plainToolTip(qs(*row.toolTip)) : QString());
    currentModelRow_->dot()->setColor(row.dot);
    redraw(Section::model);
  }
  if (changed.calibration && picker_) {
    // The picker keeps its own copy of the list and its selection state; the row dot is computed
    // separately from the same snapshot.
    picker_->update(next.profiles, next.selected, next.calibrationInForce);
    calibrationRow_->dot()->setColor(calibrationDot(next));
    redraw(Section::calibration);
  }
  // Only the version label is refreshed here; the language label changes only through a rebuild.
  if (changed.footer && footerVersion_) {
    footerVersion_->setText(qs(footerVersionText(next, language)));
    redraw(Section::footer);
    // The footer's texts are shown whole: a longer version widens the page.
    growToFit();
  }
}

QMenu* StatusPageController::makeLanguageMenu(QWidget* parent) {
  const Localization& l10n = Localization::shared();
  auto* menu = new QMenu(parent);
  QPointer<StatusPageController> self(this);
  QAction* follow = menu->addAction(l10n.qstring("language.follow"));
  follow->setCheckable(true);
  // "Follow" is checked exactly when no override is set; a language item is checked only when an
  // override names it.
  follow->setChecked(l10n.isFollowingHost());
  connect(follow, &QAction::triggered, this, [self] {
    if (self) self->pickFollowLanguage();
  });
  menu->addSeparator();
  for (AppLanguage language : kAllAppLanguages) {
    QAction* item = menu->addAction(language == AppLanguage::zh ? QStringLiteral("\u4e2d\u6587") : QStringLiteral("English"));
    // The item keeps the first two characters of the language's raw value; `pickLanguage` acts
    // only on "zh" and "en".
    item->setData(QString::fromUtf8(rawValue(language).data(), 2));
    item->setCheckable(true);
    item->setChecked(!l10n.isFollowingHost() && l10n.language() == language);
    connect(item, &QAction::triggered, this, [self, item] {
      if (self) self->pickLanguage(item->data().toString());
    });
  }
  return menu;
}

void StatusPageController::showLanguageMenu() {
  QMenu* menu = makeLanguageMenu(languageButton_);
  // The menu is deleted once closed. Its parent is the language button, so it also goes with the
  // button in a rebuild.
  menu->setAttribute(Qt::WA_DeleteOnClose);
  // `popup` does not block; the menu opens 4 pixels below the button's bottom-left corner.
  menu->popup(languageButton_->mapToGlobal(QPoint(0, languageButton_->height() + 4)));
}

void StatusPageController::pickFollowLanguage() { Localization::shared().setOverride(std::nullopt); }

// Any other value is ignored and leaves the override unchanged.
void StatusPageController::pickLanguage(const QString& representedValue) {
  if (representedValue == "zh") {
    Localization::shared().setOverride(AppLanguage::zh);
  } else if (representedValue == "en") {
    Localization::shared().setOverride(AppLanguage::en);
  }
}

void StatusPageController::languageChanged() {
  // Every text is looked up again: the body is thrown away and built anew.
  const QList<QWidget*> children = content_->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
  for (QWidget* child : children) {
    // The change may come from the language menu, a child of the old body,
    // so the old widgets go once control is back in the event loop.
    child->hide();
    // Unparenting removes the old widgets from the content at once, so the `findChildren` call
    // below sees only the new body.
    child->setParent(nullptr);
    child->deleteLater();
  }
  // A widget takes a new layout only once its old one is gone, so `buildBody` cannot install its
  // layout until this one is deleted.
  delete content_->layout();
  // No pointer may reach an old widget between here and `buildBody`, which assigns them all again.
  authorizationRow_ = nullptr;
  authorizationTag_ = nullptr;
  engineRow_ = nullptr;
  engineTag_ = nullptr;
  currentModelRow_ = nullptr;
  currentModelTag_ = nullptr;
  calibrationRow_ = nullptr;
  picker_ = nullptr;
  footerVersion_ = nullptr;
  footerLanguage_ = nullptr;
  languageButton_ = nullptr;
  headerStack_ = nullptr;
  checkUpdatesButton_ = nullptr;
  hintLabel_ = nullptr;
  buildBody(content_);
  // Widgets added to a window already on screen stay hidden until shown, and
  // hidden widgets take no room in the fitting size below.
  for (QWidget* child : content_->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) child->show();
  window_->setWindowTitle(localized("app.name"));

  const Snapshot shown = snapshot_;
  Snapshot blank;
  blank.version = shown.version;
  // Comparing the shown snapshot against a blank one with the same version marks every section
  // that differs from defaults as changed. `apply` then rewrites those sections in the new
  // language, while sections at their defaults were already built in that language.
  snapshot_ = blank;
  apply(shown);
  // Refits in both directions for the new language's text widths, which `apply` alone would only
  // widen.
  fitWindow();
}

}  // namespace orvant
