// One log line on standard error, written whole in a single write(2).
//
// The three programs of the bundle usually share one terminal or pipe for
// their standard error. A write to a pipe is atomic only up to PIPE_BUF bytes;
// a longer one may be split, and lines of other threads and other programs
// then land inside it. So every line is kept within kMaxLogLineBytes: a
// message that would make it longer is cut, and the line says how much was
// cut (" … (12345 bytes cut)"). The cut never splits a UTF-8 character or an
// escape of escapeOutsideText ("\u{202E}", "\xFF", "\\"). Nothing is escaped
// here: text from outside goes through escapeOutsideText first.
//
// Thread: any thread; no shared state.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvant {

// The longest line, line feed included, that goes out in one atomic write to
// a pipe (PIPE_BUF on Linux).
inline constexpr std::size_t kMaxLogLineBytes = 4096;

// What a cut line ends with: " … (" + bytesCut in decimal + " bytes cut)".
std::string logCutNote(std::size_t bytesCut);

// The length of the longest head of `text` that is at most `room` bytes long
// and ends neither inside a UTF-8 character nor inside an escape that
// escapeOutsideText writes. `text` itself when it fits.
std::size_t logCutPoint(std::string_view text, std::size_t room);

// prefix + message + line feed, with the message cut and the cut note added
// when the whole would be longer than kMaxLogLineBytes. The prefix is kept
// whole unless it alone leaves no room for the note.
std::string boundedLogLine(std::string_view prefix, std::string_view message);

// Writes a finished line (at most kMaxLogLineBytes, line feed included) to
// standard error in one write. A write interrupted by a signal is tried again
// and a short one is finished, a bounded number of times; any other failure
// drops the line, since there is nowhere left to report it.
void writeWholeLogLine(std::string_view line);

// Writes boundedLogLine(prefix, message) to standard error.
void writeLogLine(std::string_view prefix, std::string_view message);

}  // namespace orvant
