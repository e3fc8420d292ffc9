// Tells a local failure apart from damaged content. Only proof about the
// content itself (a digest or size mismatch, an entry the archive tool
// refused, a link found) may count as damage; an error number never does.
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

}  // namespace orvant
