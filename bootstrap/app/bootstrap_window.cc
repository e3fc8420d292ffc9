/*
 * Shows the bootstrap screens in a small Qt window and runs the bootstrap behind it. The presenter
 * owns the controls, builds the window once in makeWindow, and changes it only through apply on
 * the GUI thread. present and closeWindow may be called from any thread; their work is queued onto
 * the GUI thread. requestEmail blocks the calling thread on a binary semaphore, which submit or
 * quit releases from the GUI thread. The delegate runs a BootstrapCoordinator on a serial worker
 * queue at launch and again on each retry, keeps the final state, and makes sure exactly one
 * result is emitted: after a ready run, or at termination.
 */
#include "bootstrap/app/bootstrap_window.h"

#include <QApplication>
#include <QColor>
#include <QFont>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QThread>
#include <QVBoxLayout>
#include <QWidget>

#include <chrono>
#include <thread>

#include "bootstrap/app/result_line.h"
#include "bootstrap/flow/bootstrap_coordinator.h"

namespace orvant::doskin {
namespace {

// The window borrows the calibration application's look: its text colours
// and the rounded primary and secondary buttons.
QColor inkColor(Ink ink) {
  switch (ink) {
    case Ink::title: return QColor(28, 36, 48);
    case Ink::body: return QColor(107, 118, 134);
    case Ink::bad: return QColor(212, 87, 78);
    case Ink::warn: return QColor(176, 125, 24);
  }
  // Reached only for a value outside the four enumerators.
  return QColor(28, 36, 48);
}

constexpr const char* kPrimaryButtonStyle =
    "QPushButton { background-color: rgb(45, 91, 255); color: white; border: none; border-radius: 9px;"
    " padding: 6px 18px; font-weight: 600; }"
    "QPushButton:pressed { background-color: rgba(45, 91, 255, 178); }"
    "QPushButton:disabled { background-color: rgba(45, 91, 255, 110); }";
// The pressed and disabled variants give feedback; submit disables the primary button, so it shows
// faded until the next apply.
constexpr const char* kSecondaryButtonStyle =
    "QPushButton { background-color: rgb(238, 241, 246); color: rgb(28, 36, 48); border: none;"
    " border-radius: 9px; padding: 6px 18px; font-weight: 600; }"
    "QPushButton:pressed { background-color: rgb(231, 234, 240); }";

// QLabel draws its text in the WindowText role, so changing that role recolours the label without
// a style sheet.
void setInk(QLabel* label, Ink ink) {
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, inkColor(ink));
  label->setPalette(palette);
}

// A wrapping, non-editable label in the system font at `pixelSize`.
QLabel* label(const QString& text, int pixelSize, QFont::Weight weight, Ink ink) {
  auto* made = new QLabel(text);
  QFont font = QApplication::font();
  font.setPixelSize(pixelSize);
  font.setWeight(weight);
  made->setFont(font);
  // Titles, bodies and notes carry texts from the model service (messages,
  // error codes, details); none of them may be read as markup.
  made->setTextFormat(Qt::PlainText);
  made->setWordWrap(true);
  made->setTextInteractionFlags(Qt::NoTextInteraction);
  setInk(made, ink);
  return made;
}

// The explicit length means bytes after an embedded NUL are still converted.
QString qt(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// The GUI thread is the thread that owns the application object.
bool onGuiThreadNow() { return QThread::currentThread() == QCoreApplication::instance()->thread(); }

}  // namespace

// The controls start with no parent and are placed into the window only by makeWindow. beep starts
// as the system beep.
BootstrapWindowPresenter::BootstrapWindowPresenter(std::optional<std::string> presetEmail)
    : beep([] { QApplication::beep(); }), presetEmail_(std::move(presetEmail)) {
  titleLabel_ = label("Orvant", 20, QFont::DemiBold, Ink::title);
  bodyLabel_ = label(QString(), 13, QFont::Normal, Ink::body);
  noteLabel_ = label(QString(), 12, QFont::Normal, Ink::warn);
  emailField_ = new QLineEdit();
  primaryButton_ = new QPushButton("开始");
  secondaryButton_ = new QPushButton("退出");
  progress_ = new QProgressBar();
}

// Once makeWindow has run, the layouts have reparented every control to the window, so deleting
// window_ deletes them. Before that, each control must be deleted on its own.
BootstrapWindowPresenter::~BootstrapWindowPresenter() {
  if (window_ == nullptr) {
    // The controls were never given to a window.
    delete titleLabel_;
    delete bodyLabel_;
    delete noteLabel_;
    delete emailField_;
    delete primaryButton_;
    delete secondaryButton_;
    delete progress_;
  } else {
    delete window_;
  }
}

void BootstrapWindowPresenter::makeWindow() {
  window_ = new QWidget();
  window_->setWindowTitle("Orvant");
  window_->setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                          Qt::WindowMinimizeButtonHint);
  window_->setFixedSize(520, 260);
  QPalette background = window_->palette();
  background.setColor(QPalette::Window, Qt::white);
  window_->setPalette(background);
  window_->setAutoFillBackground(true);

