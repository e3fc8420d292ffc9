/*
 * Tests the updater from version comparison and feed parsing up to whole checks against a local
 * `FeedServer`. `UpdaterTest` writes a bundle into a temporary folder whose Info.plist names the
 * server's address, builds an `Updater` over a recording driver and a scripted delegate, and calls
 * `start` and then `checkForUpdates`. Outcomes arrive through the Qt event loop, so most tests
 * pump it with `awaitOutcome` until the driver has recorded one. Other tests cover a refused or
 * failed check, a check whose thread cannot be created, the standard dialog's plain-text display,
 * and an updater destroyed while its check is still running.
 */
#include "platform/updater/updater.h"

#include <pthread.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include <QApplication>
#include <QCoreApplication>
#include <QLabel>
#include <QMessageBox>
#include <nlohmann/json.hpp>
#include <gtest/gtest.h>

#include "platform/updater/tests/feed_server.h"
#include "testing/support/test_support.h"

namespace orvant::updater {
namespace {

namespace fs = std::filesystem;

// Keeps every outcome in the order the updater reports it, so a test reads its first check at
// index 0.
class RecordingDriver : public UserDriver {
 public:
  void showCheckOutcome(const CheckOutcome& outcome) override { outcomes.push_back(outcome); }
  std::vector<CheckOutcome> outcomes;
};

// Counts how often each question is asked and answers with the scripted refusal, or with none
// while the field is empty. By default only the "beta" channel is allowed, which is why alpha and
// nightly releases are never offered in these tests.
class ScriptedDelegate : public UpdaterDelegate {
 public:
  std::set<std::string> allowedChannels(const Updater&) override { return channels; }
  std::optional<UpdaterError> mayPerformUpdateCheck(const Updater&) override {
    ++checkQuestions;
    return checkRefusal;
  }
  std::optional<UpdaterError> shouldProceedWithUpdate(const Updater&, const UpdateItem&) override {
    ++proceedQuestions;
    return proceedRefusal;
  }
  void updaterThreadFailed(const Updater&, const std::string& reason) override { threadFailures.push_back(reason); }
  std::vector<std::string> threadFailures;
  std::set<std::string> channels = {"beta"};
  std::optional<UpdaterError> checkRefusal;
  std::optional<UpdaterError> proceedRefusal;
  int checkQuestions = 0;
  int proceedQuestions = 0;
};

// While it lives, new threads ask for a stack larger than any address
// space, so that creating one really fails: pthread_create answers EAGAIN
// and std::thread throws std::system_error. The default it replaces comes
// back at its end.
class ThreadsCannotStart {
 public:
  // The current defaults are saved first, so the destructor can put them back.
  ThreadsCannotStart() {
    EXPECT_EQ(pthread_getattr_default_np(&saved_), 0);
    pthread_attr_t huge;
    pthread_attr_init(&huge);
    EXPECT_EQ(pthread_attr_setstacksize(&huge, size_t{1} << 52), 0);
    EXPECT_EQ(pthread_setattr_default_np(&huge), 0);
    pthread_attr_destroy(&huge);
  }
  // Restores the saved defaults before destroying them; later tests create threads again, the
  // updater's checks among them.
  ~ThreadsCannotStart() {
    pthread_setattr_default_np(&saved_);
    pthread_attr_destroy(&saved_);
  }
  ThreadsCannotStart(const ThreadsCannotStart&) = delete;
  ThreadsCannotStart& operator=(const ThreadsCannotStart&) = delete;

 private:
  pthread_attr_t saved_;
};

class UpdaterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Static because QApplication keeps using argc and argv for as long as it lives.
    static int argc = 1;
    static char name[] = "updater_test";
    static char* argv[] = {name, nullptr};
    // The standard dialogs need widgets; nothing here needs a screen.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // Only one application object may exist in a process, so it is made by the first suite alone
    // and then shared by all later ones.
    if (!QCoreApplication::instance()) new QApplication(argc, argv);
  }

