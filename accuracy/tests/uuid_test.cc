#include "accuracy/uuid.h"

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <string>

#include <gtest/gtest.h>

namespace orvant {
namespace {

// Report ids are drawn in vantrel and doskin, both of which start child
// processes; an id drawn in a forked child must never repeat its parent's.
TEST(UuidTest, AForkedChildDrawsDifferentIdentifiersFromItsParent) {
  (void)Uuid::random();  // any per-process state is set up before the fork
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    const std::string text = Uuid::random().toString();
    const bool written = ::write(fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(fds[1]);
  const std::string parent = Uuid::random().toString();
  std::array<char, 64> buffer{};
  std::string child;
  for (ssize_t n; (n = ::read(fds[0], buffer.data(), buffer.size())) > 0;) child.append(buffer.data(), n);
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(child.size(), 36u);
  EXPECT_NE(child, parent);
}

}  // namespace
}  // namespace orvant
