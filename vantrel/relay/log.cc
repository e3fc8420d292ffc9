#include "vantrel/relay/log.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "base/outside_text.h"

namespace orvant {
namespace {

std::mutex& sinkMutex() {
  static std::mutex mutex;
  return mutex;
}

std::function<void(const std::string&)>& sink() {
  static std::function<void(const std::string&)> function;
  return function;
}

}  // namespace

void logErr(std::string_view rawMessage) {
  // Messages carry texts from outside (engine details, file and profile
  // names, peers' lines); escaping here keeps every message on one line of
  // its own whatever those texts hold.
  const std::string message = escapeOutsideText(rawMessage);
  {
    std::lock_guard<std::mutex> guard(sinkMutex());
    if (sink()) {
      sink()(message);
      return;
    }
  }
  std::string line;
  line.reserve(kGazeLogPrefix.size() + message.size() + 1);
  line.append(kGazeLogPrefix).append(message).push_back('\n');
  // One write for the whole line keeps lines of different threads apart; the
  // loop only finishes a write that a signal or a full pipe cut short.
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t written = ::write(STDERR_FILENO, data, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    data += written;
    left -= static_cast<std::size_t>(written);
  }
}

void setLogSinkForTesting(std::function<void(const std::string& message)> newSink) {
  std::lock_guard<std::mutex> guard(sinkMutex());
  sink() = std::move(newSink);
}

}  // namespace orvant
