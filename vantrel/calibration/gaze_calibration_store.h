// The calibration application's file conventions: its store folder, the form
// of calibration and samples files, and the names of newly saved
// calibrations, which the bootstrapper also relies on when it looks for the
// calibration of a model release.
//
// Files are never deleted or moved here. A saved calibration never replaces
// an existing file; the samples file is replaced on every write.
// Failures are reported as an empty result or false, never thrown.
//
// Thread: the calibration application's main thread; the two values computed
// on first use (`directory`, `historyTimestampFormatter`) are initialised
// once even when first used from several threads.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/calibration/gaze_calibration.h"
#include "vantrel/calibration/wall_time.h"

namespace orvant {

namespace GazeCalibrationStore {

// The default calibration file, never written by the application.
inline constexpr const char* kDefaultCalibrationFileName = "remote_calibration.json";
// The raw samples of the last calibration run whose fit succeeded.
inline constexpr const char* kSamplesFileName = "remote_calibration_samples.json";
// One line per accuracy test.
inline constexpr const char* kAccuracyLogFileName = "accuracy_log.jsonl";

// Calibration files are a few hundred bytes. A larger one is refused
// without being read, so that a stray large file among the calibrations
// cannot hold up the main thread.
inline constexpr std::size_t kMaxCalibrationFileBytes = 64 * 1024;

// One calibration file as read from disk.
struct CalibrationFileRead {
  enum class Error { none, unreadable, tooLarge, notACalibration };
  Error error = Error::unreadable;
  std::string bytes;  // the file's bytes once read; empty otherwise
  std::optional<LinearGazeCalibration> calibration;  // when `error` is none
};

// Reads and decodes one calibration file, reading a regular file only (a
// FIFO or a device never blocks the caller) and only up to
// `kMaxCalibrationFileBytes`.
CalibrationFileRead readCalibrationFile(const std::filesystem::path& path);

// The line that says why a larger file was not read:
// "calibration file refused (larger than 64 KiB): " and the path.
std::string calibrationFileTooLargeLine(const std::filesystem::path& path);

// The store folder: Application Support + "Kelvo/gaze", or the temporary
// folder + "Kelvo/gaze" when there is no Application Support folder. Computed
// on first use and kept for the life of the process; not created here.
const std::filesystem::path& directory();

// What `directory` computes, for a given Application Support folder.
std::filesystem::path directoryFor(const std::optional<std::filesystem::path>& applicationSupport);

// "yyyyMMdd-HHmmss-SSS" in local time: the stamp of saved calibrations.
const DateFormatter& historyTimestampFormatter();

// One name part in file-name-safe form: every Unicode scalar other than a
// letter, mark or number (general categories L, M, N) or ".", "_", "-"
// becomes "_" (so do bytes that are not UTF-8); then ".", "_" and "-" are
// trimmed from both ends; "profile" when nothing is left.
std::string safeFilenameComponent(std::string_view text);

// The stem of a new calibration file's name: "calibration_" and the safe
// forms of the non-blank ids, joined by "_"; with neither, the current
// calibration file's name without extension and trailing history stamp, in
// safe form, with "calibration_" put in front unless it is there already.
std::string calibrationStem(const std::optional<std::string>& modelId, const std::optional<std::string>& releaseId,
                            const std::filesystem::path& fallbackURL);

// The calibration file form: pretty-printed JSON with sorted keys, the
// accuracy keys only when present. Nothing when a value is not finite (JSON
// has no form for it).
std::optional<std::string> encodeCalibration(const LinearGazeCalibration& calibration);

// The samples file form: a pretty-printed JSON array of objects with the keys
// "rawX", "rawY", "targetX", "targetY". Nothing when a value is not finite.
std::optional<std::string> encodeSamples(const std::vector<GazeCalibrationSample>& samples);

// Writes the samples file at `to`, creating its folder and replacing any
// file there with a plain write. Returns whether it was written.
bool write(const std::vector<GazeCalibrationSample>& samples, const std::filesystem::path& to);

// Saves `calibration` as a new file in `folder` (created with its parents),
// named `stem` + "_" + the history stamp of `now` + ".json", or with "-2" up
// to "-1000" before ".json" when that name is taken. Never replaces a file.
// Nothing when the folder cannot be created, the map cannot be encoded, a
// write fails for another reason than a taken name, all 1000 names are taken
// or `stem` is not a plain name part.
std::optional<std::filesystem::path> saveCalibration(const LinearGazeCalibration& calibration, std::string_view stem,
                                                     const std::filesystem::path& folder, WallTime now);

}  // namespace GazeCalibrationStore

}  // namespace orvant
