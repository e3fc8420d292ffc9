// Entry point of every test binary. It publishes where the build's bundle and
// the setup downloads are as environment variables, so that the tests and the
// child processes they start find them whether the binary runs under CTest or
// by hand, and makes Qt draw off-screen unless told otherwise.
#include <cstdlib>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  setenv("ORVANT_CACHE", ORVANT_TEST_CACHE, /*overwrite=*/0);
  setenv("ORVANT_BUNDLE_CONTENTS", ORVANT_TEST_BUNDLE_CONTENTS, /*overwrite=*/0);
  setenv("ORVANT_SOURCE_DIR", ORVANT_TEST_SOURCE_DIR, /*overwrite=*/0);
  setenv("ORVANT_BINARY_DIR", ORVANT_TEST_BINARY_DIR, /*overwrite=*/0);
  setenv("QT_QPA_PLATFORM", "offscreen", /*overwrite=*/0);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
