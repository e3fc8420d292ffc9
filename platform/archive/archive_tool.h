// What the bundle's archive tool ("ditto -x -k ARCHIVE DEST") promises its
// callers: its exit statuses and the bounds on what one archive may expand to.
// The model store runs the tool and tells a refused archive from a
// destination that could not be written, or a tool that could not do its
// work here, by the status alone. Only `kExitRefused` says anything about
// the archive; any other failure (these statuses, one not listed here, the
// tool ended by a signal or its status lost) proves nothing about it.
//
// Thread: constants only.
#pragma once

#include <cstdint>

namespace orvant::archive_tool {

// Everything was extracted, every regular file with its entry's size.
inline constexpr int kExitSuccess = 0;
// The command line, the archive or one of its entries was refused or damaged,
// or something other than an archive (nothing, a folder) stood at its path.
inline constexpr int kExitRefused = 1;
// The destination could not be written: a full disk or quota, a read-only or
// failing file system, no permission, no descriptors left. Nothing of the
// archive is to blame.
inline constexpr int kExitStorage = 2;
// The tool could not do its work on this machine: no UTF-8 locale, no
// memory, or the archive could not be opened or read for a local reason (no
// descriptors left, a failing disk, a network file system that lost its
// server). Nothing of the archive is to blame.
inline constexpr int kExitCannotRun = 3;

// Bounds on one archive's expansion. A release's model archives hold a few
// megabytes in a few dozen entries; these are far above that and far below
// what could fill a disk by surprise.
inline constexpr std::uint64_t kMaxExpandedBytes = 512ull << 20;
inline constexpr std::uint64_t kMaxEntries = 20000;

}  // namespace orvant::archive_tool
