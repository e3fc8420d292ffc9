// doskin's window mode: one small window that follows the bootstrap state
// machine, asks for the invited e-mail address when the machine needs one,
// offers a retry after a recoverable failure and closes itself once the model
// is ready.
//
// `BootstrapWindowPresenter` is the window and the presenter the state
// machine reports to; `BootstrapAppDelegate` runs the state machine on the
// serial worker queue "kelvo.bootstrap.worker", remembers the final state of
// the latest run and reports the result when the process ends. Window mode
// always ends with status 0 unless the run ended ready (then `emitResult`'s
// status, also 0); the result line is the only carrier of the outcome.
//
// Thread: both objects are made and used on the GUI thread, except
// `present` (any thread) and `requestEmail` (the worker; it blocks until the
// user answers).
#pragma once

#include <QObject>
#include <QPointer>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>

#include "bootstrap/app/bootstrap_screen.h"
#include "bootstrap/app/doskin_options.h"
#include "bootstrap/app/serial_queue.h"
#include "bootstrap/core/model_access_token_store.h"
#include "bootstrap/core/model_store.h"
#include "bootstrap/flow/bootstrap_state.h"

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QWidget;

namespace orvant::doskin {

class BootstrapWindowPresenter : public QObject, public BootstrapPresenter {
  Q_OBJECT

 public:
  // Builds every control but no window. GUI thread.
  explicit BootstrapWindowPresenter(std::optional<std::string> presetEmail);
  ~BootstrapWindowPresenter() override;

  // Builds the window in its preparing layout and shows it. GUI thread.
  void makeWindow();
  // Hides the window; from another thread, queued onto the GUI thread.
  void closeWindow();

  // Queued onto the GUI thread unless called there; states arrive in order.
  void present(const BootstrapState& state) override;
  // With a preset address, the first request of a run returns it at once.
  // Otherwise shows the form and waits until `submit` or `quit` answers.
  // Never call it on the GUI thread.
  std::optional<std::string> requestEmail(const EmailPrompt& prompt) override;

  // The primary button (or Return in the field): answers a waiting request
  // with the field's text as typed, or asks for a retry.
  void submit();
  // The secondary button: gives up a waiting request, or quits.
  void quit();

  // Set by the application delegate; called by `submit` after a failure.
  std::function<void()> onRetry;
  // How an empty e-mail field is answered: the system beep.
  std::function<void()> beep;

  // The controls, for the window mode's tests.
  QWidget* window() const { return window_; }
  QLabel* titleLabel() const { return titleLabel_; }
  QLabel* bodyLabel() const { return bodyLabel_; }
  QLabel* noteLabel() const { return noteLabel_; }
  QLineEdit* emailField() const { return emailField_; }
  QPushButton* primaryButton() const { return primaryButton_; }
  QPushButton* secondaryButton() const { return secondaryButton_; }
  QProgressBar* progress() const { return progress_; }
  // True while a request waits for the user. GUI thread.
  bool isWaitingForEmail() const { return emailSemaphore_ != nullptr; }

 protected:
  // Lets the e-mail field keep Return for itself.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void apply(const BootstrapScreen& screen);
  void onGuiThread(std::function<void()> work);

  QWidget* window_ = nullptr;
  QWidget* container_ = nullptr;
  QLabel* titleLabel_ = nullptr;
  QLabel* bodyLabel_ = nullptr;
  QLabel* noteLabel_ = nullptr;
  QLineEdit* emailField_ = nullptr;
  QPushButton* primaryButton_ = nullptr;
  QPushButton* secondaryButton_ = nullptr;
  QProgressBar* progress_ = nullptr;
  // Present exactly while a request waits; written on the GUI thread only.
  std::shared_ptr<std::binary_semaphore> emailSemaphore_;
  // The answer of the waiting request; read by the worker after the signal.
  std::optional<std::string> submittedEmail_;
  const std::optional<std::string> presetEmail_;
};

class BootstrapAppDelegate : public QObject {
  Q_OBJECT

 public:
  static constexpr const char* kWorkerQueueLabel = "kelvo.bootstrap.worker";
  // How long the ready screen stays before the process ends.
  static constexpr int kReadyLingerMilliseconds = 600;

  BootstrapAppDelegate(BootstrapConfiguration configuration, std::shared_ptr<ModelStore> store,
                       std::shared_ptr<ModelAccessTokenStoring> tokenStore,
                       std::shared_ptr<BootstrapWindowPresenter> presenter, Options options);
  ~BootstrapAppDelegate() override;

  // Shows the window, wires the retry and the quit report, starts a run.
  void applicationDidFinishLaunching();
  // Queues one run on the worker queue.
  void start();
  // The result line of the last finished run (or a cancelled failure) when
  // the application quits by the user's hand.
  void applicationWillTerminate();

  // True while the worker runs or waits (the process then ends without
  // waiting for it).
  bool workerBusy() const { return queue_->busy(); }
  std::optional<BootstrapState> lastState() const;

 private:
  BootstrapConfiguration configuration_;
  std::shared_ptr<ModelStore> store_;
  std::shared_ptr<ModelAccessTokenStoring> tokenStore_;
  std::shared_ptr<BootstrapWindowPresenter> presenter_;
  Options options_;
  mutable std::mutex stateLock_;
  std::optional<BootstrapState> lastState_;
  // The result line is printed once per process: by the ready path or by
  // the quit, whichever comes first.
  std::atomic<bool> resultEmitted_{false};
  std::unique_ptr<SerialQueue> queue_;
};

}  // namespace orvant::doskin
