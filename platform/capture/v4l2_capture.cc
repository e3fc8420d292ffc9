/*
 * Finds V4L2 video nodes in a folder and builds capture sessions that read them. videoNodes scans
 * the folder for entries named videoN and sorts them by N. The capture system uses that list to
 * report authorization, to list the nodes whose capabilities include video capture along with
 * their card names, and to check that a chosen node opens before wrapping it in an input. Each
 * session is a ThreadedCaptureSession driving its own V4l2FrameReader, an OpenCV VideoCapture on
 * the V4L2 backend. The session's addInput opens the reader, addOutput calls prepareOutput, and
 * startRunning calls askForFrameSize before the thread starts reading.
 */
#include "platform/capture/v4l2_capture.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <opencv2/videoio.hpp>
#include <system_error>

#include "platform/capture/threaded_capture.h"

namespace orvant {
namespace {

namespace fs = std::filesystem;

// N of a node named "videoN", or -1.
int videoNodeNumber(const fs::path& path) {
  const std::string name = path.filename().string();
  constexpr std::string_view kPrefix = "video";
  // A bare "video" or any other prefix gives -1, so "video" and "vbi0" are not nodes.
  if (name.size() <= kPrefix.size() || name.compare(0, kPrefix.size(), kPrefix) != 0) return -1;
  int number = -1;
  const char* begin = name.data() + kPrefix.size();
  const char* end = name.data() + name.size();
  // The digits must run to the end of the name. "video10" gives 10 and "video1a" is rejected.
  // "video-1" parses as -1 and is rejected by the sign check.
  const auto [stop, error] = std::from_chars(begin, end, number);
  if (error != std::errc() || stop != end || number < 0) return -1;
  return number;
}

std::vector<std::pair<int, fs::path>> videoNodes(const fs::path& folder) {
  std::vector<std::pair<int, fs::path>> nodes;
  std::error_code error;
  // The error_code overloads never throw. A missing or unreadable folder, or an error partway
  // through, ends the scan with whatever was collected.
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const int number = videoNodeNumber(it->path());
    if (number >= 0) nodes.emplace_back(number, it->path());
  }
  // Pairs sort by number first, so video2 comes before video10, which plain name order would not
  // give.
  std::sort(nodes.begin(), nodes.end());
  return nodes;
}

// A V4L2 device node through OpenCV's video I/O.
class V4l2FrameReader : public FrameReader {
 public:
  bool open(const CaptureDeviceInput& input) override {
    // The node's path is handed to OpenCV with the V4L2 backend requested.
    return capture_.open(input.device().path.string(), cv::CAP_V4L2);
  }
  bool isOpened() const override { return capture_.isOpened(); }

  bool prepareOutput() override {
    // OpenCV converts the device's format to BGR; without that conversion the
    // frames could not be turned into BGRA.
    capture_.set(cv::CAP_PROP_CONVERT_RGB, 1);
    // Reading the property back tells whether the backend took the setting. A 0 means the frames
    // would stay in the device's own format.
    if (capture_.get(cv::CAP_PROP_CONVERT_RGB) == 0) return false;
    // Keeps the driver's queue as short as it allows, so reads get recent frames rather than a
    // backlog.
    capture_.set(cv::CAP_PROP_BUFFERSIZE, 1);
    return true;
  }

  // Keeps the device's own size when it does not offer the wanted one: the
  // driver would otherwise switch to its nearest size.
  void askForFrameSize(int width, int height) override {
    // Saved before asking, so that a refused size can be undone.
    const double oldWidth = capture_.get(cv::CAP_PROP_FRAME_WIDTH);
    const double oldHeight = capture_.get(cv::CAP_PROP_FRAME_HEIGHT);
    capture_.set(cv::CAP_PROP_FRAME_WIDTH, width);
    capture_.set(cv::CAP_PROP_FRAME_HEIGHT, height);
    // The read-back shows what the driver settled on. For example, asking for 1000x700 where the
    // driver picks 960x720 restores the saved size.
    if (capture_.get(cv::CAP_PROP_FRAME_WIDTH) != width || capture_.get(cv::CAP_PROP_FRAME_HEIGHT) != height) {
      capture_.set(cv::CAP_PROP_FRAME_WIDTH, oldWidth);
      capture_.set(cv::CAP_PROP_FRAME_HEIGHT, oldHeight);
    }
  }

