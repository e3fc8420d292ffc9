// Compares the running application's version with the lowest version a
// release asks for.
//
// Thread: pure; any thread.
#pragma once

#include <string_view>

namespace orvant::AppVersion {

// True when `running` is equal to or newer than `minimum`. Both are split at
// "." with empty pieces dropped; each piece counts the value of its longest
// leading run of numeric characters when that run is a base-10 integer within
// the signed 64-bit range, else 0 ("3beta" is 3, "rc1" and "²" are 0). The
// lists are compared position by position, a missing position counting 0.
bool isAtLeast(std::string_view running, std::string_view minimum);

}  // namespace orvant::AppVersion
