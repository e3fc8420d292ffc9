/*
 * Tests GazeLineBuffer, which takes text in chunks through append and returns the lines each chunk
 * completes, split on line feed alone, while it holds the rest as pending bytes. The cases check a
 * per-line byte bound, which is kMaxLineBytes by default or set in the constructor. A line past
 * that bound is discarded up to its line feed, and an optional per-call allowance caps what may
 * stay pending. Bad UTF-8 is repaired, and a long line's memory is released once it ends. Each
 * case feeds its chunks to a fresh buffer and collects the lines in order.
 */
#include "vantrel/relay/line_buffer.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvant {
namespace {

TEST(GazeLineBufferTest, SplitsChunksIntoLines) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> want;
    // Bytes of the unfinished line still held after the last chunk; for example, "ab" then "c\nd"
    // yields "abc" and leaves "d", so 1.
    std::size_t wantPending;
  };
  const Case kCases[] = {
      {"two_lines_one_chunk", {"a\nb\n"}, {"a", "b"}, 0},
      {"line_over_two_chunks", {"ab", "c\nd"}, {"abc"}, 1},
      {"empty_lines_kept", {"\n\nx\n"}, {"", "", "x"}, 0},
      {"cr_lf_never_ends_a_line", {"a\r\nb\n"}, {"a\r\nb"}, 0},
      {"cr_lf_split_over_chunks", {"a\r", "\nb\n"}, {"a\r\nb"}, 0},
      {"lone_cr_kept", {"a\rb\n"}, {"a\rb"}, 0},
      {"invalid_utf8_repaired", {"x\xff" "y\n"}, {"x\xEF\xBF\xBDy"}, 0},
      {"utf8_split_over_chunks", {"\xE2\x80", "\x83\n"}, {"\xE2\x80\x83"}, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    GazeLineBuffer buffer;
    std::vector<std::string> lines;
    for (const std::string& chunk : c.chunks) {
      // Each append returns only lines that the chunk completes, so a line spread over chunks
      // appears once, after its line feed arrives.
      for (std::string& line : buffer.append(chunk)) lines.push_back(std::move(line));
    }
    EXPECT_EQ(lines, c.want);
    EXPECT_EQ(buffer.pendingBytes(), c.wantPending);
  }
}

TEST(GazeLineBufferTest, DiscardsALineLongerThanTheBoundAndKeepsGoing) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> want;
  };
  // Bound of 8 bytes.
  const Case kCases[] = {
      {"exactly_the_bound", {"12345678\nok\n"}, {"12345678", "ok"}},
      {"one_byte_over", {"123456789\nok\n"}, {"ok"}},
      {"over_across_chunks", {"12345", "6789", "abc\nok\n"}, {"ok"}},
      {"discarding_continues_until_the_line_feed", {"123456789", "more", "more\nok\n"}, {"ok"}},
      {"cr_lf_inside_the_discarded_line", {"123456789\r", "\nstill\nok\n"}, {"ok"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // With a bound of 8, a line of exactly 8 bytes is kept and one of 9 is dropped, along with any
    // bytes that follow it up to the next line feed.
    GazeLineBuffer buffer(/*maxLineBytes=*/8);
    std::vector<std::string> lines;
    for (const std::string& chunk : c.chunks) {
      for (std::string& line : buffer.append(chunk)) lines.push_back(std::move(line));
      // Discarded bytes are not stored, so pending stays within the bound even while a line is
      // being dropped.
      EXPECT_LE(buffer.pendingBytes(), 8u);
    }
    EXPECT_EQ(lines, c.want);
    // Discard mode ends at the line feed that closes the overlong line.
    EXPECT_FALSE(buffer.isDiscarding());
  }
}

TEST(GazeLineBufferTest, HoldsAtMostOneMebibyteOfAnEndlessLine) {
  GazeLineBuffer buffer;
  const std::string chunk(64 * 1024, 'x');
  // 64 chunks of 64 KiB give 4 MiB with no line feed, more than the bound allows to stay pending.
  for (int i = 0; i < 64; ++i) {  // 4 MiB without a line feed
    EXPECT_TRUE(buffer.append(chunk).empty());
    EXPECT_LE(buffer.pendingBytes(), GazeLineBuffer::kMaxLineBytes);
  }
  EXPECT_TRUE(buffer.isDiscarding());
  // The first line feed only ends the discarded line and yields nothing; the ping after it comes
  // back whole.
  EXPECT_EQ(buffer.append("\n{\"type\":\"ping\"}\n"), (std::vector<std::string>{R"({"type":"ping"})"}));
}

// A caller's allowance bounds what stays pending, not lines completed within
// one append.
TEST(GazeLineBufferTest, PendingLineStaysWithinTheAllowance) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::size_t allowance;
    std::vector<std::string> want;
    std::size_t wantPending;
  };
  const Case kCases[] = {
      {"complete_line_longer_than_the_allowance", {"123456\nok\n"}, 2, {"123456", "ok"}, 0},
      {"pending_at_the_allowance", {"ok\n1234"}, 4, {"ok"}, 4},
      {"pending_past_the_allowance_is_discarded", {"ok\n12345"}, 4, {"ok"}, 0},
      {"grown_past_the_allowance_over_chunks", {"12", "34", "5", "6\nnext\n"}, 4, {"next"}, 0},
      {"no_allowance_left", {"x", "\nok\n"}, 0, {"ok"}, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    GazeLineBuffer buffer;
    std::vector<std::string> lines;
    for (const std::string& chunk : c.chunks) {
      // The allowance limits only leftover bytes: with allowance 4, "ok\n12345" leaves 5 pending
      // bytes, so they are dropped and pending is 0.
      for (std::string& line : buffer.append(chunk, c.allowance)) lines.push_back(std::move(line));
      EXPECT_LE(buffer.pendingBytes(), c.allowance);
    }
    EXPECT_EQ(lines, c.want);
    EXPECT_EQ(buffer.pendingBytes(), c.wantPending);
  }
}

// A long line's memory goes back once the line has ended, whether it was
// handled or discarded; a short one needs none up front.
TEST(GazeLineBufferTest, GivesBackTheRoomOfALongLine) {
  GazeLineBuffer fresh;
  EXPECT_EQ(fresh.append("{\"type\":").size(), 0u);
  // A short fragment must not reserve a large block up front.
  EXPECT_LT(fresh.pendingCapacity(), 4096u);

  const std::string half(512 * 1024, 'x');
  struct Case {
    const char* name;
    std::string end;
    std::size_t wantLines;
  };
  // In the discarded case the line grows to 1.5 MiB before its line feed, so no line is returned.
  const Case kCases[] = {{"handled", "\n", 1}, {"discarded", half + half + "\n", 0}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    GazeLineBuffer buffer;
    EXPECT_TRUE(buffer.append(half).empty());
    EXPECT_GE(buffer.pendingCapacity(), half.size());
    EXPECT_EQ(buffer.append(c.end).size(), c.wantLines);
    EXPECT_EQ(buffer.pendingBytes(), 0u);
    // Either way the large block is released once the line has ended.
    EXPECT_LE(buffer.pendingCapacity(), 4096u);
  }
}

}  // namespace
}  // namespace orvant
