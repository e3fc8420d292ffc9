// The receive buffer of one raw gaze connection: bytes in, complete lines out.
//
// Lines end at a line feed (0x0A); the line feed is not part of the line. A
// pending line may grow to `kMaxLineBytes`; a line that grows past it is
// discarded as a whole, up to and including its line feed, and the lines after
// it are handled as usual. The buffer therefore never holds more than the bound
// plus one read, however long a client writes without a line feed.
//
// Thread: one buffer belongs to one connection on brevix's main thread.
#ifndef ORVANT_ENGINE_APP_INPUT_LINE_BUFFER_H_
#define ORVANT_ENGINE_APP_INPUT_LINE_BUFFER_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace orvant {

class InputLineBuffer {
 public:
  static constexpr size_t kMaxLineBytes = 1024 * 1024;

  explicit InputLineBuffer(size_t maxLineBytes = kMaxLineBytes) : maxLineBytes_(maxLineBytes) {}

  // Appends received bytes and returns the lines they complete, in order, as raw
  // bytes (not yet decoded).
  std::vector<std::string> append(std::string_view bytes);

  // Bytes held for the pending line.
  size_t pendingBytes() const { return pending_.size(); }
  // True while the rest of an over-long line is being skipped.
  bool isDiscarding() const { return discarding_; }

 private:
  size_t maxLineBytes_;
  std::string pending_;
  bool discarding_ = false;
};

}  // namespace orvant

#endif  // ORVANT_ENGINE_APP_INPUT_LINE_BUFFER_H_
