#include "base/log_line.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvant {
namespace {

constexpr std::string_view kPrefix = "[gaze] ";

// A line split into what it kept of the message and its cut note.
struct CutLine {
  std::string kept;
  std::string note;  // empty when nothing was cut
};

// Reads `line` (with its line feed) as prefix + kept message + note + line
// feed; fails the test when it does not have that shape.
CutLine splitLine(const std::string& line, std::string_view prefix) {
  EXPECT_TRUE(line.starts_with(prefix) && line.ends_with('\n'));
  const std::string body = line.substr(prefix.size(), line.size() - prefix.size() - 1);
  const std::size_t note = body.rfind(" … (");
  if (note == std::string::npos || !body.ends_with(" bytes cut)")) return {body, ""};
  return {body.substr(0, note), body.substr(note)};
}

TEST(LogLineTest, KeepsALineUpToTheLimitAndCutsOneByteMore) {
  const std::size_t room = kMaxLogLineBytes - kPrefix.size() - 1;
  struct Case {
    const char* name;
    std::size_t messageBytes;
    bool cut;
  };
  const Case kCases[] = {
      {"empty", 0, false},
      {"exact_limit", room, false},
      {"one_byte_over", room + 1, true},
      {"far_over", 512 * 1024, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string message;
    for (std::size_t i = 0; i < c.messageBytes; ++i) message.push_back(static_cast<char>('a' + i % 26));
    const std::string line = boundedLogLine(kPrefix, message);
    if (!c.cut) {
      EXPECT_EQ(line, std::string(kPrefix) + message + "\n");
      continue;
    }
    EXPECT_EQ(line.size(), kMaxLogLineBytes);
    const CutLine split = splitLine(line, kPrefix);
    EXPECT_EQ(split.kept, message.substr(0, split.kept.size()));
    EXPECT_EQ(split.note, logCutNote(message.size() - split.kept.size()));
  }
}

// A character or escape placed at every position around the end of the line:
// wherever it lands, the cut falls before it or after it, and the line loses
// no more than the bytes of that one piece.
TEST(LogLineTest, NeverCutsInsideACharacterOrAnEscape) {
  struct Case {
    const char* name;
    std::string piece;  // the bytes that must stay together
    std::string after;  // what follows the piece
  };
  const Case kCases[] = {
      {"two_byte_character", "é", ""},
      {"three_byte_character", "€", ""},
      {"four_byte_character", "😀", ""},
      {"unicode_escape", "\\u{202E}", ""},
      {"byte_escape", "\\xFF", ""},
      {"line_feed_escape", "\\n", ""},
      // The second backslash of an escaped backslash starts no escape, so
      // the cut may fall anywhere in the plain "u{202E}" after it.
      {"escaped_backslash_before_u", "\\\\", "u{202E}"},
  };
  const std::size_t room = kMaxLogLineBytes - kPrefix.size() - 1;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    for (std::size_t at = room - 40; at <= room; ++at) {
      SCOPED_TRACE(at);
      const std::string message = std::string(at, 'x') + c.piece + c.after + std::string(1000, 'y');
      const std::string line = boundedLogLine(kPrefix, message);
      ASSERT_LE(line.size(), kMaxLogLineBytes);
      const CutLine split = splitLine(line, kPrefix);
      ASSERT_EQ(split.kept, message.substr(0, split.kept.size()));
      EXPECT_EQ(split.note, logCutNote(message.size() - split.kept.size()));
      EXPECT_TRUE(split.kept.size() <= at || split.kept.size() >= at + c.piece.size()) << split.kept.size();
      EXPECT_LT(kMaxLogLineBytes - line.size(), c.piece.size());
    }
  }
}

// Two programs log through one slowly read pipe, as brevix, vantrel and
// doskin do through the launcher's terminal. Every line read back is one
// writer's whole line, never longer than an atomic pipe write, and a cut line
// names exactly how much of its message it lost.
class SharedPipeTest : public ::testing::Test {
 protected:
  struct Writer {
    const char* prefix;
    char filler;  // appears in no other writer's lines and in no cut note
  };
  static constexpr Writer kWriters[] = {{"[alpha] ", 'A'}, {"[beta] ", 'B'}};
  static constexpr std::size_t kMessageBytes[] = {40, 5000, 512 * 1024, 4000, 300, 70000, 4088, 600};
  static constexpr int kRounds = 8;

