/*
 * Produces WallTime values at microsecond precision from the system clock and from file
 * modification dates. Also formats a WallTime through a token pattern: the time is split into
 * calendar fields in UTC or local time, and each token is replaced by its zero-padded field.
 */
#include "vantrel/calibration/wall_time.h"

#include <cstdio>
#include <ctime>
#include <string_view>
#include <system_error>

namespace orvant {

namespace fs = std::filesystem;

WallTime wallTimeNow() { return std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now()); }

std::optional<WallTime> modificationDate(const fs::path& file) {
  std::error_code ec;
  const fs::file_time_type time = fs::last_write_time(file, ec);
  if (ec) return std::nullopt;
  // Flooring, not truncation, rounds dates before 1970 down.
  return std::chrono::floor<std::chrono::microseconds>(std::chrono::file_clock::to_sys(time));
}

std::string DateFormatter::format(WallTime time) const {
  // With floor, -0.25 s gives seconds -1 and millis 750, so milliseconds stay in 0-999.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(time - seconds).count();
  const std::time_t t = static_cast<std::time_t>(seconds.time_since_epoch().count());
  std::tm fields{};
  const bool converted = zone_ == Zone::utc ? gmtime_r(&t, &fields) != nullptr : localtime_r(&t, &fields) != nullptr;
  // When conversion fails, zeroed fields print as year 1900, month 01, day 00.
  if (!converted) fields = std::tm{};

  struct Field {
    std::string_view token;
    long long value;
    int width;
  };
  // Tokens are tried in this order at each position and are case-sensitive, so "MM" is month and
  // "mm" minute.
  const Field kFields[] = {
      {"yyyy", fields.tm_year + 1900LL, 4},
      {"MM", fields.tm_mon + 1LL, 2},
      {"dd", fields.tm_mday, 2},
      {"HH", fields.tm_hour, 2},
      {"mm", fields.tm_min, 2},
      {"ss", fields.tm_sec, 2},
      {"SSS", millis, 3},
  };

  std::string out;
  const std::string_view pattern = pattern_;
  size_t i = 0;
  while (i < pattern.size()) {
    bool matched = false;
    for (const Field& field : kFields) {
      if (pattern.substr(i, field.token.size()) == field.token) {
        char text[32];
        // Values are zero-padded to the width but never cut, so a five-digit year prints five
        // digits.
        std::snprintf(text, sizeof text, "%0*lld", field.width, field.value);
        out += text;
        i += field.token.size();
        matched = true;
        break;
      }
    }
    // An unmatched character is copied alone, so "yyy" stays "yyy".
    if (!matched) out += pattern[i++];
  }
  return out;
}

}  // namespace orvant
