#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/system/home_directory.h"
#include "platform/system/process_security.h"
#include "platform/system/stop_signals.h"

namespace orvant::platform {
namespace {
namespace fs = std::filesystem;

std::optional<fs::path> passwordHome() {
  std::vector<char> buffer(1 << 16);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  return fs::path(found->pw_dir);
}

// Runs `body` in a forked child (so changes of the environment, the user id
// or the process's flags stay there) and returns its exit status, or -1 when
// it did not exit normally.
int exitStatusOfChild(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  if (pid < 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(HomeDirectoryTest, HomeAndDataFolderFromTheEnvironmentOrThePasswordDatabase) {
  const std::optional<fs::path> database = passwordHome();
  ASSERT_TRUE(database.has_value()) << "the test user has no password database entry";
  struct Case {
    const char* name;
    const char* dataHome;
    const char* home;
    fs::path wantHome;
    fs::path wantData;
  };
  const Case kCases[] = {
      {"home_only", nullptr, "/home/u", "/home/u", "/home/u/.local/share"},
      {"data_home_wins", "/data/home", "/home/u", "/home/u", "/data/home"},
      {"relative_data_home", "data", "/home/u", "/home/u", "/home/u/.local/share"},
      {"empty_data_home", "", "/home/u", "/home/u", "/home/u/.local/share"},
      {"home_unset", nullptr, nullptr, *database, *database / ".local/share"},
      {"home_empty", nullptr, "", *database, *database / ".local/share"},
      {"home_relative", nullptr, "u", *database, *database / ".local/share"},
      {"home_unset_data_home_set", "/data/home", nullptr, *database, "/data/home"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(homeDirectory(c.home), c.wantHome);
    EXPECT_EQ(userDataDirectory(c.dataHome, c.home), c.wantData);
  }
}

TEST(HomeDirectoryTest, AChildWithoutHomeUsesThePasswordDatabaseNeverTheTemporaryFolder) {
  const std::optional<fs::path> database = passwordHome();
  ASSERT_TRUE(database.has_value());
  const fs::path want = *database / ".local" / "share";
  const int status = exitStatusOfChild([&] {
    ::unsetenv("HOME");
    ::unsetenv("XDG_DATA_HOME");
    const std::optional<fs::path> data = userDataDirectory();
    if (!data) return 10;
    if (*data != want) return 11;
    if (requireUserDataDirectory() != want) return 12;
    return 0;
  });
  EXPECT_EQ(status, 0);
}

TEST(HomeDirectoryTest, AUserWithoutAnyHomeGetsAClearFailure) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to take a user id without a password entry";
  // A user id far above any real account's.
  uid_t unknown = 2000000000;
  while (::getpwuid(unknown) != nullptr) ++unknown;
  const int status = exitStatusOfChild([&] {
    ::unsetenv("HOME");
    ::unsetenv("XDG_DATA_HOME");
    if (::setgid(unknown) != 0 || ::setuid(unknown) != 0) return 20;
    if (homeDirectory().has_value() || userDataDirectory().has_value()) return 21;
    try {
      (void)requireUserDataDirectory();
      return 22;
    } catch (const NoHomeDirectoryError& error) {
      return std::string(error.what()).starts_with("no home folder") ? 0 : 23;
    }
  });
  EXPECT_EQ(status, 0);
}

TEST(ProcessSecurityTest, MakesTheProcessNonDumpable) {
  const int status = exitStatusOfChild([] {
    if (makeProcessNonDumpable() != 0) return 31;
    return ::prctl(PR_GET_DUMPABLE) == 0 ? 0 : 32;
  });
  EXPECT_EQ(status, 0);
}

// In a child process of its own: a stop that arrives during an
// uninterruptible section waits until the section ends and then ends the
// process with that signal; one outside a section ends it at once; an
// ignored signal stays ignored.
TEST(StopSignalsTest, AStopWaitsForTheSectionThenEndsTheProcess) {
  struct Case {
    const char* name;
    int signal;
    bool inSection;
    bool ignored;
  };
  const Case kCases[] = {
      {"sigterm_during_a_section", SIGTERM, true, false},
      {"sighup_outside_a_section", SIGHUP, false, false},
      {"sigint_ignored", SIGINT, true, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    int toChild[2];
    int fromChild[2];
    ASSERT_EQ(::pipe(toChild), 0);
    ASSERT_EQ(::pipe(fromChild), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (c.ignored) ::signal(c.signal, SIG_IGN);
      if (holdStopSignals() != 0) ::_exit(3);
      {
        std::optional<UninterruptibleSection> section;
        if (c.inSection) section.emplace();
        char byte = 'r';
        (void)!::write(fromChild[1], &byte, 1);
        // Waits for the parent's word, then leaves the section.
        (void)!::read(toChild[0], &byte, 1);
      }
      ::_exit(0);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    char byte = 0;
    ASSERT_EQ(::read(fromChild[0], &byte, 1), 1);
    ASSERT_EQ(::kill(child, c.signal), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int status = 0;
    const pid_t ended = ::waitpid(child, &status, WNOHANG);
    if (c.inSection || c.ignored) {
      EXPECT_EQ(ended, 0) << "the stop did not wait";
      (void)!::write(toChild[1], &byte, 1);
      ASSERT_EQ(::waitpid(child, &status, 0), child);
    } else {
      EXPECT_EQ(ended, child) << "the stop waited outside a section";
      if (ended == 0) {
        (void)!::write(toChild[1], &byte, 1);
        ::waitpid(child, &status, 0);
      }
    }
    if (c.ignored) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    } else {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << status;
    }
    ::close(toChild[1]);
    ::close(fromChild[0]);
  }
}

}  // namespace
}  // namespace orvant::platform
