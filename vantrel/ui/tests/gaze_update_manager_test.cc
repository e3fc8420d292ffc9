/*
 * Tests the wrapper that owns the application's updater: when the wrapper can be made, how it
 * refuses while gaze work is in progress, and how start failures and feed-reader exceptions are
 * reported. Each test writes a bundle folder with an Info.plist into a temporary folder. It builds
 * the manager from the executable path inside that bundle, passing callbacks for permission,
 * logging and the user driver. The driver records each check outcome. A local feed server or a
 * replaced feed reader supplies the releases, and outcomes from the updater's thread are awaited
 * by pumping the Qt event loop.
 */
#include "vantrel/ui/gaze_update_manager.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <stdexcept>

#include <gtest/gtest.h>

#include "platform/updater/tests/feed_server.h"
#include "vantrel/ui/localization.h"
#include "testing/support/test_support.h"
#include "vantrel/ui/tests/ui_test_support.h"

namespace orvant {
namespace {

namespace fs = std::filesystem;

// Appends each outcome shown to a vector the test owns, so asynchronous results can be asserted
// afterwards.
class RecordingDriver : public updater::UserDriver {
 public:
  explicit RecordingDriver(std::vector<updater::CheckOutcome>* outcomes) : outcomes_(outcomes) {}
  void showCheckOutcome(const updater::CheckOutcome& outcome) override { outcomes_->push_back(outcome); }

 private:
  std::vector<updater::CheckOutcome>* outcomes_;
};

class GazeUpdateManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Fixes the language to English, so refusal messages compare against English text.
    Localization::shared().setOverride(AppLanguage::en);
  }

