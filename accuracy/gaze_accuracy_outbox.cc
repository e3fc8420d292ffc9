#include "accuracy/gaze_accuracy_outbox.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "base/atomic_file.h"
#include "base/log_line.h"
#include "base/outside_text.h"
#include "base/regular_file.h"

namespace orvant {

namespace fs = std::filesystem;

namespace {

fs::path resolved(const fs::path& path) { return fs::weakly_canonical(fs::absolute(path)); }

// The same without throwing: a location that cannot be resolved now (a link
// loop, a name too long) is kept in standardised form, and the calls that
// use it report the failure.
fs::path resolvedOrStandardised(const fs::path& path) {
  std::error_code error;
  fs::path absolute = fs::absolute(path, error);
  if (error) return path.lexically_normal();
  fs::path canonical = fs::weakly_canonical(absolute, error);
  return error ? absolute.lexically_normal() : canonical;
}

[[noreturn]] void throwErrno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Writes a report that must not exist yet, whole or not at all: written under
// a temporary name (hidden, so never listed as pending) and moved into place
// without replacing anything. A folder that could not be flushed afterwards
// is logged; the report is written.
void writeExclusive(const fs::path& target, const std::string& bytes) {
  const AtomicWriteResult result = writeFileAtomically(target, bytes, {.mode = 0644, .exclusive = true});
  if (!result.ok()) {
    throw std::system_error(result.error, std::generic_category(), "cannot write " + target.string());
  }
  if (result.folderSyncError != 0) {
    // The folder's name is the user's (or an option's): escaped, one write.
    writeLogLine("", escapeOutsideText("accuracy outbox " + target.parent_path().string() +
                                       " was written but not flushed to disk: " +
                                       std::generic_category().message(result.folderSyncError)));
  }
}

}  // namespace

GazeAccuracyOutbox::GazeAccuracyOutbox(const fs::path& directory) : directory_(resolvedOrStandardised(directory)) {}

fs::path GazeAccuracyOutbox::enqueue(const GazeAccuracyReport& report) const {
  // The id names the file; one that is not a plain name (a report read back
  // from somewhere else) must not reach another folder.
  const std::string& id = report.reportID;
  if (id.empty() || id == "." || id == ".." || id.find_first_of(std::string("/\0", 2)) != std::string::npos) {
    throw std::system_error(EINVAL, std::generic_category(), "report id is not a plain file name");
  }
  fs::create_directories(directory_);
  // The folder may have been replaced by a link since this outbox was made.
  const fs::path target = resolved(directory_) / (report.reportID + ".json");
  writeExclusive(target, GazeAccuracyReportCodec::encode(report));
  return target;
}

std::vector<PendingGazeAccuracyReport> GazeAccuracyOutbox::pending() const {
  std::error_code ec;
  if (!fs::exists(directory_, ec)) return {};

  std::vector<fs::path> candidates;
  for (const fs::directory_entry& entry : fs::directory_iterator(directory_)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.front() == '.') continue;
    if (entry.path().extension() != ".json") continue;
    candidates.push_back(entry.path());
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });

  std::vector<PendingGazeAccuracyReport> reports;
  for (const fs::path& path : candidates) {
    // A link is not a regular file: the outbox never reads through one.
    const std::optional<std::string> bytes = readRegularFile(path, SymbolicLinks::refuse);
    if (!bytes) continue;
    try {
      reports.push_back({path, GazeAccuracyReportCodec::decode(*bytes)});
    } catch (const GazeAccuracyReportDecodeError&) {
      // Still being written, or broken: it stays in the folder, unlisted.
    }
  }
  return reports;
}

void GazeAccuracyOutbox::remove(const PendingGazeAccuracyReport& pending) const {
  const fs::path parent = resolved(pending.url.parent_path());
  if (parent != resolved(directory_)) throw std::system_error(ENOENT, std::generic_category());
  // A report that is already gone was removed by someone else (a run of an
  // older build that took no lock, or the user): what was asked for is done.
  if (::unlink(pending.url.c_str()) != 0 && errno != ENOENT) throwErrno("cannot remove " + pending.url.string());
}

GazeAccuracyOutboxDrainLock GazeAccuracyOutbox::lockForDraining() const {
  using State = GazeAccuracyOutboxDrainLock::State;
  const fs::path lockFile = directory_ / kDrainLockFileName;
  // Never through a link (it could make this create or lock a file
  // elsewhere), never blocking on a pipe planted under the name.
  const int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) {
    const int error = errno;
    // With O_CREAT only a missing folder gives ENOENT.
    if (error == ENOENT) return GazeAccuracyOutboxDrainLock(State::noFolder, -1);
    throw fs::filesystem_error("cannot open the outbox's lock", lockFile,
                               std::error_code(error, std::generic_category()));
  }
  int result;
  do {
    result = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) return GazeAccuracyOutboxDrainLock(State::heldByAnotherRun, -1);
    throw fs::filesystem_error("cannot lock the outbox", lockFile, std::error_code(error, std::generic_category()));
  }
  return GazeAccuracyOutboxDrainLock(State::held, fd);
}

GazeAccuracyOutboxDrainLock::GazeAccuracyOutboxDrainLock(GazeAccuracyOutboxDrainLock&& other) noexcept
    : state_(other.state_), fd_(std::exchange(other.fd_, -1)) {}

GazeAccuracyOutboxDrainLock& GazeAccuracyOutboxDrainLock::operator=(GazeAccuracyOutboxDrainLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    state_ = other.state_;
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

// Closing the only descriptor of the open lock file releases the lock.
GazeAccuracyOutboxDrainLock::~GazeAccuracyOutboxDrainLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace orvant
