// An accuracy report file from the outbox: it decodes, or fails with the
// decode error; a decoded report encodes again and decodes to itself.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "accuracy/gaze_accuracy_report.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  orvant::GazeAccuracyReport report;
  try {
    report = orvant::GazeAccuracyReportCodec::decode(bytes);
  } catch (const orvant::GazeAccuracyReportDecodeError&) {
    return 0;
  }
  if (!(orvant::GazeAccuracyReportCodec::decode(orvant::GazeAccuracyReportCodec::encode(report)) == report)) {
    __builtin_trap();
  }
  return 0;
}