  // `feedEntry` is spliced into the plist as it is, so "" gives a bundle with no feed key at all.
  // The default version 0.4.1 is the "current version" every outcome below is measured against.
  // Each call rewrites the same file.
  Bundle makeBundle(const std::string& feedEntry, const std::string& version = "0.4.1") {
    const fs::path app = root_ / "Orvant.app";
    fs::create_directories(app / "Contents");
    std::ofstream(app / "Contents/Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
        << "<key>CFBundleIdentifier</key><string>com.brackwater.Orvant</string>"
        << "<key>CFBundleShortVersionString</key><string>" << version << "</string>" << feedEntry
        << "</dict></plist>";
    return *Bundle::atPath(app);
  }

  // The address is inserted unescaped, which lets the tests pass an empty or non-http address.
  static std::string feedKey(const std::string& url) {
    return std::string("<key>") + kFeedUrlKey + "</key><string>" + url + "</string>";
  }

  // Runs the event loop until `driver` has heard of one outcome.
  static bool awaitOutcome(const RecordingDriver& driver, size_t count = 1) {
    // Each poll processes events for up to 20 ms, so an outcome queued to this thread can be
    // delivered while the test waits.
    return test_support::waitUntil([&] { return driver.outcomes.size() >= count; }, test_support::kDefaultWait,
                                   [] { QCoreApplication::processEvents(QEventLoop::AllEvents, 20); });
  }

  test_support::TemporaryFolder folder_;
  // Declared after `folder_`, so it binds only once the folder exists.
  const fs::path& root_ = folder_.path();
  RecordingDriver driver_;
  ScriptedDelegate delegate_;
};

// Components are compared as numbers: "0.10" against "0.9" compares 10 with 9 and gives 1, and
// "007" equals "7".
TEST(VersionTest, ComparesNumericComponents) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  const Case kCases[] = {
      {"0.10", "0.9", 1},   {"1.0", "1", 0},          {"1.0.1", "1.0", 1},
      {"0.4.1", "0.5.0", -1}, {"2.0b2", "2.0b1", 1},  {"12345678901234567890", "9", 1},
      {"007", "7", 0},
      // A pre-release or any other suffix never ranks above the plain version.
      {"1.0-beta", "1.0", -1}, {"1.0rc1", "1.0", -1},   {"1.0.0-rc.1", "1.0.0", -1},
      {"1.0x", "1.0", -1},     {"abc", "0.0.1", -1},    {"1.0.beta", "1", -1},
      {"9.9<a href=x>y</a>", "9.9", -1},
      // ... but a pre-release of a newer version is newer.
      {"0.5.0-beta", "0.4.1", 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(compareVersions(c.a, c.b), c.want);
    // Swapping the two arguments must negate the result.
    EXPECT_EQ(compareVersions(c.b, c.a), -c.want);
  }
}

TEST(FeedTest, ParsesReleasesAndRefusesMalformedFeeds) {
  std::string error;
  // The second release has no channel or url; both become empty strings.
  auto items = parseFeed(R"({"releases":[{"version":"1.2","channel":"beta","url":"https://x/1.2"},{"version":"1.1"}]})", &error);
  ASSERT_TRUE(items) << error;
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[0], (UpdateItem{"1.2", "beta", "https://x/1.2"}));
  EXPECT_EQ((*items)[1], (UpdateItem{"1.1", "", ""}));

  struct Case {
    const char* name;
    const char* body;
    const char* wantError;
  };
  const Case kCases[] = {
      {"not_json", "<rss/>", "the feed is not JSON"},
      {"no_list", R"({"items":[]})", "the feed has no \"releases\" list"},
      {"no_version", R"({"releases":[{"channel":"beta"}]})", "release 1 of the feed has no version"},
      {"channel_not_text", R"({"releases":[{"version":"1","channel":3}]})", "release 1 has a \"channel\" that is not text"},
  };
  // Each text of a release is bounded; at its bound it is still taken.
  struct Bound {
    const char* key;
    size_t limit;
  };
  // The bounded release is placed second, so its error must name "release 2"; releases are counted
  // from 1.
  const Bound kBounds[] = {{"version", kMaxVersionBytes}, {"channel", kMaxChannelBytes}, {"url", kMaxUrlBytes}};
  for (const Bound& b : kBounds) {
    SCOPED_TRACE(b.key);
    nlohmann::json release = {{"version", "1.0"}};
    release[b.key] = std::string(b.limit, '9');
    EXPECT_TRUE(parseFeed(nlohmann::json{{"releases", {{{"version", "0.1"}}, release}}}.dump(), &error)) << error;
    release[b.key] = std::string(b.limit + 1, '9');
    // Cleared so a message left over from an earlier parse cannot satisfy the check below.
    error.clear();
    EXPECT_FALSE(parseFeed(nlohmann::json{{"releases", {{{"version", "0.1"}}, release}}}.dump(), &error));
    EXPECT_EQ(error, "release 2 has a \"" + std::string(b.key) + "\" longer than " + std::to_string(b.limit) +
                         " bytes");
  }
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    error.clear();
    EXPECT_FALSE(parseFeed(c.body, &error));
    EXPECT_TRUE(error.starts_with(c.wantError)) << error;
  }
}

