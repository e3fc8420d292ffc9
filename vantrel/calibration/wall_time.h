// Calendar time for file dates and file-name stamps, and a fixed-pattern date
// formatter.
//
// `WallTime` counts microseconds since 1970 UTC, wide enough for the distant
// past that stands in for a modification date that cannot be read.
//
// Thread: formatters are immutable after construction; any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace orvant {

using WallTime = std::chrono::sys_time<std::chrono::microseconds>;

// 0001-01-01 00:00:00 UTC: earlier than any real file date.
inline constexpr WallTime kDistantPast{std::chrono::sys_days{std::chrono::year{1} / 1 / 1}};

WallTime wallTimeNow();

// The file's content modification date, following symbolic links; nothing
// when it cannot be read.
std::optional<WallTime> modificationDate(const std::filesystem::path& file);

// Formats dates by a pattern of the fields "yyyy", "MM", "dd", "HH", "mm",
// "ss" and "SSS" (year, month, day, hour 00-23, minute, second, millisecond,
// all zero-padded); any other character is copied as it is. Times are shown
// in the process's local time zone or in UTC; locale-independent.
class DateFormatter {
 public:
  enum class Zone { local, utc };

  DateFormatter(std::string pattern, Zone zone) : pattern_(std::move(pattern)), zone_(zone) {}

  std::string format(WallTime time) const;

 private:
  std::string pattern_;
  Zone zone_;
};

}  // namespace orvant
