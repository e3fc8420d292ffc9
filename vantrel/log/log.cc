#include "vantrel/log/log.h"

#include <mutex>

#include "base/log_line.h"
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

void writeEscaped(std::string_view prefix, std::string_view rawMessage) {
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
  writeLogLine(prefix, message);
}

}  // namespace

void logErr(std::string_view message) { writeEscaped(kGazeLogPrefix, message); }

void logUnprefixed(std::string_view line) { writeEscaped(/*prefix=*/"", line); }

void setLogSinkForTesting(std::function<void(const std::string& message)> newSink) {
  std::lock_guard<std::mutex> guard(sinkMutex());
  sink() = std::move(newSink);
}

}  // namespace orvant
