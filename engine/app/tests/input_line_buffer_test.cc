/*
 * Each test feeds chunks to an InputLineBuffer through append(), which returns the lines each
 * chunk completes. pendingBytes() reports the bytes of the unfinished line held back.
 * isDiscarding() reports that a line has outgrown the bound and is being dropped until its line
 * feed.
 */
#include "engine/app/input_line_buffer.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvant {
namespace {

using Lines = std::vector<std::string>;

TEST(InputLineBufferTest, CutsLinesAtLineFeeds) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    Lines want;
    size_t wantPending;
  };
  // Only a line feed ends a line, so a carriage return stays in it. Bytes after the last feed stay
  // pending; for example, split_line leaves "d", one byte.
  const Case kCases[] = {
      {"one_line", {"abc\n"}, {"abc"}, 0},
      {"two_lines_one_chunk", {"a\nb\n"}, {"a", "b"}, 0},
      {"split_line", {"ab", "c\nd"}, {"abc"}, 1},
      {"empty_lines", {"\n\n"}, {"", ""}, 0},
      {"carriage_return_kept", {"a\r\n"}, {"a\r"}, 0},
      {"no_line_feed", {"abc"}, {}, 3},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    InputLineBuffer buffer;
    Lines got;
    for (const std::string& chunk : c.chunks) {
      for (std::string& line : buffer.append(chunk)) got.push_back(std::move(line));
    }
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(buffer.pendingBytes(), c.wantPending);
  }
}

TEST(InputLineBufferTest, DiscardsLinesPastTheBound) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    Lines want;
  };
  // Bound of 4 bytes per line.
  const Case kCases[] = {
      {"at_bound_kept", {"abcd\n"}, {"abcd"}},
      {"past_bound_in_one_chunk", {"abcde\nok\n"}, {"ok"}},
      {"grows_past_bound", {"abc", "de", "fgh", "ij\nok\n"}, {"ok"}},
      {"grows_past_bound_then_feed_alone", {"abcdefgh", "\n", "x\n"}, {"x"}},
      {"neighbours_survive", {"a\nabcdefgh\nb\n"}, {"a", "b"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    InputLineBuffer buffer(/*maxLineBytes=*/4);
    Lines got;
    for (const std::string& chunk : c.chunks) {
      for (std::string& line : buffer.append(chunk)) got.push_back(std::move(line));
      // Pending bytes never exceed the bound, so an overlong line is dropped while it grows
      // instead of being buffered. Its own line feed ends the discarding, and the following lines
      // arrive intact.
      EXPECT_LE(buffer.pendingBytes(), 4u);
    }
    EXPECT_EQ(got, c.want);
    EXPECT_FALSE(buffer.isDiscarding());
  }
}

TEST(InputLineBufferTest, DefaultBoundIsOneMebibyte) {
  InputLineBuffer buffer;
  const std::string chunk(8192, 'x');
  // Appends 8192-byte chunks until the total passes kMaxLineBytes, with no line returned. The
  // buffer is then discarding with nothing pending, so the "tail" that ends the dropped line is
  // lost and only "{}" comes back.
  for (size_t total = 0; total <= InputLineBuffer::kMaxLineBytes; total += chunk.size()) {
    EXPECT_TRUE(buffer.append(chunk).empty());
  }
  EXPECT_TRUE(buffer.isDiscarding());
  EXPECT_EQ(buffer.pendingBytes(), 0u);
  EXPECT_EQ(buffer.append("tail\n{}\n"), Lines{"{}"});
}

}  // namespace
}  // namespace orvant
