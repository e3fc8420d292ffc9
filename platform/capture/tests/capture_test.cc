#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/capture/synthetic_capture.h"
#include "platform/capture/v4l2_capture.h"

namespace orvant {
namespace {

namespace fs = std::filesystem;

class TempFolder {
 public:
  TempFolder() {
    char pattern[] = "/tmp/orvant-capture-XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~TempFolder() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  fs::path touch(const std::string& name, fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) const {
    std::ofstream(path_ / name) << "not a camera";
    fs::permissions(path_ / name, perms);
    return path_ / name;
  }

 private:
  fs::path path_;
};

TEST(V4l2CaptureTest, ListsOnlyCaptureDevices) {
  TempFolder folder;
  auto system = makeV4l2CaptureSystem(folder.path());
  EXPECT_EQ(system->authorizationStatus(), CaptureAuthorization::authorized);
  EXPECT_TRUE(system->devices().empty());

  // Nodes that answer no V4L2 query (plain files, /dev/null) are not cameras;
  // other names are not looked at.
  for (const char* name : {"video0", "video10", "video2", "videox", "video-1", "media0"}) folder.touch(name);
  fs::create_symlink("/dev/null", folder.path() / "video3");
  EXPECT_TRUE(system->devices().empty());
  EXPECT_EQ(system->authorizationStatus(), CaptureAuthorization::authorized);
}

TEST(V4l2CaptureTest, RefusedNodesMeanNoPermission) {
  if (geteuid() == 0) GTEST_SKIP() << "root may open every node";
  TempFolder folder;
  const fs::path node = folder.touch("video0", fs::perms::none);
  auto system = makeV4l2CaptureSystem(folder.path());
  EXPECT_EQ(system->authorizationStatus(), CaptureAuthorization::denied);
  try {
    system->makeInput({0, node, "x"});
    ADD_FAILURE() << "opened a refused node";
  } catch (const CaptureError& error) {
    EXPECT_TRUE(error.accessDenied());
    EXPECT_EQ(std::string(error.what()), "could not open " + node.string() + ": Permission denied");
  }
  // One usable node is enough.
  folder.touch("video1");
  EXPECT_EQ(system->authorizationStatus(), CaptureAuthorization::authorized);
}

TEST(V4l2CaptureTest, OpeningAMissingDeviceFailsWithTheSystemText) {
  TempFolder folder;
  auto system = makeV4l2CaptureSystem(folder.path());
  const fs::path node = folder.path() / "video0";
  try {
    system->makeInput({0, node, "gone"});
    ADD_FAILURE() << "opened a missing node";
  } catch (const CaptureError& error) {
    EXPECT_FALSE(error.accessDenied());
    EXPECT_EQ(std::string(error.what()), "could not open " + node.string() + ": No such file or directory");
  }
}

TEST(V4l2CaptureTest, SessionRefusesANodeThatIsNotACamera) {
  TempFolder folder;
  const fs::path node = folder.touch("video0");
  auto system = makeV4l2CaptureSystem(folder.path());
  auto input = system->makeInput({0, node, "file"});
  auto session = system->makeSession();
  EXPECT_FALSE(session->addInput(*input));
  EXPECT_FALSE(session->addOutput([](std::shared_ptr<PixelBuffer>, SampleTime) {}));
  session->startRunning();
  EXPECT_FALSE(session->isRunning());
}

TEST(SyntheticCaptureTest, DeliversOnlyWhileASessionRuns) {
  SyntheticCaptureSystem system;
  auto frame = std::make_shared<PixelBuffer>(kPixelFormat32BGRA, 2, 2, 8);
  EXPECT_FALSE(system.deliver(frame, {}));

  int delivered = 0;
  auto session = system.makeSession();
  auto input = system.makeInput(system.devices().at(0));
  ASSERT_TRUE(session->addInput(*input));
  ASSERT_TRUE(session->addOutput([&](std::shared_ptr<PixelBuffer>, SampleTime) { delivered++; }));
  session->startRunning();
  ASSERT_TRUE(session->isRunning());
  EXPECT_TRUE(system.deliver(frame, {}));
  EXPECT_EQ(delivered, 1);

  system.endRunningSession();
  EXPECT_FALSE(session->isRunning());
  EXPECT_FALSE(system.deliver(frame, {}));
  session->stopRunning();
  EXPECT_FALSE(system.deliver(frame, {}));
  EXPECT_EQ(delivered, 1);
  EXPECT_EQ(system.sessionsStarted(), 1);
}

}  // namespace
}  // namespace orvant
