// Tells a local failure apart from damaged content. Only proof about the
// content itself (a digest or size mismatch, an entry the archive tool
// refused, a link found, a file gone or something else in its place) may
// count as damage; of the error numbers, only those that say what stands at
// a path (`provesAboutPath`) ever do.
//
// `isStorageError`: the disk, its quota, its file system or the process's
// descriptors failed us. `isLocalFailure`: that, or the machine could not run
// the work at all (no memory, no process or thread, a lost child status, an
// interrupted call, a lock held elsewhere). Neither ever makes an intact file
// or release count as damaged.
//
// Thread: any thread.
#pragma once

namespace orvant {

// True for ENOSPC, EDQUOT, EROFS, EACCES, EPERM, EMFILE, ENFILE, EFBIG, EIO.
bool isStorageError(int error);

// True for every storage error and for EAGAIN, ENOMEM, ENOBUFS, ECHILD,
// EINTR, EBUSY, ETXTBSY, ENOLCK, EDEADLK, ETIMEDOUT.
bool isLocalFailure(int error);

// Whether a failed look at a path (stat, lstat, open) is proof about what
// stands there: nothing (ENOENT), no folder on the way to it (ENOTDIR), a
// folder (EISDIR) or a loop of symbolic links (ELOOP) in a file's place.
// Every other error of a look, whether the lists above name it or not
// (ESTALE or ENOTCONN from a network file system that lost its server, EIO,
// EACCES, ...), proves nothing about the path: what is there may be intact.
bool provesAboutPath(int error);

}  // namespace orvant