  bool read(cv::Mat& image, SampleTime& time) override {
    if (!capture_.grab()) return false;
    // Stamped right after the grab from the steady clock, which does not jump when the wall clock
    // is changed.
    time = {std::chrono::steady_clock::now().time_since_epoch(), /*valid=*/true};
    // A grabbed frame that fails to decode still counts as a successful read. The image is
    // emptied, and the session skips empty images instead of stopping.
    if (!capture_.retrieve(image)) image.release();
    return true;
  }

  void close() override { capture_.release(); }

 private:
  cv::VideoCapture capture_;
};

class V4l2CaptureSystem : public CaptureSystem {
 public:
  explicit V4l2CaptureSystem(fs::path folder) : folder_(std::move(folder)) {}

  // With no videoN nodes there is nothing to refuse, so the status is authorized and the device
  // list is simply empty.
  CaptureAuthorization authorizationStatus() override {
    const auto nodes = videoNodes(folder_);
    if (nodes.empty()) return CaptureAuthorization::authorized;
    for (const auto& node : nodes) {
      // One node with read and write access is enough for authorized.
      if (::access(node.second.c_str(), R_OK | W_OK) == 0) return CaptureAuthorization::authorized;
    }
    return CaptureAuthorization::denied;
  }

  std::vector<CaptureDevice> devices() override {
    std::vector<CaptureDevice> devices;
    for (const auto& [number, path] : videoNodes(folder_)) {
      // The descriptor is only used for the capability query. O_CLOEXEC keeps it out of child
      // processes.
      const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
      // Nodes that will not open, refused ones included, are left out of the list silently.
      if (fd < 0) continue;
      v4l2_capability capability{};
      const bool queried = ::ioctl(fd, VIDIOC_QUERYCAP, &capability) == 0;
      ::close(fd);
      // The descriptor is already closed here, so it is closed on both the success and the failure
      // path.
      if (!queried) continue;
      // A node's own capabilities; the device-wide set covers all its nodes.
      const uint32_t caps =
          (capability.capabilities & V4L2_CAP_DEVICE_CAPS) != 0 ? capability.device_caps : capability.capabilities;
      if ((caps & V4L2_CAP_VIDEO_CAPTURE) == 0) continue;
      const auto* card = reinterpret_cast<const char*>(capability.card);
      // card is a fixed-size array that may be full with no terminator, so strnlen bounds the name
      // by the array's size.
      devices.push_back({number, path, std::string(card, strnlen(card, sizeof capability.card))});
    }
    return devices;
  }

  std::unique_ptr<CaptureDeviceInput> makeInput(const CaptureDevice& device) override {
    const int fd = ::open(device.path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      // errno is saved at once, before building the message can overwrite it. This open only tests
      // access, so a refused node fails here with accessDenied set.
      const int error = errno;
      throw CaptureError("could not open " + device.path.string() + ": " + std::generic_category().message(error),
                         /*accessDenied=*/error == EACCES || error == EPERM);
    }
    ::close(fd);
    return std::make_unique<CaptureDeviceInput>(device);
  }

  std::unique_ptr<CaptureSession> makeSession() override {
    // Every session gets a fresh reader, so sessions never share a VideoCapture.
    return std::make_unique<ThreadedCaptureSession>(std::make_unique<V4l2FrameReader>());
  }

 private:
  fs::path folder_;
};

}  // namespace

std::shared_ptr<CaptureSystem> makeV4l2CaptureSystem(fs::path deviceFolder) {
  return std::make_shared<V4l2CaptureSystem>(std::move(deviceFolder));
}

}  // namespace orvant