  static std::string message(int sequence, std::size_t bytes, char filler) {
    std::string text = "#" + std::to_string(sequence) + " bytes=" + std::to_string(bytes) + " ";
    text.resize(bytes, filler);
    return text;
  }

  // Starts a child that writes all its lines to its standard error, which is
  // the pipe's writing end.
  static pid_t startWriter(const Writer& writer, int readEnd, int writeEnd) {
    const pid_t child = ::fork();
    if (child != 0) return child;
    ::close(readEnd);
    if (::dup2(writeEnd, STDERR_FILENO) < 0) ::_exit(3);
    int sequence = 0;
    for (int round = 0; round < kRounds; ++round) {
      for (std::size_t bytes : kMessageBytes) writeLogLine(writer.prefix, message(sequence++, bytes, writer.filler));
    }
    ::_exit(0);
  }

  // What is wrong with `line`, the next line of `writer`, or an empty text.
  static std::string problemWith(const std::string& line, const Writer& writer, int sequence) {
    if (line.size() > kMaxLogLineBytes) return "longer than one atomic write: " + std::to_string(line.size());
    for (const Writer& other : kWriters) {
      if (other.filler != writer.filler && line.find(other.filler) != std::string::npos) {
        return "holds text of " + std::string(other.prefix);
      }
    }
    const std::string want = message(sequence, kMessageBytes[sequence % std::size(kMessageBytes)], writer.filler);
    const CutLine split = splitLine(line, writer.prefix);
    if (split.kept != want.substr(0, split.kept.size())) return "not the writer's line " + std::to_string(sequence);
    if (split.kept.size() < want.size() && split.note != logCutNote(want.size() - split.kept.size())) {
      return "cut note " + split.note + " for " + std::to_string(want.size() - split.kept.size()) + " bytes cut";
    }
    return {};
  }
};

TEST_F(SharedPipeTest, EveryLineArrivesWholeAndAlone) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  // The smallest pipe keeps both writers waiting on the reader all the time.
  (void)::fcntl(ends[1], F_SETPIPE_SZ, 4096);
  std::vector<pid_t> children;
  for (const Writer& writer : kWriters) children.push_back(startWriter(writer, ends[0], ends[1]));
  ::close(ends[1]);

  std::string received;
  char chunk[256];
  for (;;) {
    const ssize_t got = ::read(ends[0], chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    received.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(ends[0]);
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  int nextSequence[std::size(kWriters)] = {};
  std::vector<std::string> problems;
  for (std::size_t start = 0; start < received.size();) {
    const std::size_t end = received.find('\n', start);
    const std::string line = received.substr(start, end == std::string::npos ? end : end + 1 - start);
    start = end == std::string::npos ? received.size() : end + 1;
    std::string problem = "no writer's prefix";
    for (std::size_t w = 0; w < std::size(kWriters); ++w) {
      if (line.starts_with(std::string(kWriters[w].prefix) + "#")) {
        problem = problemWith(line, kWriters[w], nextSequence[w]++);
      }
    }
    if (!problem.empty()) problems.push_back(problem + ": " + line.substr(0, 60));
  }
  for (int sequence : nextSequence) EXPECT_EQ(sequence, kRounds * static_cast<int>(std::size(kMessageBytes)));
  EXPECT_TRUE(problems.empty()) << problems.size() << " bad lines, the first: " << problems.front();
}

}  // namespace
}  // namespace orvant
