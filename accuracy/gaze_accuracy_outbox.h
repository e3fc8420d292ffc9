// The folder of accuracy reports waiting for upload: the contract between the
// calibration application, which only adds files, and the bootstrapper's upload
// run, which lists them and removes the ones the model service accepted.
//
// One file per report, named `reportID` + ".json", never overwritten; listed in
// file-name order; broken files are skipped, not fatal; removal is confined to
// the folder itself. No state beyond the folder: every call looks at the disk.
//
// Failures of the file system are thrown as std::filesystem::filesystem_error
// or std::system_error carrying the system's error code.
//
// Thread: no lock; the two programs share the folder safely because one only
// creates files exclusively and the other only reads and deletes them.
#pragma once

#include <filesystem>
#include <vector>

#include "accuracy/gaze_accuracy_report.h"

namespace orvant {

struct PendingGazeAccuracyReport {
  std::filesystem::path url;
  GazeAccuracyReport report;

  friend bool operator==(const PendingGazeAccuracyReport&, const PendingGazeAccuracyReport&) = default;
};

class GazeAccuracyOutbox {
 public:
  // Keeps the absolute, normalised location with symbolic links resolved; the
  // folder need not exist yet.
  explicit GazeAccuracyOutbox(const std::filesystem::path& directory);

  const std::filesystem::path& directory() const { return directory_; }

  // Creates the folder when needed and writes the report into a new file,
  // refusing to replace an existing one; returns the file's location. A
  // report id that is not a plain file name is refused with EINVAL.
  std::filesystem::path enqueue(const GazeAccuracyReport& report) const;

  // The decodable reports in file-name order; empty when the folder does not
  // exist. Hidden files, files whose extension is not exactly "json", anything
  // but regular files and files that cannot be read or decoded are left out.
  // Throws only when an existing folder cannot be listed.
  std::vector<PendingGazeAccuracyReport> pending() const;

  // Deletes the report's file. A file outside the folder is refused with
  // ENOENT and nothing is deleted; a deletion failure is thrown.
  void remove(const PendingGazeAccuracyReport& pending) const;

 private:
  std::filesystem::path directory_;
};

}  // namespace orvant
