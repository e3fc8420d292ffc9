// Helpers of the calibration tests: a fresh temporary folder per test, whole
// files, environment variables set for one test, and fixed calendar times.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "testing/support/test_support.h"
#include "vantrel/calibration/wall_time.h"

namespace orvant::test_support {

// A new, empty folder under the temporary folder, removed with everything in
// it when the object goes.
using TestFolder = TemporaryFolder;

// A UTC calendar time.
inline WallTime utcTime(int year, unsigned month, unsigned day, int hour, int minute, int second, int millisecond) {
  using namespace std::chrono;
  return WallTime{sys_days{std::chrono::year{year} / month / day}} + hours{hour} + minutes{minute} + seconds{second} +
         milliseconds{millisecond};
}

// The same instant as a file date, for setting modification dates.
inline std::filesystem::file_time_type fileTime(WallTime time) {
  return std::chrono::file_clock::from_sys(std::chrono::time_point_cast<std::chrono::nanoseconds>(time));
}

}  // namespace orvant::test_support
