/*
 * Checks FileDigest::sha256 against the in-memory digest of the same bytes at sizes around its
 * chunk size, and checks that a missing file surfaces as std::system_error carrying the
 * no-such-file code.
 */
#include "bootstrap/core/file_digest.h"

#include <system_error>

#include <gtest/gtest.h>

#include "bootstrap/core/tests/delivery_test_support.h"

namespace orvant {
namespace {

using delivery_testing::sha256Hex;
using delivery_testing::TemporaryFolder;
using delivery_testing::writeFile;

// The sizes 0, 1, kChunkBytes and kChunkBytes + 1 cover an empty file, a partial first chunk,
// exactly one full chunk and a one-byte final chunk.
TEST(FileDigestTest, HashesWholeFilesAcrossChunkBoundaries) {
  struct Case {
    const char* name;
    std::size_t size;
  };
  const Case kCases[] = {
      {"empty", 0},
      {"one_byte", 1},
      {"exactly_one_chunk", FileDigest::kChunkBytes},
      {"one_chunk_and_one_byte", FileDigest::kChunkBytes + 1},
  };
  TemporaryFolder folder;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string bytes(c.size, '\0');
    // The bytes follow (i * 131 + 7) % 251, so they vary along the file, and a chunk read at the
    // wrong offset or skipped would change the digest.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131 + 7) % 251);
    const auto path = folder.path() / c.name;
    writeFile(path, bytes);
    EXPECT_EQ(FileDigest::sha256(path), sha256Hex(bytes));
  }
  // The digest of no bytes is the well-known constant.
  writeFile(folder.path() / "none", "");
  EXPECT_EQ(FileDigest::sha256(folder.path() / "none"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// The error must keep its std::system_error type and its no_such_file_or_directory code, so
// callers can tell a missing file from other failures.
TEST(FileDigestTest, MissingFileThrowsTheSystemError) {
  TemporaryFolder folder;
  try {
    FileDigest::sha256(folder.path() / "absent");
    FAIL() << "no error";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
  }
}

}  // namespace
}  // namespace orvant
