// The one crash-safe writer for files that matter (tokens, calibrations,
// accuracy reports, the model store's pointers): the bytes go to a temporary
// file in the target's folder, are flushed to disk, and the temporary file is
// renamed over (or, exclusively, to) the target before the folder itself is
// flushed. Whatever happens, the target holds either its old bytes or all of
// the new ones; on failure the temporary file is removed and nothing else is
// touched.
//
// Temporary files are named "." + the target's name + ".tmp-" + random
// characters, so anything that lists the folder can tell them apart.
//
// Thread: any thread; no shared state.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace orvant {

struct AtomicWriteOptions {
  // Permission bits of the new file (applied exactly, whatever the umask).
  mode_t mode = 0644;
  // When true, an existing target is never replaced: the write fails with
  // EEXIST and the existing file is left as it was.
  bool exclusive = false;
};

// What a write did. `ok()` means the target now holds the new bytes. A
// failed flush of the folder after a successful rename leaves `ok()` true and
// sets `folderSyncError`: the file is in place, only its durability across a
// power loss is not guaranteed, which the caller logs.
struct [[nodiscard]] AtomicWriteResult {
  int error = 0;            // errno of the failed step; 0 when written
  std::string step;         // "create", "write", "fsync", "rename", ... of the failed step
  int folderSyncError = 0;  // errno of a failed folder flush after the rename

  bool ok() const { return error == 0; }
  // "<step> <file name>: <system text>", empty when ok().
  std::string message(const std::filesystem::path& target) const;
};

[[nodiscard]] AtomicWriteResult writeFileAtomically(const std::filesystem::path& target, std::string_view bytes,
                                                    AtomicWriteOptions options = {});

// True when `name` is one of this writer's temporary files (possibly left by
// a process killed mid-write); `of`, when not empty, narrows it to one target
// name.
bool isAtomicWriteTemporary(std::string_view name, std::string_view of = {});

// Flushes a folder's entries to disk; returns 0 or the errno of the failure.
int syncFolder(const std::filesystem::path& folder);

// Flushes an open file's data to disk; returns 0 or the errno of the failure.
int syncFile(const std::filesystem::path& file);

}  // namespace orvant
