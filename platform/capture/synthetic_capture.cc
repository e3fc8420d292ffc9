/*
 * Implements SyntheticCaptureSystem with all state in one Shared block, held through shared_ptr by
 * the system and by every session it makes, and guarded by one mutex. At most one session counts
 * as running: starting a session takes over from the previous one. deliver calls the running
 * session's handler while holding the mutex. Stopping or destroying a session takes the same
 * mutex, so it waits for a delivery in progress and then unlinks itself. Settings may change at
 * any time and are read at each step, so a test can make a later step fail.
 */
#include "platform/capture/synthetic_capture.h"

#include <atomic>
#include <mutex>

namespace orvant {

class SyntheticCaptureSession;

struct SyntheticCaptureSystem::Shared {
  // Held while a frame is handed over, so that stopping a session waits for a
  // delivery in progress.
  std::mutex mutex;
  Settings settings;
  // The session deliver reaches; null when none has started or the last one stopped. It may still
  // point to a session that ended by itself.
  SyntheticCaptureSession* running = nullptr;
  int sessionsStarted = 0;
  // Copied from the session when it starts.
  std::pair<int, int> requestedFrameSize{0, 0};
  std::string queueLabel;
};

class SyntheticCaptureSession : public CaptureSession {
 public:
  explicit SyntheticCaptureSession(std::shared_ptr<SyntheticCaptureSystem::Shared> shared)
      : shared_(std::move(shared)) {}
  // Unlinks the session from Shared before it is destroyed, so deliver cannot reach a destroyed
  // session.
  ~SyntheticCaptureSession() override { stopRunning(); }

  bool canSetFrameSize(int, int) const override {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->settings.frameSizeOffered;
  }
  void setFrameSize(int width, int height) override { frameSize_ = {width, height}; }

  bool addInput(const CaptureDeviceInput&) override {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    // Only one input per session.
    if (shared_->settings.inputRefused || hasInput_) return false;
    hasInput_ = true;
    return true;
  }

  bool addOutput(SampleHandler handler, std::string queueLabel) override {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    // An output needs an input first and can be added once.
    if (shared_->settings.outputRefused || !hasInput_ || handler_) return false;
    handler_ = std::move(handler);
    shared_->queueLabel = std::move(queueLabel);
    return true;
  }

  void startRunning() override {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    // Starting again while running, or without both input and output, does nothing and counts no
    // start.
    if (running_ || !hasInput_ || !handler_ || shared_->settings.startFails) return;
    // The previous running session is marked stopped but keeps its input and output.
    if (shared_->running != nullptr) shared_->running->running_ = false;
    shared_->running = this;
    shared_->sessionsStarted++;
    shared_->requestedFrameSize = frameSize_;
    running_ = true;
  }

  bool isRunning() const override { return running_; }

  void stopRunning() override {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    running_ = false;
    // Clears the shared pointer only when this session is still the running one, so stopping an
    // older session does not unlink a newer one.
    if (shared_->running == this) shared_->running = nullptr;
  }

  // Called with the shared mutex held.
  void deliverLocked(std::shared_ptr<PixelBuffer> imageBuffer, SampleTime time) {
    // The handler runs on the thread that called deliver.
    handler_(std::move(imageBuffer), time);
  }
  // Sets only the flag and leaves the shared pointer here. deliver and sessionRunning then see
  // false until stopRunning clears the pointer.
  void endLocked() { running_ = false; }

 private:
  std::shared_ptr<SyntheticCaptureSystem::Shared> shared_;
  std::pair<int, int> frameSize_{0, 0};
  bool hasInput_ = false;
  SampleHandler handler_;
  // Atomic because isRunning may be read from any thread without the mutex.
  std::atomic<bool> running_{false};
};

SyntheticCaptureSystem::SyntheticCaptureSystem() : SyntheticCaptureSystem(Settings{}) {}

SyntheticCaptureSystem::SyntheticCaptureSystem(Settings settings) : shared_(std::make_shared<Shared>()) {
  shared_->settings = std::move(settings);
}

SyntheticCaptureSystem::~SyntheticCaptureSystem() = default;

void SyntheticCaptureSystem::setSettings(const Settings& settings) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->settings = settings;
}

bool SyntheticCaptureSystem::deliver(std::shared_ptr<PixelBuffer> imageBuffer, SampleTime presentationTime) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  // Also false when the running session ended by itself.
  if (shared_->running == nullptr || !shared_->running->isRunning()) return false;
  shared_->running->deliverLocked(std::move(imageBuffer), presentationTime);
  return true;
}

void SyntheticCaptureSystem::endRunningSession() {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  if (shared_->running != nullptr) shared_->running->endLocked();
}

int SyntheticCaptureSystem::sessionsStarted() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->sessionsStarted;
}

bool SyntheticCaptureSystem::sessionRunning() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->running != nullptr && shared_->running->isRunning();
}

std::pair<int, int> SyntheticCaptureSystem::requestedFrameSize() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->requestedFrameSize;
}

std::string SyntheticCaptureSystem::queueLabel() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->queueLabel;
}

CaptureAuthorization SyntheticCaptureSystem::authorizationStatus() {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->settings.authorization;
}

std::vector<CaptureDevice> SyntheticCaptureSystem::devices() {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  std::vector<CaptureDevice> devices;
  // Device i gets number i, path "synthetic" plus i and name "Synthetic camera " plus i, e.g.
  // "synthetic0".
  for (int i = 0; i < shared_->settings.deviceCount; ++i) {
    devices.push_back({i, "synthetic" + std::to_string(i), "Synthetic camera " + std::to_string(i)});
  }
  return devices;
}

std::unique_ptr<CaptureDeviceInput> SyntheticCaptureSystem::makeInput(const CaptureDevice& device) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  // An access refusal takes precedence over openError.
  if (shared_->settings.accessRefused) {
    throw CaptureError("could not open " + device.path.string() + ": Permission denied", /*accessDenied=*/true);
  }
  if (!shared_->settings.openError.empty()) throw CaptureError(shared_->settings.openError, /*accessDenied=*/false);
  return std::make_unique<CaptureDeviceInput>(device);
}

std::unique_ptr<CaptureSession> SyntheticCaptureSystem::makeSession() {
  return std::make_unique<SyntheticCaptureSession>(shared_);
}

}  // namespace orvant
