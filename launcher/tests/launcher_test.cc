// Runs the real launcher binary, copied into a temporary bundle, against real
// zsh scripts.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/support/test_support.h"

namespace fs = std::filesystem;
namespace {

std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Waits until `path` exists, up to a generous deadline.
bool waitForFile(const fs::path& path) {
  return orvant::test_support::waitUntil([&] { return fs::exists(path); });
}

class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* contents = std::getenv("ORVANT_BUNDLE_CONTENTS");
    ASSERT_NE(contents, nullptr);
    fs::create_directories(root_ / "Orvant.app/Contents/MacOS");
    fs::create_directories(root_ / "Orvant.app/Contents/Resources");
    launcher_ = root_ / "Orvant.app/Contents/MacOS/Orvant";
    fs::copy_file(fs::path(contents) / "MacOS/Orvant", launcher_);
  }

  fs::path scriptPath() const { return root_ / "Orvant.app/Contents/Resources/Orvant_launcher.sh"; }

  void writeScript(const std::string& body, mode_t mode = 0755) {
    std::ofstream(scriptPath()) << "#!/bin/zsh\n" << body << "\n";
    fs::permissions(scriptPath(), static_cast<fs::perms>(mode));
  }

  // Starts the launcher with `args`; its standard error goes to a file.
  pid_t start(const std::vector<std::string>& args = {}) {
    std::vector<std::string> command = {launcher_.string()};
    command.insert(command.end(), args.begin(), args.end());
    return startCommand(command);
  }

  // Starts `command` (found on the PATH); its standard error goes to a file.
  pid_t startCommand(std::vector<std::string> command) {
    const std::string err = (root_ / "stderr.txt").string();
    std::vector<char*> argv;
    for (auto& a : command) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 2);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    return pid;
  }

  static int waitExit(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
    }
    EXPECT_TRUE(WIFEXITED(status)) << "launcher did not exit normally";
    return WEXITSTATUS(status);
  }

  int run(const std::vector<std::string>& args = {}) { return waitExit(start(args)); }
  std::string stderrText() const { return readFile(root_ / "stderr.txt"); }

  orvant::test_support::TemporaryFolder folder_;
  const fs::path& root_ = folder_.path();
  fs::path launcher_;
};

TEST_F(LauncherTest, ExitStatusFollowsTheScript) {
  struct Case {
    const char* name;
    const char* body;
    int want;
  };
  const Case kCases[] = {
      {"success", "exit 0", 0},
      {"exit_code", "exit 3", 3},
      {"exit_255", "exit 255", 255},
      {"killed_by_sigkill", "kill -KILL $$", 137},
      {"killed_by_sigterm", "kill -TERM $$", 143},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    writeScript(c.body);
    EXPECT_EQ(run(), c.want);
    EXPECT_EQ(stderrText(), "");
  }
}

