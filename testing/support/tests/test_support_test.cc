// The shared test equipment: a folder that is private and leaves nothing
// behind, and a wait that ends at its deadline.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "testing/support/test_support.h"

namespace orvant::test_support {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(TemporaryFolderTest, IsPrivateAndGoesWithEverythingInIt) {
  fs::path kept;
  {
    TemporaryFolder folder;
    kept = folder.path();
    // The folder's path must already be canonical.
    EXPECT_EQ(kept, fs::canonical(kept));
    struct stat info {};
    ASSERT_EQ(::stat(kept.c_str(), &info), 0);
    // Only the permission bits are compared.
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // Entries that would stop a plain removal: a folder without write or
    // search permission, and a link to a folder outside.
    writeFile(folder / "locked/inner/file", "bytes");
    // Without search permission on inner, its file cannot be removed, and locked itself has no
    // write permission.
    fs::permissions(folder / "locked/inner", fs::perms::owner_read);
    fs::permissions(folder / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    fs::create_directory_symlink(fs::temp_directory_path(), folder / "outside");
  }
  EXPECT_FALSE(fs::exists(kept));
  EXPECT_TRUE(fs::exists(fs::temp_directory_path()));
}

TEST(TemporaryFolderTest, MakesItsFolderUnderTheGivenBase) {
  TemporaryFolder base;
  {
    TemporaryFolder inner(base.path());
    EXPECT_EQ(inner.path().parent_path(), base.path());
  }
  // The inner folder's removal leaves nothing behind in base.
  EXPECT_TRUE(fs::is_empty(base.path()));
  // The base does not exist, so mkdtemp fails.
  EXPECT_THROW(TemporaryFolder(base / "missing"), std::runtime_error);
}

TEST(FileHelpersTest, WriteMakesParentsAndReadGivesTheBytesBack) {
  TemporaryFolder folder;
  // The explicit length keeps the embedded NUL and the byte 0xff.
  const std::string bytes("a\0b\n\xff", 5);
  writeFile(folder / "x/y/z.bin", bytes);
  EXPECT_EQ(readFile(folder / "x/y/z.bin"), bytes);
  EXPECT_THROW(readFile(folder / "missing"), std::runtime_error);
  // The parent is a file, so making parent folders fails.
  EXPECT_THROW(writeFile(folder / "x/y/z.bin/under_a_file", "b"), std::exception);
}

TEST(WaitUntilTest, ReturnsOnceThePredicateHoldsOrAtTheDeadline) {
  std::atomic<bool> flag{false};
  std::thread setter([&] {
    std::this_thread::sleep_for(20ms);
    flag = true;
  });
  // The wait uses the default timeout and should return after about 20 ms.
  EXPECT_TRUE(waitUntil([&] { return flag.load(); }));
  setter.join();

  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(waitUntil([] { return false; }, 50ms));
  // A predicate that never holds keeps the wait going for at least its whole timeout.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
}

TEST(WaitUntilTest, RunsTheGivenCallBetweenPolls) {
  int polls = 0;
  int between = 0;
  // The predicate first holds on its third call, and the between call runs only between two calls,
  // so it runs twice.
  EXPECT_TRUE(waitUntil([&] { return ++polls == 3; }, kDefaultWait, [&] { ++between; }));
  EXPECT_EQ(polls, 3);
  EXPECT_EQ(between, 2);
}

}  // namespace
}  // namespace orvant::test_support
