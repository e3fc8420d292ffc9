/*
 * Clears the process's dumpable flag through prctl, returning errno on failure.
 */
#include "platform/system/process_security.h"

#include <sys/prctl.h>

#include <cerrno>

namespace orvant::platform {

int makeProcessNonDumpable() { return ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0 ? 0 : errno; }

}  // namespace orvant::platform
