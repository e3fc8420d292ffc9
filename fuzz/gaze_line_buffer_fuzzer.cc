// The receive side that the calibration application's engine client and its
// relay share: bytes arrive in reads of any size, the line buffer cuts them
// into lines (discarding over-long ones, repairing UTF-8), and each line is
// read as JSON the way both handlers read it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <QString>

#include "base/bounded_json.h"
#include "vantrel/relay/line_buffer.h"

namespace {

constexpr std::size_t kBound = 4096;

bool isValidUtf8(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toUtf8() ==
         QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t readSize = 1 + data[0] % 64;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  orvant::GazeLineBuffer buffer(kBound);
  while (!rest.empty()) {
    const std::string_view chunk = rest.substr(0, readSize);
    rest.remove_prefix(chunk.size());
    for (const std::string& line : buffer.append(chunk)) {
      // A line is repaired text of at most the bound (each bad byte may grow
      // to the three bytes of U+FFFD).
      if (line.size() > 3 * kBound || !isValidUtf8(line)) __builtin_trap();
      orvant::readBoundedJson(line);
    }
    if (buffer.pendingBytes() > kBound) __builtin_trap();
  }
  return 0;
}
