/*
 * Checks a web feed for a newer release of the host application and reports the result to the user
 * interface. On the main thread, checkForUpdates asks the delegate for permission and starts a
 * worker thread. The worker reads the feed (libcurl unless replaced) and queues finishCheck back
 * onto the main thread. finishCheck then parses the feed, picks the newest allowed release and
 * sends exactly one outcome to the driver. The worker and the Updater share only a cancel flag and
 * the context object; the destructor sets the flag, joins the thread and only then drops the
 * context.
 */
#include "platform/updater/updater.h"

#include <algorithm>
#include <cctype>
#include <new>
#include <tuple>

#include <curl/curl.h>
#include <QObject>
#include <QMetaObject>

#include "base/bounded_json.h"

namespace orvant::updater {
namespace {

// A feed lists a handful of releases; anything far larger is refused.
constexpr size_t kMaxFeedBytes = 1u << 20;
constexpr long kTimeoutSeconds = 30;
constexpr long kConnectTimeoutSeconds = 10;

// Shared by both libcurl callbacks of one transfer. The flags record why collect stopped the
// transfer, so fetch can report that cause instead of libcurl's generic write error.
struct FetchState {
  std::string body;
  bool tooLarge = false;
  bool outOfMemory = false;
  const std::atomic<bool>* cancel = nullptr;
};

size_t collect(char* data, size_t size, size_t count, void* user) {
  auto* state = static_cast<FetchState*>(user);
  const size_t bytes = size * count;
  // Adding before comparing cannot overflow at these sizes. With 1,048,000 bytes held and a
  // 1,000-byte chunk, the sum 1,049,000 exceeds 1,048,576, so the transfer stops with nothing of
  // that chunk kept.
  if (state->body.size() + bytes > kMaxFeedBytes) {
    state->tooLarge = true;
    return 0;  // aborts the transfer
  }
  // A C callback: nothing may be thrown through libcurl.
  try {
    state->body.append(data, bytes);
  } catch (const std::bad_alloc&) {
    state->outOfMemory = true;
    return 0;
  }
  return bytes;
}

int progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* state = static_cast<FetchState*>(user);
  // A non-zero return makes libcurl abort the transfer, so a set cancel flag ends the read at the
  // next progress call.
  return state->cancel && state->cancel->load() ? 1 : 0;
}

// Reads `url` (http or https only, also across redirects). Nothing with
// `error` set on failure.
std::optional<std::string> fetch(const std::string& url, const std::atomic<bool>& cancel, std::string* error) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    *error = "the transfer could not be set up";
    return std::nullopt;
  }
  FetchState state;
  state.cancel = &cancel;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, kTimeoutSeconds);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  // Without this, libcurl may use signals for timeouts, which does not work in a program whose
  // transfers run on other threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // With this option, an HTTP status of 400 or above ends the transfer as
  // CURLE_HTTP_RETURNED_ERROR instead of returning the error page as the body.
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "Orvant-updater");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &state);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &state);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  const CURLcode code = curl_easy_perform(curl);
  long status = 0;
  // The status must be read before the cleanup frees the handle. It is only used in the message
  // for an HTTP error.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  // Checked before the result code: a size refusal also ends as a write error, and the byte limit
  // is the more useful message.
  if (state.tooLarge) {
    *error = "the feed is larger than " + std::to_string(kMaxFeedBytes) + " bytes";
    return std::nullopt;
  }
  // Rethrown only after the handle is freed. The worker thread catches it and reports it as a
  // thread failure.
  if (state.outOfMemory) throw std::bad_alloc();
  if (code != CURLE_OK) {
    *error = code == CURLE_HTTP_RETURNED_ERROR ? "the server answered with status " + std::to_string(status)
                                               : std::string(curl_easy_strerror(code));
    return std::nullopt;
  }
  return std::move(state.body);
}

bool isHttpAddress(const std::string& url) {
  std::string lower = url;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return (lower.starts_with("http://") || lower.starts_with("https://")) && lower.find_first_of(" \t\r\n") == std::string::npos;
}

// A version component split into its leading number and the rest.
struct Component {
  std::string digits;  // without leading zeros
  std::string rest;
};

