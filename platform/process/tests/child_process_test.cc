#include "platform/process/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "testing/support/test_support.h"

namespace orvant::process {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ChildProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "orvant-process.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  fs::path script(const std::string& name, const std::string& body) const {
    const fs::path path = folder_ / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  std::string read(const fs::path& path) const {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Waits until the file holds a line; its text without the line feed.
  std::string awaitLine(const fs::path& path) const {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string text = read(path);
      if (!text.empty() && text.back() == '\n') return text.substr(0, text.size() - 1);
      std::this_thread::sleep_for(10ms);
    }
    return {};
  }

  fs::path folder_;
};

ChildRequest request(const fs::path& program, std::vector<std::string> arguments = {}) {
  ChildRequest r;
  r.program = program;
  r.arguments = std::move(arguments);
  return r;
}

bool awaitGone(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (test_support::processGone(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Expects the process to end. The stand-ins never end on their own, so one
// still there is killed: a failing test leaves nothing running.
void expectGone(pid_t pid) {
  if (awaitGone(pid)) return;
  ADD_FAILURE() << "process " << pid << " is still running";
  ::kill(pid, SIGKILL);
}

TEST_F(ChildProcessTest, ReportsStatusAndCombinedOutput) {
  struct Case {
    const char* name;
    std::string body;
    bool exitedZero;
    int terminationStatus;
    std::string output;
  };
  const Case kCases[] = {
      {"zero", "echo out; echo err >&2; echo out2", true, 0, "out\nerr\nout2\n"},
      {"non_zero", "echo failing; exit 3", false, 3, "failing\n"},
      {"signal", "kill -9 $$", false, 9, ""},
      {"arguments_as_given", "printf '%s|' \"$@\"", true, 0, "a b|*|$HOME|"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const ChildResult result = run(request(script(c.name, c.body), {"a b", "*", "$HOME"}));
    EXPECT_EQ(result.outcome, WaitOutcome::exited);
    EXPECT_EQ(result.exitedZero(), c.exitedZero);
    EXPECT_EQ(result.terminationStatus(), c.terminationStatus);
    EXPECT_EQ(result.output, c.output);
    EXPECT_FALSE(result.timedOut);
  }
}

TEST_F(ChildProcessTest, EnvironmentIsReplacedWhenGiven) {
  ::setenv("ORVANT_PROCESS_TEST", "inherited", 1);
  const fs::path show = script("show", "echo \"${ORVANT_PROCESS_TEST:-unset}|${OTHER:-unset}\"");
  EXPECT_EQ(run(request(show)).output, "inherited|unset\n");
  ChildRequest replaced = request(show);
  replaced.environment = std::vector<std::string>{"OTHER=x"};
  EXPECT_EQ(run(replaced).output, "unset|x\n");
  ::unsetenv("ORVANT_PROCESS_TEST");
}

TEST_F(ChildProcessTest, ProgramsThatCannotRunThrowAndLeaveNothing) {
  const fs::path notExecutable = folder_ / "plain";
  std::ofstream(notExecutable) << "#!/bin/sh\n";
  fs::permissions(notExecutable, fs::perms::owner_read | fs::perms::owner_write);
  struct Case {
    const char* name;
    fs::path program;
    int error;
  };
  const Case kCases[] = {
      {"missing", folder_ / "no-such-program", ENOENT},
      {"bad_interpreter", script("bad", "") , ENOENT},
      {"folder", folder_, EACCES},
  };
  std::ofstream(folder_ / "bad") << "#!/no/such/interpreter\n";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    try {
      (void)run(request(c.program));
      ADD_FAILURE() << "started";
    } catch (const std::system_error& error) {
      EXPECT_EQ(error.code().value(), c.error);
    }
    // The forked child was reaped.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }
  if (::geteuid() != 0) {
    EXPECT_THROW((void)run(request(notExecutable)), std::system_error);
  }
}

TEST_F(ChildProcessTest, OnlyTheStandardDescriptorsReachTheChild) {
  // A descriptor of ours without close-on-exec.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  const int high = ::fcntl(leaked, F_DUPFD, 60);
  ::close(leaked);
  ASSERT_GE(high, 60);
  const ChildResult result = run(request(script("fds", "ls /proc/self/fd")));
  ::close(high);
  // ls itself holds one more descriptor for the listing.
  EXPECT_EQ(result.output.find(std::to_string(high)), std::string::npos) << result.output;
  EXPECT_EQ(result.output.substr(0, 6), "0\n1\n2\n");
}

TEST_F(ChildProcessTest, ADeadlineEndsTheChildAndWhatItStarted) {
  struct Case {
    const char* name;
    std::string body;
    std::chrono::milliseconds killGrace;
    int terminationStatus;
  };
  // Each script writes its background child's pid as its last step before it
  // waits: the file says that everything the case checks was in place when
  // the deadline passed. Nothing in them ends on its own. The child that ends
  // on SIGTERM gets a grace far longer than any machine needs to deliver it,
  // so only a missing SIGTERM can make it end by SIGKILL; the one that ignores
  // SIGTERM gets a short grace, which it must be given in full.
  const Case kCases[] = {
      {"ends_on_term", "echo started; sleep infinity & echo $! > \"$1\"; wait", 30s, SIGTERM},
      {"ignores_term", "trap '' TERM; echo started; sleep infinity & echo $! > \"$1\"; sleep infinity", 200ms,
       SIGKILL},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const fs::path program = script(c.name, c.body);
    // A loaded machine may not even have started the shell when a short
    // deadline passes; such a run shows nothing, and the case runs again
    // with twice the time, until the script was ready in time.
    std::chrono::milliseconds timeout = 500ms;
    for (;; timeout *= 2) {
      ASSERT_LE(timeout, 16s) << "the script never got ready before its deadline";
      const fs::path pidFile = folder_ / (std::string(c.name) + "-" + std::to_string(timeout.count()) + ".pid");
      ChildRequest limited = request(program, {pidFile.string()});
      limited.timeout = timeout;
      limited.killGrace = c.killGrace;
      const auto start = std::chrono::steady_clock::now();
      const ChildResult result = run(limited);
      const auto elapsed = std::chrono::steady_clock::now() - start;
      EXPECT_TRUE(result.timedOut);
      // The child and its group have ended: the file is complete or never will be.
      const std::string written = read(pidFile);
      if (written.empty() || written.back() != '\n') continue;
      EXPECT_EQ(result.terminationStatus(), c.terminationStatus);
      EXPECT_EQ(result.output, "started\n");
      if (c.terminationStatus == SIGKILL) {
        EXPECT_GE(elapsed, timeout + c.killGrace);
      }
      expectGone(std::stoi(written));
      break;
    }
  }
}

TEST_F(ChildProcessTest, WhatTheChildLeftRunningIsKilledWhenItEnds) {
  // The background process never ends on its own and holds the output pipe
  // open: the run must end with the script, not with it. Should the run wait
  // for it, the test kills it after a while, so as to fail instead of hang.
  const fs::path pidFile = folder_ / "left.pid";
  ChildRequest leaves = request(script("leaves", "sleep infinity & echo $! > \"$1\"; echo done"), {pidFile.string()});
  auto running = std::async(std::launch::async, [&] { return run(leaves); });
  const std::string left = awaitLine(pidFile);
  ASSERT_FALSE(left.empty());
  if (running.wait_for(test_support::kDefaultWait) != std::future_status::ready) {
    ADD_FAILURE() << "the run waited for what its child left running";
    ::kill(std::stoi(left), SIGKILL);
  }
  const ChildResult result = running.get();
  EXPECT_TRUE(result.exitedZero());
  EXPECT_EQ(result.output, "done\n");
  expectGone(std::stoi(left));
}

TEST_F(ChildProcessTest, TheChildDiesWithItsParent) {
  // A process that runs a child and is then killed outright, as a user may
  // kill doskin during a self-test.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const fs::path pidFile = folder_ / "child.pid";
  const fs::path engine = script("engine", "echo $$ > \"$1\"; exec sleep infinity");
  const pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    try {
      (void)run(request(engine, {pidFile.string()}));
    } catch (...) {
    }
    ::_exit(0);
  }
  const std::string child = awaitLine(pidFile);
  ASSERT_FALSE(child.empty());
  ::kill(parent, SIGKILL);
  ASSERT_EQ(::waitpid(parent, nullptr, 0), parent);
  expectGone(std::stoi(child));
  // The orphan came to this process; reap it.
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST_F(ChildProcessTest, AFailedWaitIsNeverASuccess) {
  // With SIGCHLD ignored the kernel reaps children itself and no status can
  // be had: the run must say so instead of reporting exit 0.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &previous), 0);
  // The deadline is far beyond what the script needs: a run that took the
  // failed wait for a child still running would reach it, and say so.
  ChildRequest limited = request(script("fails", "echo failing; exit 4"));
  limited.timeout = 30s;
  const ChildResult result = run(limited);
  ::sigaction(SIGCHLD, &previous, nullptr);
  EXPECT_EQ(result.outcome, WaitOutcome::waitFailed);
  EXPECT_EQ(result.waitError, ECHILD);
  EXPECT_FALSE(result.exitedZero());
  EXPECT_EQ(result.terminationStatus(), -1);
  EXPECT_FALSE(result.timedOut);
}

TEST_F(ChildProcessTest, KeepsTheHeadOrTheTailOfALongOutput) {
  const fs::path talk = script("talk", "i=0; while [ $i -lt 2000 ]; do echo \"line $i\"; i=$((i+1)); done");
  ChildRequest headOnly = request(talk);
  headOnly.outputLimit = {OutputLimit::Keep::head, 12};
  const ChildResult head = run(headOnly);
  EXPECT_EQ(head.output, "line 0\nline ");
  EXPECT_TRUE(head.outputCut);
  ChildRequest tailOnly = request(talk);
  tailOnly.outputLimit = {OutputLimit::Keep::tail, 14};
  const ChildResult tail = run(tailOnly);
  EXPECT_EQ(tail.output, "line 1999\n");
  EXPECT_TRUE(tail.outputCut);
  const ChildResult whole = run(request(talk));
  EXPECT_FALSE(whole.outputCut);
  EXPECT_EQ(whole.output.size(), 10u * 7 + 90u * 8 + 900u * 9 + 1000u * 10);
}

TEST(Utf8Test, Validity) {
  struct Case {
    const char* name;
    std::string bytes;
    bool valid;
  };
  const Case kCases[] = {
      {"ascii", "abc", true},
      {"chinese", "\xe6\xa8\xa1\xe5\x9e\x8b", true},
      {"four_bytes", "\xf0\x9f\x98\x80", true},
      {"cut", "\xe6\xa8", false},
      {"overlong", "\xc0\xaf", false},
      {"surrogate", "\xed\xa0\x80", false},
      {"past_max", "\xf4\x90\x80\x80", false},
      {"stray_continuation", "\x80", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isValidUtf8(c.bytes), c.valid);
  }
}

}  // namespace
}  // namespace orvant::process
