// Profiles: the calibration files the application knows about, how folders
// are scanned for them, how files from elsewhere are copied into the managed
// storage folder without duplicates, and the names the profile picker shows.
//
// Nothing here throws or logs: a file that cannot be read or decoded is not a
// profile, a folder that cannot be listed contributes nothing, a modification
// date that cannot be read is the distant past. Files are never deleted.
//
// Thread: the calibration application's main thread; the formatters are
// initialised once even when first used from several threads.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/calibration/gaze_calibration.h"
#include "vantrel/calibration/wall_time.h"

namespace orvant {

// The absolute path with "." and ".." components resolved lexically (links
// are not followed) and without a trailing separator: the key under which
// files and folders are compared.
std::filesystem::path standardizedPath(const std::filesystem::path& path);

// One known calibration file. Built only by `CalibrationProfileScanner`.
struct CalibrationProfile {
  std::filesystem::path url;         // as found: listed in a folder or pinned
  WallTime modified = kDistantPast;  // content modification date
  LinearGazeCalibration calibration;

  // The file name without extension, with "calibration_", "_calibration" or
  // "calibration" (the first that occurs) removed and "_", "-" and spaces
  // trimmed; the plain name without extension when nothing is left.
  std::string shortName() const;

  // One "yyyy-MM-dd · name" title per profile, same order. With two or more
  // profiles whose short names share a prefix of at least 6 characters and
  // are all longer than it, the prefix is left out of every title.
  static std::vector<std::string> menuTitles(const std::vector<CalibrationProfile>& profiles);

  // Same file: the standardised locations are equal.
  friend bool operator==(const CalibrationProfile& a, const CalibrationProfile& b) {
    return standardizedPath(a.url) == standardizedPath(b.url);
  }
};

namespace CalibrationProfileScanner {

// "yyyy-MM-dd" in local time, for menu titles.
const DateFormatter& dayFormatter();

// A calibration file candidate by name: extension "json" in any case, and a
// lower-cased name without extension that contains "calibration" and does
// not end with "_samples".
bool isCandidateName(const std::filesystem::path& file);

// Reads and decodes one calibration file; nothing when it cannot be read, is
// larger than `GazeCalibrationStore::kMaxCalibrationFileBytes` or is not a
// calibration. The profile keeps `url` as given.
std::optional<CalibrationProfile> load(const std::filesystem::path& url);

// The candidates of each folder (not descending, hidden entries skipped) and
// the pinned files (no name rules), each file once, newest first, then by
// file name.
std::vector<CalibrationProfile> scan(const std::vector<std::filesystem::path>& directories,
                                     const std::vector<std::filesystem::path>& pinned);

}  // namespace CalibrationProfileScanner

namespace CalibrationProfileImporter {

// "yyyyMMdd-HHmmss-SSS" in UTC, for the names of imported copies.
const DateFormatter& importedTimestampFormatter();

// Imports every candidate of every source folder (a folder met twice is
// imported once); maps the standardised path of each imported source file to
// the location of its managed copy.
std::map<std::filesystem::path, std::filesystem::path> importProfiles(const std::vector<std::filesystem::path>& from,
                                                                      const std::filesystem::path& into);

// The managed copy of one readable calibration file: the file itself when it
// lies directly in `into`, else an existing copy with the same bytes, else a
// new copy under the source's name or, when that is taken, the source's name
// with "_imported_", the UTC stamp of the source's modification date and
// "-2" up to "-1000". Nothing when the source is not a readable calibration,
// `into` cannot be created or no name is free.
std::optional<std::filesystem::path> importProfile(const std::filesystem::path& source,
                                                   const std::filesystem::path& into);

// Writes `bytes` to `to` only when nothing is there yet, then gives it the
// modification date of `from` when that can be read. Returns whether the
// file was written.
bool writeCopy(std::string_view bytes, const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace CalibrationProfileImporter

}  // namespace orvant