// "010rc1" gives digits "10" and rest "rc1". "000" and "abc" give empty digits, so an empty digit
// string stands for zero and compares equal to "0".
Component splitComponent(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
  std::string digits = text.substr(0, i);
  // find_first_not_of returns npos when every digit is a zero. The min with size then erases them
  // all rather than passing npos on.
  digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
  return {digits, text.substr(i)};
}

// An empty text or an empty piece between dots becomes an empty part. "1..2" gives "1", "" and
// "2".
std::vector<std::string> splitDots(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return parts;
}

}  // namespace

// Returns -1, 0 or 1, never the raw difference from string compare.
int compareVersions(const std::string& a, const std::string& b) {
  const std::vector<std::string> left = splitDots(a);
  const std::vector<std::string> right = splitDots(b);
  for (size_t i = 0; i < std::max(left.size(), right.size()); ++i) {
    // The shorter version is padded with "0", so "1" and "1.0.0" compare equal.
    const Component l = splitComponent(i < left.size() ? left[i] : "0");
    const Component r = splitComponent(i < right.size() ? right[i] : "0");
    // Numbers of any length compare by length first, then digit by digit.
    if (l.digits.size() != r.digits.size()) return l.digits.size() < r.digits.size() ? -1 : 1;
    if (const int c = l.digits.compare(r.digits); c != 0) return c < 0 ? -1 : 1;
    // A suffix after the number ("1.0-beta", "1.0rc1", "1.0x") marks a
    // pre-release: it ranks below the plain number, never above it; two
    // suffixes compare as text.
    if (l.rest.empty() != r.rest.empty()) return l.rest.empty() ? 1 : -1;
    if (const int c = l.rest.compare(r.rest); c != 0) return c < 0 ? -1 : 1;
  }
  return 0;
}

// A single bad release fails the whole feed, and `error` may be null. Releases come back in feed
// order, and later choices rely on that order.
std::optional<std::vector<UpdateItem>> parseFeed(const std::string& body, std::string* error) {
  std::string reason;
  std::optional<nlohmann::json> document = readBoundedJson(body, &reason);
  // The lambda returns std::nullopt_t, which converts to the function's optional return type at
  // each `return fail(...)`.
  auto fail = [error](std::string text) {
    if (error) *error = std::move(text);
    return std::nullopt;
  };
  if (!document) return fail("the feed is not JSON: " + reason);
  if (!document->is_object() || !document->contains("releases") || !(*document)["releases"].is_array()) {
    return fail("the feed has no \"releases\" list");
  }
  std::vector<UpdateItem> items;
  size_t index = 0;
  for (const nlohmann::json& entry : (*document)["releases"]) {
    // Counts from 1, so the messages name releases as a reader counts them.
    ++index;
    if (!entry.is_object() || !entry.contains("version") || !entry["version"].is_string() ||
        entry["version"].get<std::string>().empty()) {
      return fail("release " + std::to_string(index) + " of the feed has no version");
    }
    UpdateItem item;
    item.version = entry["version"].get<std::string>();
    for (auto [key, field] : {std::pair{"channel", &item.channel}, std::pair{"url", &item.url}}) {
      // A missing or null "channel" or "url" leaves the field empty. An empty channel means the
      // default one.
      if (!entry.contains(key) || entry[key].is_null()) continue;
      if (!entry[key].is_string()) return fail("release " + std::to_string(index) + " has a \"" + key + "\" that is not text");
      *field = entry[key].get<std::string>();
    }
    // The feed's texts end up in a dialog; none may be longer than a release
    // could need.
    for (auto [key, field, limit] : {std::tuple{"version", &item.version, kMaxVersionBytes},
                                     std::tuple{"channel", &item.channel, kMaxChannelBytes},
                                     std::tuple{"url", &item.url, kMaxUrlBytes}}) {
      // The limits are in bytes of the UTF-8 text, not in characters.
      if (field->size() > limit) {
        return fail("release " + std::to_string(index) + " has a \"" + key + "\" longer than " +
                    std::to_string(limit) + " bytes");
      }
    }
    items.push_back(std::move(item));
  }
  return items;
}

