#include "vantrel/relay/line_buffer.h"

#include <algorithm>

#include <QByteArray>
#include <QString>

namespace orvant {
namespace {

// Invalid UTF-8 becomes U+FFFD, so a bad byte spoils one character, not the
// line.
std::string repairedUtf8(std::string_view bytes) {
  const QByteArray repaired =
      QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size())).toUtf8();
  return std::string(repaired.constData(), static_cast<std::size_t>(repaired.size()));
}

// The first line feed in `bytes` that ends a line: one not preceded by a
// carriage return (`previous` is the byte before `bytes`, 0 for none).
std::size_t findLineEnd(std::string_view bytes, char previous) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != '\n') continue;
    const char before = i == 0 ? previous : bytes[i - 1];
    if (before != '\r') return i;
  }
  return std::string_view::npos;
}

}  // namespace

// A finished line leaves at most this much room behind for the next one.
constexpr std::size_t kKeptCapacity = 4096;

void GazeLineBuffer::releasePending() {
  if (pending_.capacity() > kKeptCapacity) {
    std::string().swap(pending_);
  } else {
    pending_.clear();
  }
}

std::vector<std::string> GazeLineBuffer::append(std::string_view bytes, std::size_t pendingAllowance) {
  std::vector<std::string> lines;
  while (!bytes.empty()) {
    if (discarding_) {
      // Still inside an over-long line: drop everything up to its end.
      const std::size_t end = findLineEnd(bytes, discardAfterCr_ ? '\r' : '\0');
      if (end == std::string_view::npos) {
        discardAfterCr_ = bytes.back() == '\r';
        return lines;
      }
      discarding_ = false;
      discardAfterCr_ = false;
      bytes.remove_prefix(end + 1);
      continue;
    }
    const char previous = pending_.empty() ? '\0' : pending_.back();
    const std::size_t end = findLineEnd(bytes, previous);
    const std::string_view part = bytes.substr(0, end);
    // A line completed here leaves nothing pending; one that stays pending
    // must also fit the caller's allowance.
    const std::size_t limit = end == std::string_view::npos ? std::min(maxLineBytes_, pendingAllowance) : maxLineBytes_;
    if (pending_.size() + part.size() > limit) {
      releasePending();
      if (end == std::string_view::npos) {
        discarding_ = true;
        discardAfterCr_ = bytes.back() == '\r';
        return lines;
      }
    } else {
      pending_.append(part);
      if (end == std::string_view::npos) return lines;
      lines.push_back(repairedUtf8(pending_));
      releasePending();
    }
    bytes.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace orvant
