/*
 * Test helpers for the calibration tests. TestFolder makes a unique temporary folder and deletes
 * it with its contents on destruction. writeFile and readFile move whole files as raw bytes and
 * throw on failure. ScopedEnv sets or unsets one environment variable and restores the earlier
 * state when it goes. utcTime and fileTime build fixed instants and their file-date form.
 */
#include "vantrel/calibration/tests/test_folder.h"

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace orvant::testing_support {

namespace fs = std::filesystem;

TestFolder::TestFolder() {
  std::string pattern = (fs::temp_directory_path() / "orvant-calibration-XXXXXX").string();
  // mkdtemp replaces the trailing XXXXXX in place, so the pattern must be a writable buffer.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  // Resolving symbolic links and relative parts once lets tests compare this path with resolved
  // paths.
  path_ = fs::canonical(pattern);
}

TestFolder::~TestFolder() {
  std::error_code ec;
  // A test may have taken the write permission away from a folder.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_directory(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

void writeFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  // Checked after the write, so a file that could not be opened fails here too.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  // Stream-buffer iterators read every byte, whitespace included, without formatting.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

ScopedEnv::ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
  // When the variable was unset, old_ stays empty and the destructor unsets it again.
  if (const char* old = std::getenv(name)) old_ = old;
  apply(value);
}

ScopedEnv::~ScopedEnv() { apply(old_); }

void ScopedEnv::apply(const std::optional<std::string>& value) {
  if (value) {
    setenv(name_.c_str(), value->c_str(), /*overwrite=*/1);
  } else {
    unsetenv(name_.c_str());
  }
  // Re-reads TZ so that later localtime_r calls, such as DateFormatter's local zone, see the new
  // value.
  if (name_ == "TZ") tzset();
}

WallTime utcTime(int year, unsigned month, unsigned day, int hour, int minute, int second, int millisecond) {
  using namespace std::chrono;
  // The parts are added as durations, so an hour of 25 carries into the next day.
  return WallTime{sys_days{std::chrono::year{year} / month / day}} + hours{hour} + minutes{minute} + seconds{second} +
         milliseconds{millisecond};
}

fs::file_time_type fileTime(WallTime time) {
  // Microseconds are widened to nanoseconds before the clock conversion, keeping the value exact.
  return std::chrono::file_clock::from_sys(std::chrono::time_point_cast<std::chrono::nanoseconds>(time));
}

}  // namespace orvant::testing_support