std::string describeOutcome(const CheckOutcome& outcome, const std::string& appName) {
  switch (outcome.kind) {
    case CheckOutcome::Kind::updateAvailable: {
      // "?" covers an outcome built without an item, which finishCheck never does for this kind.
      std::string text = appName + " " + (outcome.item ? outcome.item->version : std::string("?")) +
                         " is available; you have " + outcome.currentVersion +
                         ".\n\nInstall it through your system's package manager; " + appName +
                         " does not download or install updates itself.";
      if (outcome.item && !outcome.item->url.empty()) text += "\n\nAbout this release: " + outcome.item->url;
      return text;
    }
    case CheckOutcome::Kind::upToDate:
      return "You're up to date: " + appName + " " + outcome.currentVersion + " is the newest version available.";
    case CheckOutcome::Kind::refused:
      // The delegate's refusal text is shown as it stands, with no prefix.
      return outcome.error ? outcome.error->description : std::string("The update check was refused.");
    case CheckOutcome::Kind::failed:
      return "Could not check for updates: " + (outcome.error ? outcome.error->description : std::string("unknown error")) + ".";
  }
  // Reached only for a kind value outside the four enumerators.
  return std::string();
}

// The context QObject is created on the constructing thread, so hand-backs queued to it run in
// that thread's event loop.
Updater::Updater(Bundle hostBundle, Bundle applicationBundle, UserDriver& driver, UpdaterDelegate& delegate)
    : host_(std::move(hostBundle)),
      application_(std::move(applicationBundle)),
      driver_(driver),
      delegate_(delegate),
      readFeed_(fetch),
      cancel_(std::make_shared<std::atomic<bool>>(false)),
      context_(std::make_unique<QObject>()) {}

Updater::~Updater() {
  // Setting the flag first makes a running read abort through its progress callback, and makes the
  // worker skip the hand-back before the join below waits for it.
  cancel_->store(true);
  if (worker_.joinable()) worker_.join();
  // The context goes last: a hand-back still queued for it is dropped with it.
  context_.reset();
}

bool Updater::start(UpdaterError* error) {
  // Calling start again after a success does nothing. feedUrl_ is only set once every check
  // passes, and started() tests exactly that.
  if (started()) return true;
  const std::optional<std::string> feed = host_.stringValue(kFeedUrlKey);
  if (!feed || feed->empty()) {
    if (error) {
      *error = {kUpdaterErrorDomain, kNoFeed,
                "the bundle's Info.plist (" + host_.infoPlistPath().string() + ") names no update feed (" +
                    kFeedUrlKey + ")"};
    }
    return false;
  }
  if (!isHttpAddress(*feed)) {
    if (error) {
      *error = {kUpdaterErrorDomain, kNoFeed,
                std::string("the update feed named by ") + kFeedUrlKey + " is not an http or https address"};
    }
    return false;
  }
  feedUrl_ = *feed;
  return true;
}

void Updater::checkForUpdates() {
  if (!started() || checking_) return;
  if (std::optional<UpdaterError> refusal = delegate_.mayPerformUpdateCheck(*this)) {
    CheckOutcome outcome;
    outcome.kind = CheckOutcome::Kind::refused;
    // Here a bundle without a short version gives "", while finishCheck uses "0".
    outcome.currentVersion = host_.shortVersion().value_or("");
    outcome.error = std::move(refusal);
    driver_.showCheckOutcome(outcome);
    return;
  }
  checking_ = true;
  // A thread from an earlier check may not have returned yet. Assigning to a joinable std::thread
  // calls std::terminate, so it is joined first.
  if (worker_.joinable()) worker_.join();
  try {
    startWorker();
  } catch (const std::exception& e) {
    // The check never got its thread (the system refused one, or memory ran
    // out): it ends here as failed, as a failure on its thread ends it, and
    // the next check may run.
    checking_ = false;
    // finishCheck is called directly here, on the main thread, so the delegate and the driver hear
    // about this failure before checkForUpdates returns.
    Fetched fetched;
    fetched.threadFailure = std::string("its thread could not be started: ") + e.what();
    finishCheck(std::move(fetched));
  }
}