  container_ = new QWidget(window_);
  auto* column = new QVBoxLayout(container_);
  column->setSpacing(12);
  column->setContentsMargins(28, 24, 28, 24);
  column->setAlignment(Qt::AlignLeft | Qt::AlignTop);

  emailField_->setPlaceholderText("受邀邮箱");
  QFont fieldFont = QApplication::font();
  fieldFont.setPixelSize(13);
  emailField_->setFont(fieldFont);
  connect(emailField_, &QLineEdit::returnPressed, this, &BootstrapWindowPresenter::submit);
  // The field answers Return itself (submit, or a beep when it is empty),
  // so the window's Return shortcut must not take the key from it.
  emailField_->installEventFilter(this);

  progress_->setTextVisible(false);
  // A 0..0 range makes the bar busy and animating.
  progress_->setRange(0, 0);

  primaryButton_->setStyleSheet(kPrimaryButtonStyle);
  secondaryButton_->setStyleSheet(kSecondaryButtonStyle);
  primaryButton_->setCursor(Qt::PointingHandCursor);
  secondaryButton_->setCursor(Qt::PointingHandCursor);
  // The default button also gets the window's default-button handling when Return is pressed
  // outside the field.
  primaryButton_->setDefault(true);
  connect(primaryButton_, &QPushButton::clicked, this, &BootstrapWindowPresenter::submit);
  connect(secondaryButton_, &QPushButton::clicked, this, &BootstrapWindowPresenter::quit);
  // Return elsewhere in the window presses the primary button.
  auto* returnKey = new QShortcut(QKeySequence(Qt::Key_Return), window_);
  // A hidden button (as on the ready screen) or a disabled one (after a press) ignores Return, so
  // a held or repeated key cannot start a second run.
  connect(returnKey, &QShortcut::activated, this, [this] {
    if (primaryButton_->isVisible() && primaryButton_->isEnabled()) submit();
  });

  // Ctrl+Q quits as closing the window does: the application ends once its
  // only window is closed, and the quit report tells the outcome.
  auto* quitKey = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), window_);
  connect(quitKey, &QShortcut::activated, window_, &QWidget::close);

  auto* buttonRow = new QHBoxLayout();
  buttonRow->setSpacing(10);
  buttonRow->addWidget(primaryButton_);
  buttonRow->addWidget(secondaryButton_);
  buttonRow->addStretch(1);

  emailField_->setFixedWidth(420);
  progress_->setFixedWidth(420);
  bodyLabel_->setMaximumWidth(440);
  noteLabel_->setMaximumWidth(440);

  column->addWidget(titleLabel_);
  column->addWidget(bodyLabel_);
  column->addWidget(emailField_);
  column->addWidget(progress_);
  column->addWidget(noteLabel_);
  column->addLayout(buttonRow);
  column->addStretch(1);

  auto* content = new QVBoxLayout(window_);
  content->setContentsMargins(0, 0, 0, 0);
  content->addWidget(container_);

  apply(preparingScreen());
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    // The offset is half the fixed 520x260 size, so the window's centre lands on the centre of the
    // available area.
    window_->move(area.center() - QPoint(260, 130));
  }
  window_->show();
  window_->raise();
  window_->activateWindow();
}

