// Keeps the process's memory to itself: once called, the process writes no
// core dump and other processes of the same user can no longer attach to it
// or read its memory through /proc. Programs that hold the account token call
// it before they read the token.
//
// Thread: any thread; affects the whole process.
#pragma once

namespace orvant::platform {

// Returns 0, or the errno of the failure.
int makeProcessNonDumpable();

}  // namespace orvant::platform
