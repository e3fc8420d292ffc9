/*
 * Tests writeFileAtomically and isAtomicWriteTemporary inside a TemporaryFolder owned by each
 * test's fixture. Each test writes through the public call and then checks the target's bytes and
 * permissions. Through entries(), it also checks that no temporary file is left beside the target.
 */
#include "base/atomic_file.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "testing/support/test_support.h"

namespace orvant {
namespace {
namespace fs = std::filesystem;

class AtomicFileTest : public ::testing::Test {
 protected:
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  }
  std::size_t entries() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()));
  }
  test_support::TemporaryFolder temporary_;
  // Members initialise in declaration order, so temporary_ must stay above folder_, which reads
  // its path.
  const fs::path folder_ = temporary_.path();
};

TEST_F(AtomicFileTest, WritesReplacesAndKeepsTheMode) {
  const fs::path target = folder_ / "token";
  ASSERT_TRUE(writeFileAtomically(target, "first", {.mode = 0600}).ok());
  ASSERT_TRUE(writeFileAtomically(target, "second", {.mode = 0600}).ok());
  EXPECT_EQ(read(target), "second");
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // One entry only: replacing the file left no temporary behind.
  EXPECT_EQ(entries(), 1u);
}

TEST_F(AtomicFileTest, ExclusiveNeverReplaces) {
  const fs::path target = folder_ / "calibration.json";
  ASSERT_TRUE(writeFileAtomically(target, "old", {.exclusive = true}).ok());
  const AtomicWriteResult again = writeFileAtomically(target, "new", {.exclusive = true});
  EXPECT_FALSE(again.ok());
  EXPECT_EQ(again.error, EEXIST);
  // The exclusive write is refused at the rename step rather than at create, and the message names
  // the step, the file name without its folder, and the system's error text.
  EXPECT_EQ(again.message(target), "rename calibration.json: File exists");
  EXPECT_EQ(read(target), "old");
  EXPECT_EQ(entries(), 1u);
}

TEST_F(AtomicFileTest, FailuresLeaveTheOldFileAndNoTemporary) {
  const fs::path target = folder_ / "active.json";
  ASSERT_TRUE(writeFileAtomically(target, "intact").ok());
  // A write that exceeds the file size limit fails as a full disk would; the
  // child ignores SIGXFSZ so the write returns EFBIG instead of killing it.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    // Soft and hard limit of 4 bytes, below the 24 bytes written.
    const rlimit limit{4, 4};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const AtomicWriteResult result = writeFileAtomically(target, "far more than four bytes");
    ::_exit(!result.ok() && result.error == EFBIG && result.step == "write" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(read(target), "intact");
  EXPECT_EQ(entries(), 1u);

  // Root bypasses folder permissions, so the read-only check can only run for another user.
  if (::geteuid() != 0) {
    // Without write permission on the folder, the temporary cannot be created, so the failure is
    // reported at "create".
    fs::permissions(folder_, fs::perms::owner_read | fs::perms::owner_exec);
    const AtomicWriteResult readOnly = writeFileAtomically(target, "new");
    EXPECT_EQ(readOnly.error, EACCES);
    EXPECT_EQ(readOnly.step, "create");
  }
  EXPECT_EQ(read(target), "intact");
}

TEST_F(AtomicFileTest, RecognisesItsTemporaryNames) {
  struct Case {
    const char* name;
    const char* of;
    bool want;
  };
  // An empty second field matches any target. A three-character suffix and a name without the
  // leading dot are both rejected.
  const Case kCases[] = {
      {".active.json.tmp-abcdefghij", "", true},
      {".active.json.tmp-abcdefghij", "active.json", true},
      {".active.json.tmp-abcdefghij", "release.json", false},
      {"active.json", "", false},
      {".active.json.tmp-abc", "", false},
      {"x.tmp-abcdefghij", "", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isAtomicWriteTemporary(c.name, c.of), c.want);
  }
}

}  // namespace
}  // namespace orvant
