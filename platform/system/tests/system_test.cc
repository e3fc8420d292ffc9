#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/system/home_directory.h"
#include "platform/system/process_security.h"
#include "platform/system/stop_signals.h"
#include "testing/support/test_support.h"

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

// In a child process of its own, with the signals held: stops sent one after
// another (each taken before the next is sent) to a child that holds an
// uninterruptible section, or none, and then leaves it, or never does. The
// first stop that would end the process ends it, when the section ends or
// when it has waited the section's bound, saying first what that gives up;
// an ignored signal is never that stop; a process whose main thread ends
// right after the last section ends with the held stop. A section that
// takes over from another before it ends holds the stop for its own bound
// alone.
TEST(StopSignalsTest, AHeldStopEndsTheProcessOnceTheSectionsEndOrTheBoundRunsOut) {
  using std::chrono::milliseconds;
  enum class Holder {
    none,         // no section: a stop ends the process at once
    mainThread,   // main holds the section, then leaves it and exits 0
    otherThread,  // another thread holds it while main waits for the sections, then exits 0
    handsOver,    // main holds a long section, then begins the case's section and ends the first
  };
  struct Case {
    const char* name;
    Holder holder;
    int ignored;  // a signal the child ignores, or 0
    std::vector<int> stops;
    milliseconds bound;
    bool leaves;    // the section ends when the parent says so; else never
    int wantSignal;  // 0: the child exits 0
    std::optional<std::string> wantSaid;  // the lines said, in order; none: not checked
  };
  const milliseconds kLong = std::chrono::seconds(60);
  const milliseconds kShort(500);
  const Case kCases[] = {
      {"sigterm_during_a_section", Holder::mainThread, 0, {SIGTERM}, kLong, true, SIGTERM, "held\n"},
      {"sighup_outside_a_section", Holder::none, 0, {SIGHUP}, kLong, true, SIGHUP, ""},
      {"an_ignored_sigint_is_never_held", Holder::mainThread, SIGINT, {SIGINT}, kLong, true, 0, ""},
      {"sigterm_then_an_ignored_sigint", Holder::mainThread, SIGINT, {SIGTERM, SIGINT}, kLong, true, SIGTERM,
       "held\n"},
      {"a_later_stop_keeps_the_first", Holder::mainThread, 0, {SIGTERM, SIGHUP}, kLong, true, SIGTERM, "held\n"},
      {"held_until_the_bound_runs_out", Holder::mainThread, 0, {SIGTERM}, kShort, false, SIGTERM,
       "held\ngiven up\n"},
      {"held_while_main_waits_to_end", Holder::otherThread, 0, {SIGTERM}, kLong, true, SIGTERM, std::nullopt},
      {"a_wait_to_end_gives_up_at_the_bound", Holder::otherThread, 0, {}, kShort, false, 0, "held\ngiven up\n"},
      {"the_next_section_holds_for_its_own_bound", Holder::handsOver, 0, {SIGTERM}, kShort, true, SIGTERM,
       "first held\nheld\ngiven up\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    int toChild[2];
    int fromChild[2];
    int notices[2];
    ASSERT_EQ(::pipe(toChild), 0);
    ASSERT_EQ(::pipe(fromChild), 0);
    ASSERT_EQ(::pipe(notices), 0);
    // Bounds are measured from a time taken before what starts them, so a
    // parent that is preempted only ever measures longer: a wait for the
    // sections may begin in the child as soon as it forks.
    const auto forkedAt = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (c.ignored != 0) ::signal(c.ignored, SIG_IGN);
      const int noticeOut = notices[1];
      const auto say = [noticeOut](std::string_view notice) {
        const std::string line = std::string(notice) + "\n";
        (void)!::write(noticeOut, line.data(), line.size());
      };
      if (holdStopSignals(say) != 0) ::_exit(3);
      // Holds a section until the parent's word (or for good), telling the
      // parent once it is held.
      const auto holdSection = [&] {
        UninterruptibleSection section("held", c.bound, "given up");
        char byte = 'r';
        (void)!::write(fromChild[1], &byte, 1);
        if (c.leaves) {
          (void)!::read(toChild[0], &byte, 1);
        } else {
          for (;;) ::pause();
        }
      };
      switch (c.holder) {
        case Holder::none: {
          char byte = 'r';
          (void)!::write(fromChild[1], &byte, 1);
          for (;;) ::pause();
        }
        case Holder::mainThread:
          holdSection();
          ::_exit(0);
        case Holder::otherThread: {
          int entered[2];
          if (::pipe(entered) != 0) ::_exit(4);
          std::thread([&] {
            UninterruptibleSection section("held", c.bound, "given up");
            char byte = 'r';
            (void)!::write(entered[1], &byte, 1);
            (void)!::write(fromChild[1], &byte, 1);
            if (c.leaves) {
              (void)!::read(toChild[0], &byte, 1);
            } else {
              for (;;) ::pause();
            }
          }).detach();
          char byte = 0;
          (void)!::read(entered[0], &byte, 1);
          waitForUninterruptibleSections();
          ::_exit(0);
        }
        case Holder::handsOver: {
          std::optional<UninterruptibleSection> first;
          first.emplace("first held", kLong, "first given up");
          char byte = 'r';
          (void)!::write(fromChild[1], &byte, 1);
          (void)!::read(toChild[0], &byte, 1);
          UninterruptibleSection next("held", c.bound, "given up");
          first.reset();
          for (;;) ::pause();
        }
      }
      ::_exit(5);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    ::close(notices[1]);
    char byte = 0;
    ASSERT_EQ(::read(fromChild[0], &byte, 1), 1);
    const auto sent = std::chrono::steady_clock::now();
    int status = 0;
    pid_t ended = 0;
    for (const int stop : c.stops) {
      ASSERT_EQ(::kill(child, stop), 0);
      EXPECT_TRUE(test_support::waitUntil([&] {
        if (ended == 0) ended = ::waitpid(child, &status, WNOHANG);
        return ended != 0 || !test_support::signalPending(child, stop);
      })) << "signal " << stop << " was not taken";
    }
    const auto leftAt = std::chrono::steady_clock::now();
    if (c.holder != Holder::none && c.leaves) {
      EXPECT_EQ(ended, 0) << "the stop did not wait for the section";
      (void)!::write(toChild[1], &byte, 1);
    }
    EXPECT_TRUE(test_support::waitUntil([&] {
      if (ended == 0) ended = ::waitpid(child, &status, WNOHANG);
      return ended != 0;
    })) << "the child did not end";
    if (ended == 0) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
    }
    if (!c.leaves) {
      // A held stop counts from when it was sent; a wait for the sections
      // from when it began, which may come before the parent hears that
      // the section is held.
      const auto from = c.stops.empty() ? forkedAt : sent;
      EXPECT_GE(std::chrono::steady_clock::now() - from, c.bound) << "ended before the bound";
    }
    if (c.holder == Holder::handsOver) {
      // The first section's long bound no longer counts; the wait above
      // would have given up long before it.
      EXPECT_GE(std::chrono::steady_clock::now() - leftAt, c.bound) << "ended before the next section's bound";
    }
    if (c.wantSignal == 0) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    } else {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.wantSignal) << status;
    }
    if (c.wantSaid) {
      std::string said;
      char buffer[256];
      for (ssize_t count; (count = ::read(notices[0], buffer, sizeof buffer)) > 0;) said.append(buffer, count);
      EXPECT_EQ(said, *c.wantSaid);
    }
    ::close(toChild[1]);
    ::close(fromChild[0]);
    ::close(notices[0]);
  }
}

