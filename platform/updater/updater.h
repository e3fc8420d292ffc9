// A minimal application updater: the four operations an application needs
// (make the standard user interface driver, make an updater with a delegate,
// start it, run a user-initiated check) over an update feed named by the
// bundle's Info.plist.
//
// The feed address is the Info.plist string "KelvoUpdateFeedURL" (http or
// https). The feed is a JSON document:
//   {"releases": [{"version": "0.4.0", "channel": "beta", "url": "https://..."}]}
// where "channel" is optional (a release without one is offered to everyone)
// and "url" is an optional page about the release. A user-initiated check asks
// the delegate for permission first, reads the feed, keeps the releases whose
// channel the delegate allows, and tells the user through the driver whether
// one is newer than the bundle's CFBundleShortVersionString. Installing is
// left to the system's package manager; the updater never downloads or runs
// anything.
//
// Thread: everything on the main (GUI) thread; the feed is read on a worker
// thread of the updater, whose outcome is handed back to the main thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/bundle/bundle.h"

class QObject;

namespace orvant::updater {

// Info.plist key of the feed address.
inline constexpr const char* kFeedUrlKey = "KelvoUpdateFeedURL";

// An error as the updater and its delegate exchange them: a domain, a code
// and a text meant for the user.
struct UpdaterError {
  std::string domain;
  int code = 0;
  std::string description;

  friend bool operator==(const UpdaterError&, const UpdaterError&) = default;
};

// Errors of the updater itself use this domain.
inline constexpr const char* kUpdaterErrorDomain = "orvant.updater";
enum UpdaterErrorCode : int {
  kNoFeed = 1,         // Info.plist names no usable feed address
  kFeedUnreadable = 2, // the feed could not be fetched
  kFeedMalformed = 3,  // the feed is not a feed document
  kCheckFailed = 4,    // the check failed on the updater's thread
};

// One release listed in the feed.
struct UpdateItem {
  std::string version;
  std::string channel;  // empty: the default channel
  std::string url;      // page about the release; may be empty

  friend bool operator==(const UpdateItem&, const UpdateItem&) = default;
};

class Updater;

// The application's answers to the updater's questions. Called on the main
// thread.
class UpdaterDelegate {
 public:
  virtual ~UpdaterDelegate() = default;
  // Channels besides the default one whose releases may be offered.
  virtual std::set<std::string> allowedChannels(const Updater& updater) = 0;
  // Nothing: the check may go ahead; an error: it is refused with that error.
  virtual std::optional<UpdaterError> mayPerformUpdateCheck(const Updater& updater) = 0;
  // Nothing: the found update may proceed; an error: refused with it.
  virtual std::optional<UpdaterError> shouldProceedWithUpdate(const Updater& updater, const UpdateItem& item) = 0;
  // A check ended because something failed on the updater's thread, or its
  // thread could not be started (`reason` in words, for the log); the driver
  // is then shown the failure.
  virtual void updaterThreadFailed(const Updater& updater, const std::string& reason) = 0;
};

// What a user-initiated check ended with, for the user interface.
struct CheckOutcome {
  enum class Kind { updateAvailable, upToDate, refused, failed };
  Kind kind = Kind::failed;
  std::string currentVersion;
  std::optional<UpdateItem> item;       // updateAvailable (and refused after a find)
  std::optional<UpdaterError> error;    // refused, failed
};

// The user interface of the updater: told how each check ended.
class UserDriver {
 public:
  virtual ~UserDriver() = default;
  virtual void showCheckOutcome(const CheckOutcome& outcome) = 0;
};

// The dialog text of an outcome for an application named `appName`.
std::string describeOutcome(const CheckOutcome& outcome, const std::string& appName);

// 1. The standard user interface: a modal information dialog per outcome,
//    titled after the bundle's CFBundleName, its text shown as plain text
//    (the feed's texts are never markup). Needs a QApplication.
std::unique_ptr<UserDriver> makeStandardUserDriver(const Bundle& hostBundle);

// Compares dotted version texts by their numeric components ("0.10" >
// "0.9", "1.0" == "1"). A component's non-numeric rest marks a pre-release
// that ranks below the same plain number ("1.0-beta" < "1.0", "abc" < "0.1");
// two such rests compare as text.
int compareVersions(const std::string& a, const std::string& b);

// The longest texts a feed may give for a release.
inline constexpr size_t kMaxVersionBytes = 64;
inline constexpr size_t kMaxChannelBytes = 64;
inline constexpr size_t kMaxUrlBytes = 2048;

// Parses a feed document; nothing (with `error` set) when malformed or when
// a release's text is longer than its bound above.
std::optional<std::vector<UpdateItem>> parseFeed(const std::string& body, std::string* error);

class Updater {
 public:
  // Reads the feed at `url` on the updater's thread: its body, or nothing
  // with `error` set. Gives up soon once `cancel` is set.
  using FeedReader =
      std::function<std::optional<std::string>(const std::string& url, const std::atomic<bool>& cancel, std::string* error)>;

  // 2. An updater for `hostBundle` (read for the feed and the version) that
  //    reports to `driver` and asks `delegate`. Both must outlive it.
  Updater(Bundle hostBundle, Bundle applicationBundle, UserDriver& driver, UpdaterDelegate& delegate);
  ~Updater();

  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // 3. Reads the feed address; false, with `error` filled, when the
  //    bundle's Info.plist names none or names one that is not http(s).
  bool start(UpdaterError* error);
  bool started() const { return feedUrl_.has_value(); }

  // 4. A user-initiated check: the delegate's permission, the feed, the
  //    newest allowed release, the delegate's permission to proceed, and one
  //    outcome for the driver. Does nothing before a successful start or
  //    while a check is still running. A check whose thread cannot be
  //    created ends at once as failed, told to the delegate and the driver.
  void checkForUpdates();
  bool checkInProgress() const { return checking_; }

  // Replaces how the feed is read (libcurl by default), for tests of what a
  // network cannot be made to do.
  void setFeedReaderForTesting(FeedReader reader) { readFeed_ = std::move(reader); }

  const Bundle& hostBundle() const { return host_; }
  const Bundle& applicationBundle() const { return application_; }

 private:
  // What the updater's thread found: the feed's body, or why not.
  struct Fetched {
    std::optional<std::string> body;
    std::string error;                        // the read failed
    std::optional<std::string> threadFailure;  // something threw on the thread
  };

  // Reads the feed on a new thread and hands the outcome back to the main
  // thread; throws when the thread cannot be created.
  void startWorker();
  void finishCheck(Fetched fetched);

  Bundle host_;
  Bundle application_;
  UserDriver& driver_;
  UpdaterDelegate& delegate_;
  std::optional<std::string> feedUrl_;
  FeedReader readFeed_;
  bool checking_ = false;
  std::thread worker_;
  std::shared_ptr<std::atomic<bool>> cancel_;
  std::unique_ptr<QObject> context_;  // owner of the hand-back to the main thread
};

}  // namespace orvant::updater