void Updater::startWorker() {
  // The URL, reader and cancel flag are copied into the thread. A reader replaced during a check
  // only affects the next one.
  worker_ = std::thread([this, url = *feedUrl_, read = readFeed_, cancel = cancel_, context = context_.get()] {
    // The updater thread's outermost frame: whatever the read throws ends
    // this check as failed, told to the delegate and the driver on the main
    // thread, never std::terminate.
    Fetched fetched;
    try {
      fetched.body = read(url, *cancel, &fetched.error);
    } catch (const std::exception& e) {
      fetched.body.reset();
      fetched.threadFailure = e.what();
    } catch (...) {
      fetched.body.reset();
      fetched.threadFailure = "unknown exception";
    }
    // Set only by the destructor. Returning here means no hand-back is queued for an Updater that
    // is being destroyed.
    if (cancel->load()) return;
    try {
      // QueuedConnection posts the call to the context object's thread, so finishCheck never runs
      // on the worker.
      QMetaObject::invokeMethod(
          context, [this, fetched = std::move(fetched)]() mutable { finishCheck(std::move(fetched)); },
          Qt::QueuedConnection);
    } catch (...) {
      // Not even the hand-back could be made (memory ran out): the check
      // stays unfinished, and the process lives on.
    }
  });
}

void Updater::finishCheck(Fetched fetched) {
  // Cleared first, so any return below leaves a new check free to start.
  checking_ = false;
  CheckOutcome outcome;
  // A bundle without a short version counts as "0", so any release newer than zero is offered.
  outcome.currentVersion = host_.shortVersion().value_or("0");
  if (fetched.threadFailure) {
    delegate_.updaterThreadFailed(*this, *fetched.threadFailure);
    outcome.kind = CheckOutcome::Kind::failed;
    outcome.error = UpdaterError{kUpdaterErrorDomain, kCheckFailed, "the update check failed (" + *fetched.threadFailure + ")"};
    driver_.showCheckOutcome(outcome);
    return;
  }
  const std::optional<std::string>& body = fetched.body;
  const std::string& fetchError = fetched.error;
  if (!body) {
    outcome.kind = CheckOutcome::Kind::failed;
    outcome.error = UpdaterError{kUpdaterErrorDomain, kFeedUnreadable, "the update feed could not be read (" + fetchError + ")"};
    driver_.showCheckOutcome(outcome);
    return;
  }
  std::string parseError;
  std::optional<std::vector<UpdateItem>> items = parseFeed(*body, &parseError);
  if (!items) {
    outcome.kind = CheckOutcome::Kind::failed;
    outcome.error = UpdaterError{kUpdaterErrorDomain, kFeedMalformed, parseError};
    driver_.showCheckOutcome(outcome);
    return;
  }
  const std::set<std::string> channels = delegate_.allowedChannels(*this);
  std::optional<UpdateItem> newest;
  for (const UpdateItem& item : *items) {
    // A release without a channel always passes. Any other release passes only if the delegate
    // allowed its channel.
    if (!item.channel.empty() && !channels.contains(item.channel)) continue;
    if (compareVersions(item.version, outcome.currentVersion) <= 0) continue;
    // Only a strictly greater version replaces the current choice, so of two equal versions the
    // one listed first is kept. With current "1.2" and allowed releases "1.3-beta" and "1.3", both
    // are newer, and "1.3" wins because its suffix-free component ranks higher.
    if (!newest || compareVersions(item.version, newest->version) > 0) newest = item;
  }
  if (!newest) {
    outcome.kind = CheckOutcome::Kind::upToDate;
    driver_.showCheckOutcome(outcome);
    return;
  }
  // Set before the delegate is asked, so a refused outcome still carries the release that was
  // found.
  outcome.item = newest;
  if (std::optional<UpdaterError> refusal = delegate_.shouldProceedWithUpdate(*this, *newest)) {
    outcome.kind = CheckOutcome::Kind::refused;
    outcome.error = std::move(refusal);
  } else {
    outcome.kind = CheckOutcome::Kind::updateAvailable;
  }
  driver_.showCheckOutcome(outcome);
}

}  // namespace orvant::updater
