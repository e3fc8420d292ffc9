// The receive buffer of one gaze connection (engine client or relay client):
// bytes in, complete lines out.
//
// A line ends at a line feed that does not follow a carriage return: a CR LF
// pair counts as one character, as in the text splitting of the peers' own
// code, and never ends a line (both protocols send bare line feeds). Lines are
// returned as UTF-8 text with invalid sequences replaced by U+FFFD, without
// their line feed.
//
// A pending line may grow to `kMaxLineBytes`; a line that grows past it is
// discarded as a whole, up to and including its line feed, and the lines
// after it are handled as usual, so one peer that never sends a line feed
// cannot make the buffer grow without bound.
//
// Thread: one buffer belongs to one connection and its thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace orvant {

class GazeLineBuffer {
 public:
  static constexpr std::size_t kMaxLineBytes = 1024 * 1024;

  explicit GazeLineBuffer(std::size_t maxLineBytes = kMaxLineBytes) : maxLineBytes_(maxLineBytes) {}

  // Appends received bytes and returns the lines they complete, in order.
  std::vector<std::string> append(std::string_view bytes);

  // Bytes held for the pending line.
  std::size_t pendingBytes() const { return pending_.size(); }
  // True while the rest of an over-long line is being skipped.
  bool isDiscarding() const { return discarding_; }

 private:
  std::size_t maxLineBytes_;
  std::string pending_;
  bool discarding_ = false;
  // The last byte seen while discarding was a carriage return.
  bool discardAfterCr_ = false;
};

}  // namespace orvant