// ShortcutOverride arrives before shortcuts are matched. Claiming it keeps Return and keypad Enter
// inside the field. Any modifier other than the keypad flag leaves the key to the normal handling.
bool BootstrapWindowPresenter::eventFilter(QObject* watched, QEvent* event) {
  if (watched == emailField_ && event->type() == QEvent::ShortcutOverride) {
    const auto* key = static_cast<QKeyEvent*>(event);
    const bool plainReturn = (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) &&
                             (key->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
    if (plainReturn) {
      // Accepting the override hands the key press to the field.
      event->accept();
      return true;
    }
  }
  return QObject::eventFilter(watched, event);
}

// The window is only hidden, so window_ stays valid for apply and for the destructor.
void BootstrapWindowPresenter::closeWindow() {
  onGuiThread([this] {
    if (window_ != nullptr) window_->hide();
  });
}

void BootstrapWindowPresenter::onGuiThread(std::function<void()> work) {
  if (onGuiThreadNow()) {
    work();
  } else {
    // Queued calls to one receiver run in the order they were posted, and
    // are dropped when the presenter is gone.
    QMetaObject::invokeMethod(this, std::move(work), Qt::QueuedConnection);
  }
}

void BootstrapWindowPresenter::present(const BootstrapState& state) {
  // The screen is computed on the calling thread and copied into the task, so the state need not
  // outlive this call.
  onGuiThread([this, screen = screenFor(state)] { apply(screen); });
}

void BootstrapWindowPresenter::apply(const BootstrapScreen& screen) {
  titleLabel_->setText(qt(screen.title));
  bodyLabel_->setText(qt(screen.body));
  noteLabel_->setText(qt(screen.note));
  setInk(noteLabel_, screen.noteInk);
  noteLabel_->setVisible(screen.noteVisible);

  emailField_->setVisible(screen.emailVisible);
  // A hidden field keeps whatever enabled state submit left it in; only showing it enables it
  // again.
  if (screen.emailVisible) emailField_->setEnabled(true);

  switch (screen.progress) {
    case BootstrapScreen::Progress::hidden:
      progress_->setRange(0, 1);  // a stopped bar
      progress_->setValue(0);
      progress_->setVisible(false);
      break;
    case BootstrapScreen::Progress::indeterminate:
      progress_->setRange(0, 0);  // busy and animating
      progress_->setVisible(true);
      break;
    case BootstrapScreen::Progress::determinate:
      progress_->setRange(0, 1000);
      // Rounds to the nearest of 1000 steps: 0.375 becomes 375.5, which truncates to 375.
      progress_->setValue(static_cast<int>(screen.progressValue * 1000.0 + 0.5));
      progress_->setVisible(true);
      break;
  }

  primaryButton_->setText(qt(screen.primaryTitle));
  primaryButton_->setVisible(screen.primaryVisible);
  // Every new screen re-enables the primary button that submit disabled.
  primaryButton_->setEnabled(true);
  secondaryButton_->setText("退出");
  secondaryButton_->setVisible(screen.secondaryVisible);

  if (screen.asksForAttention && window_ != nullptr) {
    if (screen.emailVisible) emailField_->setFocus(Qt::OtherFocusReason);
    window_->raise();
    window_->activateWindow();
  }
}

// Blocks until the GUI thread answers, so it must be called from a worker thread: on the GUI
// thread the queued task could never run while acquire waits. The preset e-mail answers only the
// first prompt, and only when it is non-empty. It returns no value when the user quits.
std::optional<std::string> BootstrapWindowPresenter::requestEmail(const EmailPrompt& prompt) {
  if (!prompt.isRetry && presetEmail_ && !presetEmail_->empty()) return presetEmail_;
  auto semaphore = std::make_shared<std::binary_semaphore>(0);
  QMetaObject::invokeMethod(
      this,
      [this, semaphore, message = prompt.message] {
        emailSemaphore_ = semaphore;
        submittedEmail_.reset();
        apply(emailScreen(message));
      },
      Qt::QueuedConnection);
  // release in submit or quit happens after submittedEmail_ is written, and the semaphore orders
  // that write before the read below.
  semaphore->acquire();
  return submittedEmail_;
}

void BootstrapWindowPresenter::submit() {
  // With no prompt waiting, the primary button means retry. It is disabled first so that a second
  // click cannot queue another run.
  if (!emailSemaphore_) {
    primaryButton_->setEnabled(false);
    if (onRetry) onRetry();
    return;
  }
  const QString typed = emailField_->text();
  // Whitespace-only input beeps; otherwise the text is kept as typed, untrimmed.
  if (typed.trimmed().isEmpty()) {
    if (beep) beep();
    return;
  }
  submittedEmail_ = typed.toStdString();
  // The pending prompt is cleared before release, so a later click takes the retry path instead of
  // releasing again.
  std::shared_ptr<std::binary_semaphore> semaphore = std::move(emailSemaphore_);
  emailSemaphore_.reset();
  primaryButton_->setEnabled(false);
  emailField_->setEnabled(false);
  semaphore->release();
}

void BootstrapWindowPresenter::quit() {
  // With no prompt waiting, quitting ends the event loop, and aboutToQuit then reports the
  // outcome.
  if (!emailSemaphore_) {
    QCoreApplication::quit();
    return;
  }
  // While a prompt waits, Quit answers it with no e-mail instead of ending the application.
  submittedEmail_.reset();
  std::shared_ptr<std::binary_semaphore> semaphore = std::move(emailSemaphore_);
  emailSemaphore_.reset();
  semaphore->release();
}

BootstrapAppDelegate::BootstrapAppDelegate(BootstrapConfiguration configuration, std::shared_ptr<ModelStore> store,
                                           std::shared_ptr<ModelAccessTokenStoring> tokenStore,
                                           std::shared_ptr<BootstrapWindowPresenter> presenter, Options options)
    : configuration_(std::move(configuration)),
      store_(std::move(store)),
      tokenStore_(std::move(tokenStore)),
      presenter_(std::move(presenter)),
      options_(std::move(options)),
      queue_(std::make_unique<SerialQueue>(kWorkerQueueLabel)) {}

BootstrapAppDelegate::~BootstrapAppDelegate() = default;

void BootstrapAppDelegate::applicationDidFinishLaunching() {
  presenter_->makeWindow();
  // Through the weak pointer, a retry that comes after the delegate is gone does nothing.
  QPointer<BootstrapAppDelegate> weakSelf(this);
  presenter_->onRetry = [weakSelf] {
    if (weakSelf) weakSelf->start();
  };
  QApplication::setQuitOnLastWindowClosed(true);
  // Every way the application ends passes through applicationWillTerminate, which reports the
  // outcome if no result has been emitted yet.
  connect(qApp, &QCoreApplication::aboutToQuit, this, &BootstrapAppDelegate::applicationWillTerminate);
  start();
}

void BootstrapAppDelegate::start() {
  queue_->async([this] {
    BootstrapCoordinator coordinator(configuration_, store_, tokenStore_, /*client=*/nullptr, presenter_);
    const BootstrapState finalState = coordinator.run();
    {
      std::lock_guard<std::mutex> lock(stateLock_);
      lastState_ = finalState;
    }
    if (finalState.ready() == nullptr) return;  // the failure screen waits for the user
    // Lingers so that the ready screen stays visible for a moment before the window closes.
    std::this_thread::sleep_for(std::chrono::milliseconds(kReadyLingerMilliseconds));
    presenter_->closeWindow();
    // Whichever of this path and applicationWillTerminate sets the flag first emits the result;
    // the other returns without emitting.
    if (resultEmitted_.exchange(true)) return;  // the user quit first
    const int status = emitResult(finalState, options_);
    // QCoreApplication::exit is posted to the application object so it runs on the GUI thread's
    // event loop.
    QMetaObject::invokeMethod(
        qApp, [status] { QCoreApplication::exit(status); }, Qt::QueuedConnection);
  });
}

void BootstrapAppDelegate::applicationWillTerminate() {
  if (resultEmitted_.exchange(true)) return;
  BootstrapState state = BootstrapFailure{BootstrapFailure::Kind::cancelled, "已取消", std::nullopt};
  // This reports the last finished run, which may be an earlier failure while a retry is still in
  // progress. It reports cancelled only if no run has finished.
  if (std::optional<BootstrapState> last = lastState()) state = *last;
  emitResult(state, options_);
}

std::optional<BootstrapState> BootstrapAppDelegate::lastState() const {
  // The worker thread writes lastState_, so it is copied out under the same lock.
  std::lock_guard<std::mutex> lock(stateLock_);
  return lastState_;
}

}  // namespace orvant::doskin
