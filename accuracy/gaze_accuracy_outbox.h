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
// Thread: the two programs share the folder without a common lock because one
// only creates files exclusively and the other only reads and deletes them.
// Upload runs, which may overlap, serialise among themselves with the drain
// lock (`lockForDraining`).
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "accuracy/gaze_accuracy_report.h"

namespace orvant {

struct PendingGazeAccuracyReport {
  std::filesystem::path url;
  GazeAccuracyReport report;

  friend bool operator==(const PendingGazeAccuracyReport&, const PendingGazeAccuracyReport&) = default;
};

// One upload run's exclusive hold on an outbox, so that two runs never send
// the same report: a lock on the file `GazeAccuracyOutbox::kDrainLockFileName`
// in the folder, released when this object goes (or its process ends). The
// lock file is never removed: a run that removed it could let a later run lock
// a new file while an earlier run still holds the old one.
//
// Thread: owned by one thread; move-only.
class GazeAccuracyOutboxDrainLock {
 public:
  enum class State {
    held,              // this run holds the lock
    heldByAnotherRun,  // another run is draining the folder; nothing is held
    noFolder,          // the folder does not exist, so there is nothing to drain
  };

  GazeAccuracyOutboxDrainLock(GazeAccuracyOutboxDrainLock&& other) noexcept;
  GazeAccuracyOutboxDrainLock& operator=(GazeAccuracyOutboxDrainLock&& other) noexcept;
  GazeAccuracyOutboxDrainLock(const GazeAccuracyOutboxDrainLock&) = delete;
  GazeAccuracyOutboxDrainLock& operator=(const GazeAccuracyOutboxDrainLock&) = delete;
  ~GazeAccuracyOutboxDrainLock();

  State state() const { return state_; }

 private:
  friend class GazeAccuracyOutbox;
  GazeAccuracyOutboxDrainLock(State state, int fd) : state_(state), fd_(fd) {}

  State state_;
  int fd_;  // the open lock file while held, else -1
};

class GazeAccuracyOutbox {
 public:
  // The drain lock's file in the folder. Hidden and not ending in ".json", so
  // never listed as a report; not a name of the atomic writer's temporary
  // files, so nothing that tidies those takes it for one.
  static constexpr std::string_view kDrainLockFileName = ".upload-run.lock";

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
  // ENOENT and nothing is deleted; a file that is already gone counts as
  // removed; any other deletion failure is thrown.
  void remove(const PendingGazeAccuracyReport& pending) const;

  // Takes the drain lock without waiting, creating its file when needed (but
  // never the folder). Throws std::filesystem::filesystem_error when the lock
  // file cannot be opened or locked for any other reason than another run
  // holding it; nothing in the folder is touched then.
  GazeAccuracyOutboxDrainLock lockForDraining() const;

 private:
  std::filesystem::path directory_;
};

}  // namespace orvant
