// brevix's handling of what a raw gaze client sends: bytes arrive in reads of
// any size, the line buffer cuts them into lines (discarding over-long ones),
// each line is repaired to UTF-8 and handled, and every reply is serialised
// the way the server sends it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/app/gaze_protocol_state.h"
#include "engine/app/input_line_buffer.h"
#include "engine/app/status_line.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the size of each read; a small line bound lets the
  // fuzzer reach the discarding of over-long lines.
  const size_t readSize = 1 + data[0] % 64;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  orvant::InputLineBuffer buffer(/*maxLineBytes=*/4096);
  orvant::GazeProtocolState state("v25_mptask_coreml", "coreml_all", "mediapipe_tasks_c");
  while (!rest.empty()) {
    const std::string_view chunk = rest.substr(0, readSize);
    rest.remove_prefix(chunk.size());
    for (const std::string& line : buffer.append(chunk)) {
      for (const nlohmann::json& reply : state.handle(orvant::repairUtf8(line))) {
        const std::string text = orvant::statusLineText(reply);
        if (text.empty() || text.back() != '\n') __builtin_trap();
      }
    }
    if (buffer.pendingBytes() > 4096 + 64) __builtin_trap();
  }
  return 0;
}
