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

}  // namespace orvant
