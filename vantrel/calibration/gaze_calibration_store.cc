/*
 * Implements the store's file conventions. scalarsOf splits text into UTF-8 scalars with their
 * byte ranges, which lets safeFilenameComponent and trimmedWhitespace replace or trim whole
 * characters instead of single bytes. calibrationStem builds a stem from the ids, or from the
 * fallback file's stem once its history stamp is cut off. saveCalibration appends a stamp from
 * historyTimestampFormatter and tries numbered names until an exclusive atomic write succeeds.
 * Both encoders refuse non-finite values before anything touches the disk, and readCalibrationFile
 * caps the read size before decoding.
 */
#include "vantrel/calibration/gaze_calibration_store.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <limits>
#include <system_error>

#include <nlohmann/json.hpp>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "base/atomic_file.h"
#include "vantrel/calibration/application_support.h"
#include "vantrel/calibration/calibration_files.h"
#include "vantrel/log/log.h"

namespace orvant {

namespace fs = std::filesystem;

namespace {

// One decoded scalar and its half-open byte range [begin, end) in the source text, so callers can
// copy the original bytes of a kept scalar or cut the text on scalar boundaries.
struct Scalar {
  UChar32 value;  // negative for a byte that is not UTF-8
  size_t begin;
  size_t end;
};

// Consecutive Scalars cover the bytes with no gaps and in order; for text longer than the 32-bit
// cap, bytes past the cap get no Scalar at all.
std::vector<Scalar> scalarsOf(std::string_view text) {
  std::vector<Scalar> scalars;
  // ICU indexes with 32-bit integers; longer texts are not names.
  const int32_t length = static_cast<int32_t>(std::min<size_t>(text.size(), std::numeric_limits<int32_t>::max()));
  int32_t i = 0;
  while (i < length) {
    const int32_t begin = i;
    UChar32 c;
    // U8_NEXT moves i forward by at least one byte on every step, so the loop always ends; an
    // ill-formed sequence sets c negative and does not stop the walk.
    U8_NEXT(text.data(), i, length, c);
    scalars.push_back({c, static_cast<size_t>(begin), static_cast<size_t>(i)});
  }
  return scalars;
}

// The three punctuation marks are checked first because their categories are not L, M or N; a
// negative value is refused before U_GET_GC_MASK sees it.
bool isKeptScalar(UChar32 c) {
  if (c == '.' || c == '_' || c == '-') return true;
  if (c < 0) return false;
  return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

// Byte-wise trim by a set of ASCII characters, which cannot cut into a multi-byte UTF-8 scalar;
// e.g. "-_a.b_" trimmed by "._-" gives "a.b", and "--" gives "".
std::string trimmedOf(std::string_view text, std::string_view characters) {
  const size_t first = text.find_first_not_of(characters);
  if (first == std::string_view::npos) return "";
  const size_t last = text.find_last_not_of(characters);
  return std::string(text.substr(first, last - first + 1));
}

// Trims Unicode white space and line breaks from both ends.
std::string trimmedWhitespace(std::string_view text) {
  // Works on scalars so that a multi-byte space is removed whole; an ill-formed byte stops the
  // trim as visible text would.
  const std::vector<Scalar> scalars = scalarsOf(text);
  size_t first = 0;
  size_t last = scalars.size();
  while (first < last && scalars[first].value >= 0 && u_isUWhiteSpace(scalars[first].value)) ++first;
  while (last > first && scalars[last - 1].value >= 0 && u_isUWhiteSpace(scalars[last - 1].value)) --last;
  // Reached when the text is empty or every scalar in it is white space.
  if (first == last) return "";
  // Cuts at the byte offsets of the first and last kept scalars, so the text between them, inner
  // white space included, is copied unchanged.
  return std::string(text.substr(scalars[first].begin, scalars[last - 1].end - scalars[first].begin));
}

// Empty text does not count as digits, so a bare "-" suffix fails in isHistoryStampTail.
bool isAsciiDigits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// Whether `tail` is, in full, a history stamp with an optional suffix: the
// regular expression "_[0-9]{8}-[0-9]{6}-[0-9]{3}(?:-[0-9]+)?" up to the end.
bool isHistoryStampTail(std::string_view tail) {
  // 20 bytes: the underscore, 8 digits, a dash at offset 9, 6 digits at 10..15, a dash at 16 and 3
  // digits at 17..19.
  constexpr size_t kStampLength = 1 + 8 + 1 + 6 + 1 + 3;
  if (tail.size() < kStampLength) return false;
  // The length check above guarantees that offsets 0 to 19 exist.
  if (tail[0] != '_' || tail[9] != '-' || tail[16] != '-') return false;
  if (!isAsciiDigits(tail.substr(1, 8)) || !isAsciiDigits(tail.substr(10, 6)) || !isAsciiDigits(tail.substr(17, 3))) {
    return false;
  }
  const std::string_view suffix = tail.substr(kStampLength);
  // Any text after the stamp must be a dash followed by at least one digit: "-2" passes, while "-"
  // alone or "-2x" fails.
  return suffix.empty() || (suffix[0] == '-' && isAsciiDigits(suffix.substr(1)));
}

// An absent value counts as finite, so only an accuracy value that is present and not finite
// blocks encoding.
bool isFinite(const std::optional<double>& value) { return !value || std::isfinite(*value); }

// The file is in place but its folder entry may not survive a power loss:
// worth a line in vantrel's log, not a failed save.
void logFolderNotFlushed(const fs::path& folder, int error) {
  logErr("calibration folder " + folder.string() + " was written but not flushed to disk: " +
         std::generic_category().message(error));
}

}  // namespace

// Only builds the path; nothing is created and nothing is checked on disk.
fs::path GazeCalibrationStore::directoryFor(const std::optional<fs::path>& applicationSupport) {
  const fs::path base = applicationSupport ? *applicationSupport : temporaryDirectory();
  return base / "Kelvo" / "gaze";
}

// Function-local static: applicationSupportDirectory() is consulted on the first call only, and
// later calls return that same path.
const fs::path& GazeCalibrationStore::directory() {
  static const fs::path kDirectory = directoryFor(applicationSupportDirectory());
  return kDirectory;
}

// Three outcomes: the capped read fails (tooLarge, or unreadable for any other failure, with bytes
// left empty), the bytes do not decode (notACalibration, bytes kept), or success.
GazeCalibrationStore::CalibrationFileRead GazeCalibrationStore::readCalibrationFile(const fs::path& path) {
  CalibrationFileRead read;
  // If readAll fails without writing `error`, the failure is still reported as unreadable.
  RegularFileError error = RegularFileError::unreadable;
  std::optional<std::string> bytes = calibration_files::readAll(path, kMaxCalibrationFileBytes, &error);
  if (!bytes) {
    read.error = error == RegularFileError::tooLarge ? CalibrationFileRead::Error::tooLarge
                                                     : CalibrationFileRead::Error::unreadable;
    return read;
  }
  read.bytes = std::move(*bytes);
  read.calibration = LinearGazeCalibration::decode(read.bytes);
  read.error = read.calibration ? CalibrationFileRead::Error::none : CalibrationFileRead::Error::notACalibration;
  return read;
}

// The "64 KiB" in the text is kMaxCalibrationFileBytes, 64 * 1024.
std::string GazeCalibrationStore::calibrationFileTooLargeLine(const fs::path& path) {
  return "calibration file refused (larger than 64 KiB): " + path.string();
}

// The pattern gives 8, 6 and 3 digit groups joined by dashes, the shape isHistoryStampTail matches
// after the "_" that saveCalibration puts before the stamp.
const DateFormatter& GazeCalibrationStore::historyTimestampFormatter() {
  static const DateFormatter kFormatter("yyyyMMdd-HHmmss-SSS", DateFormatter::Zone::local);
  return kFormatter;
}

// Example: "Desk 2/Left" becomes "Desk_2_Left"; ".." is trimmed to nothing and becomes "profile",
// so the result never names a parent folder.
std::string GazeCalibrationStore::safeFilenameComponent(std::string_view text) {
  std::string safe;
  safe.reserve(text.size());
  for (const Scalar& scalar : scalarsOf(text)) {
    if (isKeptScalar(scalar.value)) {
      // A kept scalar keeps its original bytes; each other scalar or ill-formed byte becomes one
      // "_", so the result is never longer than the input and the reserve above is enough.
      safe.append(text.substr(scalar.begin, scalar.end - scalar.begin));
    } else {
      safe += '_';
    }
  }
  // Trimming runs after the replacement, so a leading space that has become "_" is trimmed as
  // well.
  std::string trimmed = trimmedOf(safe, "._-");
  return trimmed.empty() ? "profile" : trimmed;
}

// Example: modelId " m7 " and releaseId "r17" give "calibration_m7_r17"; an absent or blank id is
// skipped and leaves no stray "_".
std::string GazeCalibrationStore::calibrationStem(const std::optional<std::string>& modelId,
                                                  const std::optional<std::string>& releaseId,
                                                  const fs::path& fallbackURL) {
  std::string parts;
  for (const std::optional<std::string>* id : {&modelId, &releaseId}) {
    if (!*id) continue;
    // Trimmed before the emptiness check, so an id of white space alone counts as blank.
    const std::string trimmed = trimmedWhitespace(**id);
    if (trimmed.empty()) continue;
    if (!parts.empty()) parts += '_';
    parts += safeFilenameComponent(trimmed);
  }
  if (!parts.empty()) return "calibration_" + parts;

  // A file saved under a stem gives that stem again: its history stamp (and
  // a "-n" suffix) is taken off before the name is reused.
  std::string name = fallbackURL.stem().string();
  // Tries every start offset and cuts at the first one whose whole tail is a stamp, so
  // "calibration_m7_<stamp>-2" goes back to "calibration_m7".
  for (size_t at = 0; at < name.size(); ++at) {
    if (isHistoryStampTail(std::string_view(name).substr(at))) {
      name.erase(at);
      break;
    }
  }
  const std::string safe = safeFilenameComponent(name);
  // The check runs on the safe form, so a fallback name that already carries the prefix does not
  // get it twice.
  if (safe.rfind("calibration_", 0) == 0) return safe;
  return "calibration_" + safe;
}

// Every coefficient and each present accuracy value must be finite; nlohmann::json would dump NaN
// as null, which decode refuses as a missing coefficient.
std::optional<std::string> GazeCalibrationStore::encodeCalibration(const LinearGazeCalibration& calibration) {
  for (double value : {calibration.ax, calibration.bx, calibration.ay, calibration.by}) {
    if (!std::isfinite(value)) return std::nullopt;
  }
  if (!isFinite(calibration.accuracyMeanPx) || !isFinite(calibration.accuracyMedianPx) ||
      !isFinite(calibration.accuracyMaxPx)) {
    return std::nullopt;
  }
  // nlohmann::json keeps object keys sorted.
  nlohmann::json object = {
      {"ax", calibration.ax}, {"bx", calibration.bx}, {"ay", calibration.ay}, {"by", calibration.by}};
  // An accuracy key is written only when present; decode reads a missing key as absent, so absence
  // survives the round trip.
  if (calibration.accuracyMeanPx) object["accuracyMeanPx"] = *calibration.accuracyMeanPx;
  if (calibration.accuracyMedianPx) object["accuracyMedianPx"] = *calibration.accuracyMedianPx;
  if (calibration.accuracyMaxPx) object["accuracyMaxPx"] = *calibration.accuracyMaxPx;
  return object.dump(/*indent=*/2);
}

// An empty list encodes as "[]"; one non-finite value anywhere fails the whole encoding, so no
// partial array is returned.
std::optional<std::string> GazeCalibrationStore::encodeSamples(const std::vector<GazeCalibrationSample>& samples) {
  nlohmann::json array = nlohmann::json::array();
  for (const GazeCalibrationSample& sample : samples) {
    for (double value : {sample.rawX, sample.rawY, sample.targetX, sample.targetY}) {
      if (!std::isfinite(value)) return std::nullopt;
    }
    array.push_back(
        {{"rawX", sample.rawX}, {"rawY", sample.rawY}, {"targetX", sample.targetX}, {"targetY", sample.targetY}});
  }
  return array.dump(/*indent=*/2);
}

// The steps run in this order: create the folder, encode, check the existing entry, then write. A
// failed encoding therefore writes nothing, though the folder may already have been created.
bool GazeCalibrationStore::write(const std::vector<GazeCalibrationSample>& samples, const fs::path& to) {
  std::error_code ec;
  if (to.has_parent_path()) {
    fs::create_directories(to.parent_path(), ec);
    if (ec) return false;
  }
  const std::optional<std::string> bytes = encodeSamples(samples);
  if (!bytes) return false;
  // Only a regular file (or nothing) is replaced; a FIFO or a folder under
  // this name is someone else's.
  const fs::file_status existing = fs::symlink_status(to, ec);
  // symlink_status describes the entry itself, so a symbolic link at `to` is not a regular file
  // and is refused, not followed; a lookup error reads as "not there".
  if (fs::exists(existing) && !fs::is_regular_file(existing)) return false;
  // Replaced as a whole, so a crash mid-save leaves the previous samples.
  const AtomicWriteResult result = writeFileAtomically(to, *bytes);
  // A folder sync error still counts as a successful write; it is only logged.
  if (result.ok() && result.folderSyncError != 0) logFolderNotFlushed(to.parent_path(), result.folderSyncError);
  return result.ok();
}

// Example: stem "calibration_m7" gives "calibration_m7_<stamp>.json", then
// "calibration_m7_<stamp>-2.json" and so on while the names are taken.
std::optional<fs::path> GazeCalibrationStore::saveCalibration(const LinearGazeCalibration& calibration,
                                                              std::string_view stem, const fs::path& folder,
                                                              WallTime now) {
  // The stem names a file inside `folder`, never a path of its own.
  if (stem.empty() || stem.find('/') != std::string_view::npos || stem.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::nullopt;
  // Formatted once, so every attempt in the loop below shares the same stamp.
  const std::string stamp = historyTimestampFormatter().format(now);
  const std::optional<std::string> bytes = encodeCalibration(calibration);
  if (!bytes) return std::nullopt;

  // The first attempt has no suffix, so the first suffix tried is "-2".
  for (int n = 1; n <= 1000; ++n) {
    std::string name = std::string(stem) + "_" + stamp;
    if (n >= 2) name += "-" + std::to_string(n);
    name += ".json";
    const fs::path target = folder / name;
    // Written whole under a temporary name and moved into place without ever
    // replacing a taken name, so a crash never leaves half a calibration.
    const AtomicWriteResult result = writeFileAtomically(target, *bytes, {.mode = 0644, .exclusive = true});
    if (result.ok()) {
      if (result.folderSyncError != 0) logFolderNotFlushed(folder, result.folderSyncError);
      return target;
    }
    // Only a taken name moves on to the next number; any other write error ends the save at once.
    if (result.error == EEXIST) continue;
    return std::nullopt;
  }
  // Reached only when all 1000 names were taken.
  return std::nullopt;
}

}  // namespace orvant
