// Helpers of the calibration tests: a fresh temporary folder per test, whole
// files, environment variables set for one test, and fixed calendar times.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "vantrel/calibration/wall_time.h"

namespace orvant::testing_support {

// A new, empty folder under the temporary folder, removed with everything in
// it when the object goes.
class TestFolder {
 public:
  TestFolder();
  ~TestFolder();
  TestFolder(const TestFolder&) = delete;
  TestFolder& operator=(const TestFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

void writeFile(const std::filesystem::path& path, const std::string& bytes);
std::string readFile(const std::filesystem::path& path);

// Sets (or, with no value, unsets) one environment variable and puts the old
// value back when it goes; "TZ" takes effect at once.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void apply(const std::optional<std::string>& value);

  std::string name_;
  std::optional<std::string> old_;
};

// A UTC calendar time.
WallTime utcTime(int year, unsigned month, unsigned day, int hour, int minute, int second, int millisecond);

// The same instant as a file date, for setting modification dates.
std::filesystem::file_time_type fileTime(WallTime time);

}  // namespace orvant::testing_support
