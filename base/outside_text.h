// Text that came from outside the process (a service's answer, a file's
// content, a peer's line) on its way to a log line or a terminal: control
// characters, bidirectional overrides and invalid UTF-8 are written as
// visible escapes, so such text can neither forge a line of its own nor
// reorder what the reader sees. Printable text, Chinese included, passes as is.
//
// Thread: any thread; no shared state.
#pragma once

#include <string>
#include <string_view>

namespace orvant {

// "\n", "\r", "\t" and "\\" are written C-style; any other C0 or C1 control,
// DEL, a bidirectional control (U+061C, U+200E, U+200F, U+202A..U+202E,
// U+2066..U+2069) or a line/paragraph separator as "\u{XXXX}"; a byte that is
// not part of valid UTF-8 as "\xNN".
std::string escapeOutsideText(std::string_view text);

}  // namespace orvant
