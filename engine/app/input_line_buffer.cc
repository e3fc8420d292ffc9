/*
 * Splits received bytes at each line feed, keeps an unfinished line in `pending_` across calls,
 * and uses `discarding_` to skip the rest of a line that grew past `maxLineBytes_`.
 */
#include "engine/app/input_line_buffer.h"

namespace orvant {

std::vector<std::string> InputLineBuffer::append(std::string_view bytes) {
  std::vector<std::string> lines;
  while (!bytes.empty()) {
    const size_t feed = bytes.find('\n');
    const std::string_view part = bytes.substr(0, feed);
    if (discarding_) {
      // Still inside an over-long line: drop everything up to its line feed.
      if (feed == std::string_view::npos) return lines;
      discarding_ = false;
    } else if (pending_.size() + part.size() > maxLineBytes_) {
      pending_.clear();
      discarding_ = feed == std::string_view::npos;
      if (discarding_) return lines;
    } else {
      pending_.append(part);
      if (feed == std::string_view::npos) return lines;
      lines.push_back(std::move(pending_));
      pending_.clear();
    }
    // Skips the line feed; every path without one has already returned.
    bytes.remove_prefix(feed + 1);
  }
  return lines;
}

}  // namespace orvant
