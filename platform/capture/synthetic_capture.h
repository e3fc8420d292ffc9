// A capture system without hardware, for tests: its devices deliver exactly the
// frames a test pushes, with the times the test gives.
//
// The settings choose how many devices exist and which step of starting a
// session fails (access, opening, input, output, start), so that every failure
// of the camera frame source can be produced. `deliver` hands a frame to the
// running session's handler on the calling thread, which stands in for the
// capture thread; `endRunningSession` makes the running session stop by itself,
// as when a camera is unplugged.
//
// Thread: any; `deliver` and `endRunningSession` may race with starting and
// stopping sessions. After a session's `stopRunning` returns, `deliver` no
// longer reaches its handler.
#ifndef ORVANT_PLATFORM_CAPTURE_SYNTHETIC_CAPTURE_H_
#define ORVANT_PLATFORM_CAPTURE_SYNTHETIC_CAPTURE_H_

#include <memory>
#include <string>
#include <utility>

#include "platform/capture/capture_session.h"

namespace orvant {

class SyntheticCaptureSystem : public CaptureSystem {
 public:
  struct Settings {
    int deviceCount = 1;
    CaptureAuthorization authorization = CaptureAuthorization::authorized;
    bool accessRefused = false;    // opening a device throws an access error
    std::string openError;         // when not empty, opening throws this text
    bool frameSizeOffered = true;  // sessions can ask for a frame size
    bool inputRefused = false;
    bool outputRefused = false;
    bool startFails = false;
  };

  SyntheticCaptureSystem();
  explicit SyntheticCaptureSystem(Settings settings);
  ~SyntheticCaptureSystem() override;

  void setSettings(const Settings& settings);

  // Hands one frame to the running session; false when no session runs.
  bool deliver(std::shared_ptr<PixelBuffer> imageBuffer, SampleTime presentationTime);
  // The running session stops running by itself.
  void endRunningSession();

  // Sessions that started running so far.
  int sessionsStarted() const;
  bool sessionRunning() const;
  // The frame size the last started session asked for; (0, 0) when none.
  std::pair<int, int> requestedFrameSize() const;
  // The queue label of the last output added; "" when none.
  std::string queueLabel() const;

  CaptureAuthorization authorizationStatus() override;
  std::vector<CaptureDevice> devices() override;
  std::unique_ptr<CaptureDeviceInput> makeInput(const CaptureDevice& device) override;
  std::unique_ptr<CaptureSession> makeSession() override;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace orvant

#endif  // ORVANT_PLATFORM_CAPTURE_SYNTHETIC_CAPTURE_H_