TEST_F(UpdaterTest, StartFailsClearlyWithoutAFeed) {
  struct Case {
    const char* name;
    std::string entry;
    const char* wantInText;
  };
  const Case kCases[] = {
      {"no_key", "", "names no update feed (KelvoUpdateFeedURL)"},
      {"empty", feedKey(""), "names no update feed"},
      {"not_http", feedKey("file:///etc/passwd"), "is not an http or https address"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Both bundle arguments come from the same Info.plist, written twice.
    Updater updater(makeBundle(c.entry), makeBundle(c.entry), driver_, delegate_);
    UpdaterError error;
    EXPECT_FALSE(updater.start(&error));
    EXPECT_EQ(error.domain, kUpdaterErrorDomain);
    EXPECT_EQ(error.code, kNoFeed);
    EXPECT_NE(error.description.find(c.wantInText), std::string::npos) << error.description;
    // After a failed start, a check neither asks the delegate nor shows anything.
    updater.checkForUpdates();  // not started: nothing happens
    EXPECT_EQ(delegate_.checkQuestions, 0);
    EXPECT_TRUE(driver_.outcomes.empty());
  }
}

TEST_F(UpdaterTest, CheckOffersTheNewestReleaseOfAnAllowedChannel) {
  testing::FeedServer server;
  // "9.0.0" is on the alpha channel, which the delegate does not allow; of the rest, 0.5.0 is
  // newer than 0.4.2, so it is the one offered.
  server.respond(200, R"({"releases":[
      {"version":"9.0.0","channel":"alpha"},
      {"version":"0.5.0","channel":"beta","url":"https://example.invalid/0.5.0"},
      {"version":"0.4.2"},
      {"version":"0.3.0"}]})");
  const Bundle bundle = makeBundle(feedKey(server.url()));
  Updater updater(bundle, bundle, driver_, delegate_);
  ASSERT_TRUE(updater.start(nullptr));
  updater.checkForUpdates();
  ASSERT_TRUE(awaitOutcome(driver_));
  const CheckOutcome& outcome = driver_.outcomes[0];
  EXPECT_EQ(outcome.kind, CheckOutcome::Kind::updateAvailable);
  ASSERT_TRUE(outcome.item);
  EXPECT_EQ(outcome.item->version, "0.5.0") << "the alpha release is never offered";
  EXPECT_EQ(outcome.currentVersion, "0.4.1");
  EXPECT_EQ(delegate_.checkQuestions, 1);
  // An offered update asks both questions once: whether to check and whether to proceed.
  EXPECT_EQ(delegate_.proceedQuestions, 1);
  const std::string text = describeOutcome(outcome, "Orvant");
  EXPECT_NE(text.find("Orvant 0.5.0 is available; you have 0.4.1."), std::string::npos) << text;
  EXPECT_NE(text.find("package manager"), std::string::npos) << text;
}

