// Tells a failing disk apart from damaged content: errors that say the disk,
// its quota, its file system or the process's descriptors failed us. Such a
// failure never makes an intact file or release count as damaged.
//
// Thread: any thread.
#pragma once

namespace orvant {

// True for ENOSPC, EDQUOT, EROFS, EACCES, EPERM, EMFILE, ENFILE, EFBIG, EIO.
bool isStorageError(int error);

}  // namespace orvant