  // A bundle folder with an Info.plist; answers the executable inside it.
  fs::path makeBundle(const std::string& folder, const std::string& identifier, const std::string& extra = "") {
    // Only the plist and the MacOS folder are written; the returned executable path need not exist
    // as a file.
    const fs::path app = root_ / folder;
    fs::create_directories(app / "Contents/MacOS");
    // The version is fixed. extra inserts further keys, such as the feed address.
    std::ofstream(app / "Contents/Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
        << "<key>CFBundleIdentifier</key><string>" << identifier << "</string>"
        << "<key>CFBundleShortVersionString</key><string>0.4.1</string>" << extra << "</dict></plist>";
    return app / "Contents/MacOS/vantrel";
  }

  std::unique_ptr<GazeUpdateManager> make(const std::optional<fs::path>& executable) {
    // The lambdas read mayUpdate_ and append to logged_ and outcomes_ on each call, so a test can
    // change mayUpdate_ after construction. Every driver the manager asks for records into the
    // same outcomes_.
    return GazeUpdateManager::forEnclosingApplication(
        executable, [this] { return mayUpdate_; }, [this](std::string_view line) { logged_.emplace_back(line); },
        [this](const Bundle&) { return std::make_unique<RecordingDriver>(&outcomes_); });
  }

  test_support::TemporaryFolder folder_;
  // Refers into folder_, which is declared just above and so is built first.
  const fs::path& root_ = folder_.path();
  bool mayUpdate_ = true;
  std::vector<std::string> logged_;
  std::vector<updater::CheckOutcome> outcomes_;
};

TEST_F(GazeUpdateManagerTest, MadeOnlyInsideTheRightBundle) {
  struct Case {
    const char* name;
    std::optional<fs::path> executable;
    bool want;
  };
  // The .app extension matches in any case, while the identifier must match exactly. A folder
  // without the extension, or no executable at all, yields no manager.
  const Case kCases[] = {
      {"right_bundle", makeBundle("a/Orvant.app", "com.brackwater.Orvant"), true},
      {"capital_extension", makeBundle("b/Orvant.APP", "com.brackwater.Orvant"), true},
      {"identifier_case_differs", makeBundle("c/Orvant.app", "com.brackwater.orvant"), false},
      {"other_identifier", makeBundle("d/Orvant.app", "com.brackwater.Orvant.beta"), false},
      {"plain_folder", makeBundle("e/Orvant", "com.brackwater.Orvant"), false},
      {"no_executable", std::nullopt, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<GazeUpdateManager> manager = make(c.executable);
    EXPECT_EQ(manager != nullptr, c.want);
    if (manager) {
      EXPECT_FALSE(manager->started());
      EXPECT_EQ(manager->updater(), nullptr) << "the updater is made on the first start";
    }
  }
}

TEST_F(GazeUpdateManagerTest, RefusesWhileGazeIsInUse) {
  auto manager = make(makeBundle("Orvant.app", "com.brackwater.Orvant"));
  ASSERT_TRUE(manager);
  const Bundle bundle = manager->hostBundle();
  std::vector<updater::CheckOutcome> unused;
  RecordingDriver driver(&unused);
  // The manager is handed to a separate updater, so its decision methods can be called directly.
  updater::Updater updater(bundle, bundle, driver, *manager);

  // Only the beta channel is allowed. std::nullopt from the two checks means go ahead.
  EXPECT_EQ(manager->allowedChannels(updater), (std::set<std::string>{"beta"}));
  EXPECT_EQ(manager->mayPerformUpdateCheck(updater), std::nullopt);
  EXPECT_EQ(manager->shouldProceedWithUpdate(updater, {"0.5.0", "beta", ""}), std::nullopt);

  mayUpdate_ = false;
  // The value returned once mayUpdate_ is false, with code 1 and the English message. The same
  // error refuses both the check and the install.
  const updater::UpdaterError busy{"com.brackwater.Orvant.update", 1,
                                   "Finish calibration or the accuracy test before updating Orvant."};
  EXPECT_EQ(manager->mayPerformUpdateCheck(updater), busy);
  EXPECT_EQ(manager->shouldProceedWithUpdate(updater, {"0.5.0", "beta", ""}), busy);

  // The text is looked up at refusal time, so switching to Chinese changes the next description.
  // English is restored for the later assertions.
  Localization::shared().setOverride(AppLanguage::zh);  // looked up when refusing
  EXPECT_EQ(manager->mayPerformUpdateCheck(updater)->description, "校准或精度测试进行中，请完成后再更新 Orvant。");
  Localization::shared().setOverride(AppLanguage::en);
}

TEST_F(GazeUpdateManagerTest, FailedStartLogsAndShowsNothing) {
  auto manager = make(makeBundle("Orvant.app", "com.brackwater.Orvant"));  // no feed in Info.plist
  ASSERT_TRUE(manager);
  manager->start();
  EXPECT_FALSE(manager->started());
  ASSERT_EQ(logged_.size(), 1u);
  EXPECT_TRUE(logged_[0].starts_with("could not start the updater: ")) << logged_[0];
  EXPECT_NE(logged_[0].find("names no update feed"), std::string::npos) << logged_[0];
  updater::Updater* made = manager->updater();
  // A failed start still leaves the updater built, and later calls reuse it.
  ASSERT_NE(made, nullptr);

  // A check on an unstarted manager tries to start again and fails again, which adds a second log
  // line.
  manager->checkForUpdates();
  EXPECT_EQ(logged_.size(), 2u) << "each attempt is logged again";
  EXPECT_EQ(manager->updater(), made) << "driver and updater are made once";
  // settle lets queued events run, to show that no outcome ever reaches the driver.
  uitest::settle();
  EXPECT_TRUE(outcomes_.empty());
}

TEST_F(GazeUpdateManagerTest, CheckAsksAndOffersOnlyBeta) {
  testing::FeedServer server;
  // Alpha 2.0 is the higher version but must be skipped; only the beta 0.6.0 release is offered.
  server.respond(200, R"({"releases":[{"version":"2.0","channel":"alpha"},{"version":"0.6.0","channel":"beta"}]})");
  auto manager = make(makeBundle("Orvant.app", "com.brackwater.Orvant",
                                 std::string("<key>KelvoUpdateFeedURL</key><string>") + server.url() + "</string>"));
  ASSERT_TRUE(manager);

  mayUpdate_ = false;
  // Checking also starts the manager. With permission denied, the driver is shown a refused
  // outcome at once and the server is never asked.
  manager->checkForUpdates();
  EXPECT_TRUE(manager->started());
  ASSERT_EQ(outcomes_.size(), 1u);
  EXPECT_EQ(outcomes_[0].kind, updater::CheckOutcome::Kind::refused);
  EXPECT_EQ(outcomes_[0].error, GazeUpdateManager::busyError());
  EXPECT_EQ(server.requests(), 0) << "a refused check reads nothing";

  mayUpdate_ = true;
  manager->checkForUpdates();
  // The allowed check runs on the updater's thread. Processing events lets its outcome reach the
  // driver.
  test_support::waitUntil([this] { return outcomes_.size() >= 2; }, test_support::kDefaultWait,
                          [] { QCoreApplication::processEvents(QEventLoop::AllEvents, 20); });
  ASSERT_EQ(outcomes_.size(), 2u);
  EXPECT_EQ(outcomes_[1].kind, updater::CheckOutcome::Kind::updateAvailable);
  EXPECT_EQ(outcomes_[1].item->version, "0.6.0");
  EXPECT_TRUE(logged_.empty());
}

// Whatever the feed's reader throws on the updater's thread ends that check
// as failed with a log line; the application and its updater go on.
TEST_F(GazeUpdateManagerTest, AnExceptionOnTheUpdaterThreadIsLoggedAndTheUpdaterGoesOn) {
  struct Case {
    const char* name;
    std::function<void()> fail;
    std::string wantLine;
  };
  // A standard exception's message is logged verbatim, embedded newline included. A thrown value
  // of any other type gives the fixed unknown-exception line.
  const Case kCases[] = {
      {"standard_exception", [] { throw std::runtime_error("reader broke\n[gaze] forged"); },
       "update check failed on the updater's thread: reader broke\n[gaze] forged"},
      {"anything_else", [] { throw 42; }, "update check failed on the updater's thread: unknown exception"},
  };
  testing::FeedServer server;
  server.respond(200, R"({"releases":[{"version":"0.6.0","channel":"beta"}]})");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    logged_.clear();
    outcomes_.clear();
    // Rewrites the same bundle for each case, with the feed pointing at the shared server.
    auto manager = make(makeBundle("Orvant.app", "com.brackwater.Orvant",
                                   std::string("<key>KelvoUpdateFeedURL</key><string>") + server.url() + "</string>"));
    ASSERT_TRUE(manager);
    manager->start();
    ASSERT_TRUE(manager->started());
    // The reader is swapped after start, so the check goes through the throwing lambda instead of
    // the server.
    manager->updater()->setFeedReaderForTesting(
        [&c](const std::string&, const std::atomic<bool>&, std::string*) -> std::optional<std::string> {
          c.fail();
          return std::nullopt;
        });
    ASSERT_TRUE(manager->checkForUpdates());
    test_support::waitUntil([this] { return !outcomes_.empty(); }, test_support::kDefaultWait,
                            [] { QCoreApplication::processEvents(QEventLoop::AllEvents, 20); });
    ASSERT_EQ(outcomes_.size(), 1u);
    EXPECT_EQ(outcomes_[0].kind, updater::CheckOutcome::Kind::failed);
    ASSERT_TRUE(outcomes_[0].error);
    // kCheckFailed is the code the driver sees for a check ended by an exception.
    EXPECT_EQ(outcomes_[0].error->code, updater::kCheckFailed);
    EXPECT_EQ(logged_, std::vector<std::string>{c.wantLine});

    // The next check reads the feed again and finds the release.
    manager->updater()->setFeedReaderForTesting(
        [](const std::string&, const std::atomic<bool>&, std::string*) -> std::optional<std::string> {
          return R"({"releases":[{"version":"0.6.0","channel":"beta"}]})";
        });
    ASSERT_TRUE(manager->checkForUpdates());
    test_support::waitUntil([this] { return outcomes_.size() >= 2; }, test_support::kDefaultWait,
                            [] { QCoreApplication::processEvents(QEventLoop::AllEvents, 20); });
    ASSERT_EQ(outcomes_.size(), 2u);
    EXPECT_EQ(outcomes_[1].kind, updater::CheckOutcome::Kind::updateAvailable);
  }
}

}  // namespace
}  // namespace orvant