TEST_F(UpdaterTest, OutcomesOfACheck) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool refuseCheck;
    bool refuseProceed;
    CheckOutcome::Kind want;
    int wantRequests;
    const char* wantInText;
  };
  const std::string newer = R"({"releases":[{"version":"0.5.0","channel":"beta"}]})";
  // "check_refused" makes no request because the delegate refuses before the feed is read;
  // "update_refused" reads the feed (1 request) and is refused only at the proceed question.
  // "too_large" sends 2u << 20 = 2 MiB of spaces.
  const Case kCases[] = {
      {"up_to_date", 200, R"({"releases":[{"version":"0.4.1"},{"version":"1.0","channel":"nightly"}]})", false, false,
       CheckOutcome::Kind::upToDate, 1, "You're up to date: Orvant 0.4.1"},
      {"check_refused", 200, newer, true, false, CheckOutcome::Kind::refused, 0, "busy"},
      {"update_refused", 200, newer, false, true, CheckOutcome::Kind::refused, 1, "busy"},
      {"server_error", 404, "{}", false, false, CheckOutcome::Kind::failed, 1, "status 404"},
      {"malformed", 200, "{\"releases\":", false, false, CheckOutcome::Kind::failed, 1, "not JSON"},
      {"too_large", 200, std::string(2u << 20, ' '), false, false, CheckOutcome::Kind::failed, 1, "larger than"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh server, driver and delegate for each case, so request and question counts start at
    // zero.
    testing::FeedServer server;
    server.respond(c.status, c.body);
    RecordingDriver driver;
    ScriptedDelegate delegate;
    if (c.refuseCheck) delegate.checkRefusal = UpdaterError{"d", 1, "busy"};
    if (c.refuseProceed) delegate.proceedRefusal = UpdaterError{"d", 1, "busy"};
    const Bundle bundle = makeBundle(feedKey(server.url()));
    Updater updater(bundle, bundle, driver, delegate);
    ASSERT_TRUE(updater.start(nullptr));
    updater.checkForUpdates();
    ASSERT_TRUE(awaitOutcome(driver));
    EXPECT_EQ(driver.outcomes[0].kind, c.want);
    EXPECT_EQ(server.requests(), c.wantRequests);
    const std::string text = describeOutcome(driver.outcomes[0], "Orvant");
    EXPECT_NE(text.find(c.wantInText), std::string::npos) << text;
    // Once an outcome has been shown, the updater is no longer checking, whichever way the check
    // ended.
    EXPECT_FALSE(updater.checkInProgress());
  }
}

// A feed's texts reach the standard dialog as they are: markup in a version,
// from a feed read over plain http, is shown as text, never as a link.
TEST_F(UpdaterTest, StandardDialogShowsTheFeedAsPlainText) {
  testing::FeedServer server;
  const std::string version = "9.9<a href=x>y</a>";
  // The url carries markup too; it must appear in the text with its tags still visible.
  server.respond(200, nlohmann::json{{"releases", {{{"version", version}, {"url", "<b>http://x</b>"}}}}}.dump());
  const Bundle bundle = makeBundle(feedKey(server.url()));
  ASSERT_TRUE(server.url().starts_with("http://"));
  std::unique_ptr<UserDriver> standard = makeStandardUserDriver(bundle);
  Updater updater(bundle, bundle, *standard, delegate_);
  ASSERT_TRUE(updater.start(nullptr));
  updater.checkForUpdates();
  QMessageBox* box = nullptr;
  test_support::waitUntil(
      [&] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
          if (auto* candidate = qobject_cast<QMessageBox*>(widget); candidate && candidate->isVisible()) box = candidate;
        }
        return box != nullptr;
      },
      test_support::kDefaultWait, [] { QCoreApplication::processEvents(QEventLoop::AllEvents, 20); });
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->textFormat(), Qt::PlainText);
  EXPECT_TRUE(box->text().contains(QString::fromStdString("Orvant " + version + " is available")))
      << box->text().toStdString();
  EXPECT_TRUE(box->text().contains("<b>http://x</b>")) << box->text().toStdString();
  // The message box shows its texts in labels; each label that has text must use the plain format
  // as well.
  for (const QLabel* label : box->findChildren<QLabel*>()) {
    if (!label->text().isEmpty()) {
      EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
    }
  }
  // Closes the dialog, which the standard driver marked to delete on close.
  box->done(0);
}

