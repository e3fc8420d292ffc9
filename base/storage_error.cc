/*
 * Sorts errno values by plain switch lists. isLocalFailure widens isStorageError, while
 * provesAboutPath shares no value with either list.
 */
#include "base/storage_error.h"

#include <cerrno>

namespace orvant {

bool isStorageError(int error) {
  switch (error) {
    case ENOSPC:
    case EDQUOT:
    case EROFS:
    case EACCES:
    case EPERM:
    case EMFILE:
    case ENFILE:
    case EFBIG:
    case EIO:
      return true;
    default:
      return false;
  }
}

// Storage errors are tested first, so the switch below lists only the extra causes.
bool isLocalFailure(int error) {
  if (isStorageError(error)) return true;
  switch (error) {
    case EAGAIN:
    case ENOMEM:
    case ENOBUFS:
    case ECHILD:
    case EINTR:
    case EBUSY:
    case ETXTBSY:
    case ENOLCK:
    case EDEADLK:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

bool provesAboutPath(int error) {
  return error == ENOENT || error == ENOTDIR || error == EISDIR || error == ELOOP;
}

}  // namespace orvant
