#include "base/log_line.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>

namespace orvant {

static_assert(kMaxLogLineBytes <= PIPE_BUF, "a log line must fit into one atomic pipe write");

namespace {

// Signals or a terminal that takes a line in pieces get this many tries; a
// line that still has not gone out by then is dropped rather than letting a
// logger spin.
constexpr int kMaxWriteAttempts = 32;

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

bool isUtf8Continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The length of the escape escapeOutsideText writes at `text[i]`, or 1 when
// none begins there. "\u{XXXX}" and "\xNN" are recognised by their shape, so
// a text that was never escaped is at worst cut a few bytes earlier.
std::size_t escapeLength(std::string_view text, std::size_t i) {
  if (text[i] != '\\' || i + 1 >= text.size()) return 1;
  const char kind = text[i + 1];
  if (kind == '\\' || kind == 'n' || kind == 'r' || kind == 't') return 2;
  if (kind == 'x') {
    const bool shaped = i + 3 < text.size() && isHexDigit(text[i + 2]) && isHexDigit(text[i + 3]);
    return shaped ? 4 : 1;
  }
  if (kind == 'u' && i + 2 < text.size() && text[i + 2] == '{') {
    std::size_t end = i + 3;
    while (end < text.size() && end - (i + 3) < 6 && isHexDigit(text[end])) ++end;
    const bool shaped = end > i + 3 && end < text.size() && text[end] == '}';
    return shaped ? end + 1 - i : 1;
  }
  return 1;
}

}  // namespace

std::string logCutNote(std::size_t bytesCut) { return " … (" + std::to_string(bytesCut) + " bytes cut)"; }

std::size_t logCutPoint(std::string_view text, std::size_t room) {
  if (text.size() <= room) return text.size();
  std::size_t cut = room;
  // Escapes are read from the start, so that the second backslash of an
  // escaped backslash is never taken for the start of an escape.
  for (std::size_t i = 0; i < cut;) {
    const std::size_t length = escapeLength(text, i);
    if (i + length > cut) {
      cut = i;
      break;
    }
    i += length;
  }
  // Escapes are ASCII, so a cut moved to one already lies between
  // characters; otherwise step back to the first byte of the character.
  for (int back = 0; back < 3 && cut > 0 && isUtf8Continuation(text[cut]); ++back) --cut;
  return cut;
}

std::string boundedLogLine(std::string_view prefix, std::string_view message) {
  std::string line;
  if (prefix.size() + message.size() + 1 <= kMaxLogLineBytes) {
    line.reserve(prefix.size() + message.size() + 1);
    line.append(prefix).append(message).push_back('\n');
    return line;
  }
  // No cut of this message needs a longer note than cutting all of it.
  std::size_t noteRoom = logCutNote(message.size()).size();
  if (prefix.size() + noteRoom + 1 > kMaxLogLineBytes) {
    // Only a caller's mistake makes a prefix this long; it is cut like text.
    std::string whole(prefix);
    whole.append(message);
    return boundedLogLine(/*prefix=*/"", whole);
  }
  const std::size_t room = kMaxLogLineBytes - 1 - prefix.size();
  std::size_t kept = logCutPoint(message, room - noteRoom);
  // Fewer bytes cut may need fewer digits in the note; the room that frees
  // keeps more of the message, which can only shorten the note again.
  for (std::size_t need = logCutNote(message.size() - kept).size(); need < noteRoom;
       need = logCutNote(message.size() - kept).size()) {
    noteRoom = need;
    kept = logCutPoint(message, room - noteRoom);
  }
  line.reserve(kMaxLogLineBytes);
  line.append(prefix).append(message.substr(0, kept)).append(logCutNote(message.size() - kept)).push_back('\n');
  return line;
}

void writeWholeLogLine(std::string_view line) {
  std::size_t written = 0;
  for (int attempt = 0; attempt < kMaxWriteAttempts && written < line.size(); ++attempt) {
    const ssize_t result = ::write(STDERR_FILENO, line.data() + written, line.size() - written);
    if (result > 0) {
      written += static_cast<std::size_t>(result);
    } else if (result == 0 || errno != EINTR) {
      return;
    }
  }
}

void writeLogLine(std::string_view prefix, std::string_view message) {
  writeWholeLogLine(boundedLogLine(prefix, message));
}

}  // namespace orvant