TEST_F(LauncherTest, RefusesAnUnusableScript) {
  struct Case {
    const char* name;
    bool present;
    mode_t mode;
    const char* wantMessage;
  };
  const Case kCases[] = {
      {"not_executable", true, 0644,
       "Orvant launcher: startup script is unavailable: Permission denied\n"},
      {"missing", false, 0755, "Orvant launcher: startup script is unavailable: No such file or directory\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove(scriptPath());
    fs::remove(root_ / "started");
    if (c.present) writeScript("touch '" + (root_ / "started").string() + "'", c.mode);
    EXPECT_EQ(run(), 70);
    EXPECT_EQ(stderrText(), c.wantMessage);
    EXPECT_FALSE(fs::exists(root_ / "started")) << "no shell may start";
  }
}

// The launcher's own path: one too long for its buffer, and one the system
// cannot report at all (no /proc, in a mount namespace of the test's own).
TEST_F(LauncherTest, ReportsWhyItsOwnPathIsUnusable) {
  writeScript("touch '" + (root_ / "started").string() + "'");

  fs::path deep = root_;
  while (deep.string().size() < 1100) deep /= std::string(200, 'd');
  fs::create_directories(deep / "Orvant.app/Contents/MacOS");
  const fs::path deepLauncher = deep / "Orvant.app/Contents/MacOS/Orvant";
  fs::copy_file(launcher_, deepLauncher);
  launcher_ = deepLauncher;
  EXPECT_EQ(run(), 70);
  EXPECT_EQ(stderrText(), "Orvant launcher: executable path is too long\n");
  launcher_ = root_ / "Orvant.app/Contents/MacOS/Orvant";

#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer runtime linked into this build's launcher reads /proc
  // itself and gives up before the launcher's own code runs.
  GTEST_SKIP() << "a sanitized launcher cannot run without /proc";
#endif
  // unshare gives an unprivileged user and mount namespace where an empty
  // file system can hide /proc; machines that refuse those skip this part.
  if (std::system("unshare -rm sh -c 'mount -t tmpfs none /proc' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "no user and mount namespaces here";
  }
  const std::string hideProc = "mount -t tmpfs none /proc && exec \"$0\"";
  const pid_t pid = startCommand({"unshare", "-rm", "sh", "-c", hideProc, launcher_.string()});
  EXPECT_EQ(waitExit(pid), 70);
  EXPECT_EQ(stderrText(), "Orvant launcher: executable path: No such file or directory\n");
  EXPECT_FALSE(fs::exists(root_ / "started")) << "no shell may start";
}

TEST_F(LauncherTest, ArgumentsDoNotReachTheScript) {
  const fs::path out = root_ / "args.txt";
  writeScript("print -r -- \"$# $0 $*\" > '" + out.string() + "'");
  EXPECT_EQ(run({"--flag", "value", "-psn_0_1"}), 0);
  // The script is named through the executable's resolved folder.
  const std::string named = fs::canonical(launcher_).parent_path().string() + "/../Resources/Orvant_launcher.sh";
  EXPECT_EQ(readFile(out), "0 " + named + " \n");
}

TEST_F(LauncherTest, EnvironmentPassesUnchanged) {
  const fs::path out = root_ / "env.txt";
  writeScript("print -r -- \"$ORVANT_LAUNCHER_PROBE\" > '" + out.string() + "'");
  setenv("ORVANT_LAUNCHER_PROBE", "kept as is", 1);
  EXPECT_EQ(run(), 0);
  unsetenv("ORVANT_LAUNCHER_PROBE");
  EXPECT_EQ(readFile(out), "kept as is\n");
}

TEST_F(LauncherTest, SigtermReachesEveryProcessOfTheGroup) {
  const std::string dir = root_.string();
  // A background helper of the script notes that the signal reached it; the
  // script itself dies of it.
  writeScript(
      "( trap \"touch '" + dir + "/child_got_term'; exit 0\" TERM; touch '" + dir +
      "/child_ready'; while true; do sleep 0.05; done ) &\n"
      "while [[ ! -e '" + dir + "/child_ready' ]]; do sleep 0.01; done\n"
      "touch '" + dir + "/ready'\n"
      "while true; do sleep 0.05; done");
  pid_t pid = start();
  ASSERT_TRUE(waitForFile(root_ / "ready"));
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_EQ(waitExit(pid), 143);
  EXPECT_TRUE(waitForFile(root_ / "child_got_term"));
}

TEST_F(LauncherTest, SignalReachesTheScriptWhenItLeftItsGroup) {
  const std::string dir = root_.string();
  // The script hands its process to Python, which moves into the group of a
  // child of its own, so the launcher's group is empty and only the script's
  // process can be signalled.
  writeScript(
      "exec /usr/bin/python3 -c '\n"
      "import os, signal, time\n"
      "pid = os.fork()\n"
      "if pid == 0:\n"
      "    os.setpgid(0, 0)\n"
      "    time.sleep(60)\n"
      "    os._exit(0)\n"
      "os.setpgid(pid, pid)\n"
      "os.setpgid(0, pid)\n"
      "def on_term(*_):\n"
      "    os.kill(pid, signal.SIGKILL)\n"
      "    os._exit(5)\n"
      "signal.signal(signal.SIGTERM, on_term)\n"
      "open(\"" + dir + "/ready\", \"w\").close()\n"
      "while True: signal.pause()\n"
      "'");
  pid_t pid = start();
  ASSERT_TRUE(waitForFile(root_ / "ready"));
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_EQ(waitExit(pid), 5);
}

TEST_F(LauncherTest, SigintAndSighupAreForwardedToo) {
  struct Case {
    const char* name;
    int signo;
  };
  const Case kCases[] = {{"sigint", SIGINT}, {"sighup", SIGHUP}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string dir = root_.string();
    fs::remove(root_ / "ready");
    fs::remove(root_ / "got");
    writeScript("trap \"touch '" + dir + "/got'; exit 9\" INT HUP\n"
                "touch '" + dir + "/ready'\n"
                "while true; do sleep 0.05; done");
    pid_t pid = start();
    ASSERT_TRUE(waitForFile(root_ / "ready"));
    ASSERT_EQ(kill(pid, c.signo), 0);
    EXPECT_EQ(waitExit(pid), 9);
    EXPECT_TRUE(fs::exists(root_ / "got"));
  }
}

// A signal that arrives between the spawn and the moment the launcher knows
// its child is not lost: it is forwarded once the child's id is known.
TEST_F(LauncherTest, SignalRightAfterTheSpawnReachesTheScript) {
  // Without the signal the script would end by itself with 4.
  writeScript("for i in {1..200}; do sleep 0.05; done\nexit 4");
  std::string preload = std::string("LD_PRELOAD=") + ORVANT_RAISE_AFTER_SPAWN;
  // A sanitized launcher accepts a library loaded ahead of its runtime.
  std::string asan = "ASAN_OPTIONS=verify_asan_link_order=0";
  if (const char* options = std::getenv("ASAN_OPTIONS")) asan += std::string(":") + options;
  const pid_t pid = startCommand({"env", preload, asan, launcher_.string()});
  EXPECT_EQ(waitExit(pid), 143) << stderrText();
}

}  // namespace
