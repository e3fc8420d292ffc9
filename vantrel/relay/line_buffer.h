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
// cannot make the buffer grow without bound. A caller that shares a bound
// among many buffers passes the bytes this one may keep pending after an
// append (`pendingAllowance`); a pending line that would outgrow it is
// discarded the same way.
//
// The buffer holds memory only for what its peer really sent: nothing is
// reserved up front, and the room of a finished or discarded line is given
// back.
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
  // At most `pendingAllowance` bytes (and never more than the line bound)
  // stay pending afterwards.
  std::vector<std::string> append(std::string_view bytes,
                                  std::size_t pendingAllowance = static_cast<std::size_t>(-1));

  // Bytes held for the pending line.
  std::size_t pendingBytes() const { return pending_.size(); }
  // Memory held for it (at least `pendingBytes`).
  std::size_t pendingCapacity() const { return pending_.capacity(); }
  // True while the rest of an over-long line is being skipped.
  bool isDiscarding() const { return discarding_; }

 private:
  // Ends the pending line: its text is forgotten and, past a small size,
  // its memory given back.
  void releasePending();

  std::size_t maxLineBytes_;
  std::string pending_;
  bool discarding_ = false;
  // The last byte seen while discarding was a carriage return.
  bool discardAfterCr_ = false;
};

}  // namespace orvant