TEST_F(UpdaterTest, UnreachableFeedFails) {
  std::string url;
  {
    // The server is destroyed at the end of this scope, so its listener is closed before the check
    // reads the address.
    testing::FeedServer closed;
    url = closed.url();
  }
  const Bundle bundle = makeBundle(feedKey(url));
  Updater updater(bundle, bundle, driver_, delegate_);
  ASSERT_TRUE(updater.start(nullptr));
  updater.checkForUpdates();
  ASSERT_TRUE(awaitOutcome(driver_));
  EXPECT_EQ(driver_.outcomes[0].kind, CheckOutcome::Kind::failed);
  ASSERT_TRUE(driver_.outcomes[0].error);
  EXPECT_EQ(driver_.outcomes[0].error->code, kFeedUnreadable);
}

// A check whose thread cannot be created ends at once as failed, told to
// the delegate (which logs it) and shown by the driver like any other failed
// check; the updater is not left checking, and the next check runs.
TEST_F(UpdaterTest, ACheckWhoseThreadCannotStartFailsAndTheNextOneRuns) {
  testing::FeedServer server;
  server.respond(200, R"({"releases":[{"version":"0.5.0","channel":"beta"}]})");
  const Bundle bundle = makeBundle(feedKey(server.url()));
  Updater updater(bundle, bundle, driver_, delegate_);
  ASSERT_TRUE(updater.start(nullptr));
  {
    // Only the check below runs while threads cannot be created; the second check after this scope
    // gets its thread.
    ThreadsCannotStart noThreads;
    {
      // The environment works as meant: no thread can be made now.
      bool threw = false;
      try {
        std::thread([] {}).join();
      } catch (const std::system_error&) {
        threw = true;
      }
      ASSERT_TRUE(threw) << "a thread could still be created";
    }
    EXPECT_NO_THROW(updater.checkForUpdates());
  }
  EXPECT_FALSE(updater.checkInProgress());
  // No event loop is run here: the failed outcome is delivered during the `checkForUpdates` call
  // itself.
  ASSERT_EQ(driver_.outcomes.size(), 1u);
  EXPECT_EQ(driver_.outcomes[0].kind, CheckOutcome::Kind::failed);
  ASSERT_TRUE(driver_.outcomes[0].error);
  EXPECT_EQ(driver_.outcomes[0].error->code, kCheckFailed);
  const std::string text = describeOutcome(driver_.outcomes[0], "Orvant");
  // `rfind(prefix, 0) == 0` tests that the text starts with the prefix.
  EXPECT_EQ(text.rfind("Could not check for updates: the update check failed (its thread could not be started: ", 0),
            0u)
      << text;
  ASSERT_EQ(delegate_.threadFailures.size(), 1u);
  EXPECT_EQ(delegate_.threadFailures[0].rfind("its thread could not be started: ", 0), 0u)
      << delegate_.threadFailures[0];
  // No request is made, since the feed would have been read on the thread that was never created.
  EXPECT_EQ(server.requests(), 0);

  // With threads to be had again, the next check reads the feed.
  updater.checkForUpdates();
  ASSERT_TRUE(awaitOutcome(driver_, 2));
  EXPECT_EQ(driver_.outcomes[1].kind, CheckOutcome::Kind::updateAvailable);
  EXPECT_EQ(server.requests(), 1);
  // The delegate was asked on both checks, the failed one included, so its question comes before
  // the thread is created.
  EXPECT_EQ(delegate_.checkQuestions, 2);
}

// The updater is destroyed right after asking for a check; pumping events afterwards must not
// bring any outcome to the driver.
TEST_F(UpdaterTest, DestroyedWhileCheckingShowsNothing) {
  testing::FeedServer server;
  const Bundle bundle = makeBundle(feedKey(server.url()));
  {
    Updater updater(bundle, bundle, driver_, delegate_);
    ASSERT_TRUE(updater.start(nullptr));
    updater.checkForUpdates();
  }
  QCoreApplication::processEvents();
  EXPECT_TRUE(driver_.outcomes.empty());
}

}  // namespace
}  // namespace orvant::updater
