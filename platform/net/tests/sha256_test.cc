/*
 * Checks Sha256 against known digests of the empty string and "abc", computed both by one call to
 * hex and by feeding one byte at a time, so piecewise updates must give the one-shot result.
 */
#include "platform/net/sha256.h"

#include <gtest/gtest.h>

namespace orvant::net {
namespace {

TEST(Sha256Test, KnownDigestsAndIncrementalFeeding) {
  struct Case {
    const char* name;
    std::string input;
    const char* digest;
  };
  const Case kCases[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Sha256::hex(c.input), c.digest);
    Sha256 pieces;
    for (char ch : c.input) pieces.update(&ch, 1);
    EXPECT_EQ(pieces.finalizeHex(), c.digest);
  }
}

}  // namespace
}  // namespace orvant::net