// Reads `fd` into `said` until it holds `text`; false at the usual deadline
// or when the writer is gone.
bool readUntil(int fd, std::string& said, const std::string& text) {
  return test_support::waitUntil([&] {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 0) == 1) {
      char buffer[256];
      const ssize_t count = ::read(fd, buffer, sizeof buffer);
      if (count > 0) said.append(buffer, count);
    }
    return said.find(text) != std::string::npos;
  });
}

// In a child of its own, with the signals held and a reader of the lines that
// takes long to read the given-up line: the section holds a stop, or a wait
// for the sections, until its bound runs out, and is let go while that line
// is being written. The line is said once and stays true: the section's
// thread does nothing after it (it would say "after"), and the process ends
// with the held stop's signal. When a held stop and a wait for the sections
// reach the same bound, whichever gives up says so once and ends the process
// with the stop's signal.
TEST(StopSignalsTest, AGivenUpLineStaysTrueHoweverLongItTakesToSay) {
  using std::chrono::milliseconds;
  enum class Shape {
    stopRunsOut,        // main holds the section; a stop waits its bound
    waitRunsOut,        // another thread holds it; main waits for the sections
    stopAndWaitTogether,  // main waits, a stop comes, and the section held then begins after both
  };
  struct Case {
    const char* name;
    Shape shape;
    int rounds;
    int wantSignal;  // 0: the child exits 0
    std::string wantSaid;
  };
  const milliseconds kLong = std::chrono::seconds(60);
  const milliseconds kShort(300);
  // A reader that takes this long for the given-up line: long enough for
  // the section to be let go while it is written.
  const milliseconds kSlowLine(300);
  const Case kCases[] = {
      {"a_stop_runs_out_as_the_section_ends", Shape::stopRunsOut, 1, SIGTERM, "held\ngiven up\n"},
      {"a_wait_runs_out_as_the_section_ends", Shape::waitRunsOut, 1, 0, "held\ngiven up\n"},
      // The two reach their bounds at the same moment, so each round is a
      // new draw of which one gets there first.
      {"a_stop_and_a_wait_run_out_together", Shape::stopAndWaitTogether, 5, SIGTERM,
       "first held\nheld\ngiven up\n"},
  };
  for (const Case& c : kCases) {
    for (int round = 0; round < c.rounds; ++round) {
      SCOPED_TRACE(std::string(c.name) + " round " + std::to_string(round));
      int toChild[2];
      int fromChild[2];
      int notices[2];
      int lineOut[2];
      ASSERT_EQ(::pipe(toChild), 0);
      ASSERT_EQ(::pipe(fromChild), 0);
      ASSERT_EQ(::pipe(notices), 0);
      ASSERT_EQ(::pipe(lineOut), 0);
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        const auto note = [&](std::string_view line) {
          const std::string text = std::string(line) + "\n";
          (void)!::write(notices[1], text.data(), text.size());
        };
        const auto say = [&](std::string_view line) {
          note(line);
          if (line != "given up") return;
          char byte = 'g';
          (void)!::write(lineOut[1], &byte, 1);
          std::this_thread::sleep_for(kSlowLine);
        };
        if (holdStopSignals(say) != 0) ::_exit(3);
        char byte = 'r';
        switch (c.shape) {
          case Shape::stopRunsOut: {
            {
              UninterruptibleSection section("held", kShort, "given up");
              (void)!::write(fromChild[1], &byte, 1);
              (void)!::read(toChild[0], &byte, 1);
            }
            note("after");
            ::_exit(0);
          }
          case Shape::waitRunsOut: {
            int entered[2];
            if (::pipe(entered) != 0) ::_exit(4);
            std::thread([&] {
              {
                UninterruptibleSection section("held", kShort, "given up");
                (void)!::write(entered[1], &byte, 1);
                (void)!::read(toChild[0], &byte, 1);
              }
              note("after");
            }).detach();
            (void)!::read(entered[0], &byte, 1);
            (void)!::write(fromChild[1], &byte, 1);
            waitForUninterruptibleSections();
            ::_exit(0);
          }
          case Shape::stopAndWaitTogether: {
            int entered[2];
            if (::pipe(entered) != 0) ::_exit(4);
            std::thread([&] {
              std::optional<UninterruptibleSection> first;
              first.emplace("first held", kLong, "first given up");
              (void)!::write(entered[1], &byte, 1);
              (void)!::read(toChild[0], &byte, 1);
              UninterruptibleSection next("held", kShort, "given up");
              first.reset();
              for (;;) ::pause();
            }).detach();
            (void)!::read(entered[0], &byte, 1);
            (void)!::write(fromChild[1], &byte, 1);
            waitForUninterruptibleSections();
            ::_exit(0);
          }
        }
        ::_exit(5);
      }
      ::close(toChild[0]);
      ::close(fromChild[1]);
      ::close(notices[1]);
      ::close(lineOut[1]);
      char byte = 0;
      std::string said;
      ASSERT_EQ(::read(fromChild[0], &byte, 1), 1);
      if (c.shape == Shape::stopAndWaitTogether) {
        // The wait has begun once it says what it waits for; the stop and
        // then the section that is held to the end both come after it.
        EXPECT_TRUE(readUntil(notices[0], said, "first held\n")) << said;
      }
      if (c.shape != Shape::waitRunsOut) {
        ASSERT_EQ(::kill(child, SIGTERM), 0);
        EXPECT_TRUE(test_support::waitUntil([&] { return !test_support::signalPending(child, SIGTERM); }))
            << "the stop was not taken";
      }
      if (c.shape == Shape::stopAndWaitTogether) {
        (void)!::write(toChild[1], &byte, 1);
      } else {
        // Let the section go while the given-up line is being written.
        pollfd out{lineOut[0], POLLIN, 0};
        EXPECT_EQ(::poll(&out, 1, static_cast<int>(test_support::kDefaultWait.count())), 1) << "nothing given up";
        (void)!::write(toChild[1], &byte, 1);
      }
      int status = 0;
      pid_t ended = 0;
      EXPECT_TRUE(test_support::waitUntil([&] {
        ended = ::waitpid(child, &status, WNOHANG);
        return ended != 0;
      })) << "the child did not end";
      if (ended == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
      }
      char buffer[256];
      for (ssize_t count; (count = ::read(notices[0], buffer, sizeof buffer)) > 0;) said.append(buffer, count);
      EXPECT_EQ(said, c.wantSaid);
      if (c.wantSignal == 0) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      } else {
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.wantSignal) << status;
      }
      ::close(toChild[1]);
      ::close(fromChild[0]);
      ::close(notices[0]);
      ::close(lineOut[0]);
    }
  }
}

}  // namespace
}  // namespace orvant::platform
