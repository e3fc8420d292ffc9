// A calibration file as the profile scan, an import or the start-up reads it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vantrel/calibration/gaze_calibration.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  orvant::LinearGazeCalibration::decode(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
