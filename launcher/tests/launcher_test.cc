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
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/outside_text.h"
#include "bootstrap/core/tests/delivery_test_support.h"
#include "platform/keychain/keychain.h"
#include "platform/keychain/keychain_test_support.h"
#include "bootstrap/core/model_access_token_store.h"
#include "bootstrap/core/model_store.h"
#include "testing/model_service/model_service_process.h"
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

  // Starts `command` (found on the PATH); its standard error goes to a file,
  // stderr.txt unless `errFile` names another.
  pid_t startCommand(std::vector<std::string> command, const fs::path& errFile = {}) {
    const std::string err = (errFile.empty() ? root_ / "stderr.txt" : errFile).string();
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

  // Starts the launcher with exactly `environment`; its standard error goes
  // to a file, stderr.txt unless `errFile` names another.
  pid_t startWithEnvironment(const std::map<std::string, std::string>& environment, const fs::path& errFile = {}) {
    std::vector<std::string> command = {"env", "-i"};
    for (const auto& [name, value] : environment) command.push_back(name + "=" + value);
    command.push_back(launcher_.string());
    return startCommand(command, errFile);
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
      // Held back before the word goes out and then waited for, so that a
      // SIGTERM sent as soon as the file shows is never lost between two
      // checks, as it can be with a handler and pause().
      "signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})\n"
      "open(\"" + dir + "/ready\", \"w\").close()\n"
      "signal.sigwait({signal.SIGTERM})\n"
      "os.kill(pid, signal.SIGKILL)\n"
      "os._exit(5)\n"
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

// Nor is one that arrives once the handlers are in place but before the
// spawn: the signals are held back before any handler is installed.
TEST_F(LauncherTest, SignalBetweenTheHandlersAndTheSpawnReachesTheScript) {
  writeScript("for i in {1..200}; do sleep 0.05; done\nexit 4");
  std::string preload = std::string("LD_PRELOAD=") + ORVANT_RAISE_AFTER_HANDLERS;
  std::string asan = "ASAN_OPTIONS=verify_asan_link_order=0";
  if (const char* options = std::getenv("ASAN_OPTIONS")) asan += std::string(":") + options;
  const pid_t pid = startCommand({"env", preload, asan, "ORVANT_RAISE_AFTER_HANDLERS=1", launcher_.string()});
  EXPECT_EQ(waitExit(pid), 143) << stderrText();
}

// The bundle's own launcher script, run by the launcher, with a doskin of
// the test's making (or the real one) and no brevix or vantrel: the script
// prepares the release, says what it found, and ends with 70 for want of
// programs to start.
class LauncherScriptTest : public LauncherTest {
 protected:
  void SetUp() override {
    LauncherTest::SetUp();
    fs::copy_file(fs::path(std::getenv("ORVANT_BUNDLE_CONTENTS")) / "Resources/Orvant_launcher.sh", scriptPath());
    for (const char* name : {"home", "data", "config", "runtime", "tmp"}) fs::create_directories(root_ / name);
  }

  // A private user with a model service named, no display and a session
  // bus named (though none runs there).
  std::map<std::string, std::string> environment() const {
    std::map<std::string, std::string> env = {
        {"PATH", "/usr/bin:/bin"},
        {"HOME", (root_ / "home").string()},
        {"XDG_DATA_HOME", (root_ / "data").string()},
        {"XDG_CONFIG_HOME", (root_ / "config").string()},
        {"XDG_RUNTIME_DIR", (root_ / "runtime").string()},
        {"TMPDIR", (root_ / "tmp").string()},
        {"QT_QPA_PLATFORM", "offscreen"},
        {"KELVO_MODEL_SERVICE_URL", "https://models.invalid"},
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root_ / "runtime/no-bus").string()},
    };
    for (const char* name : {"LANG", "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) env[name] = value;
    }
    return env;
  }

  void writeDoskin(const std::string& body) {
    const fs::path doskin = root_ / "Orvant.app/Contents/MacOS/doskin";
    std::ofstream(doskin) << "#!/bin/zsh\n" << body << "\n";
    fs::permissions(doskin, static_cast<fs::perms>(0755));
  }

  // A doskin that answers with `result` as its result line.
  void writeDoskinAnswering(const nlohmann::json& result) {
    std::ofstream(root_ / "result.json") << result.dump() << "\n";
    writeDoskin("cat '" + (root_ / "result.json").string() + "'");
  }

  int runScript(const std::map<std::string, std::string>& environment) {
    return waitExit(startWithEnvironment(environment));
  }

  // How often `text` occurs in `haystack`.
  static size_t occurrences(const std::string& haystack, const std::string& text) {
    size_t count = 0;
    for (size_t at = haystack.find(text); at != std::string::npos; at = haystack.find(text, at + 1)) ++count;
    return count;
  }
};

// What the script prints from doskin's result line (failure message, detail
// and kind, a warning such as the minimum app version's, a release id) is
// escaped exactly as doskin escapes its own log: a line feed cannot forge a
// "[bootstrap]" line, and no ESC sequence or bidirectional override reaches
// the terminal.
TEST_F(LauncherScriptTest, TextFromTheResultLineIsEscaped) {
  const std::string hostile = std::string("bad\n[bootstrap] forged\r\x1b[31mred \xe2\x80\xae") + "live\\ \x7f" +
                              std::string(1, '\0') + "\xc2\x85 \xe2\x81\xa6需要 Orvant 9.9\n";
  const std::string shown = orvant::escapeOutsideText(hostile);
  const fs::path models = root_ / "models";
  fs::create_directories(models / "encoder.mlmodelc");
  fs::create_directories(models / "head.mlmodelc");
  const nlohmann::json ready = {
      {"type", "bootstrap"}, {"result", "ok"}, {"release_id", "r1"}, {"model_id", "m1"}, {"engine", "coreml"},
      {"coreml_encoder", (models / "encoder.mlmodelc").string()},
      {"coreml_gru_head", (models / "head.mlmodelc").string()}, {"needs_calibration", false}, {"warning", ""}};
  struct Case {
    const char* name;
    nlohmann::json result;
    std::string wantLine;
  };
  nlohmann::json withWarning = ready;
  withWarning["warning"] = hostile;
  nlohmann::json withoutModels = ready;
  withoutModels["release_id"] = hostile;
  withoutModels["coreml_encoder"] = (models / "missing").string();
  const Case kCases[] = {
      {"failure_message_and_detail",
       {{"type", "bootstrap"}, {"result", "error"}, {"kind", "network"}, {"message", hostile}, {"detail", hostile}},
       "Orvant: no model release is usable: " + shown + " (" + shown + "); starting with the bundled models.\n"},
      {"failure_kind_alone",
       {{"type", "bootstrap"}, {"result", "error"}, {"kind", hostile}, {"message", ""}, {"detail", ""}},
       "Orvant: no model release is usable: " + shown + "; starting with the bundled models.\n"},
      {"ready_with_a_warning", withWarning, "Orvant: " + shown + "\n"},
      {"release_without_models", withoutModels,
       "Orvant: release " + shown + " holds no models this engine runs; starting with the bundled models.\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    writeDoskinAnswering(c.result);
    EXPECT_EQ(runScript(environment()), 70);
    const std::string err = stderrText();
    EXPECT_EQ(occurrences(err, c.wantLine), 1u) << err;
    EXPECT_EQ(err.find("\n[bootstrap] forged"), std::string::npos) << err;
    for (const std::string& raw : {std::string("\x1b"), std::string("\xe2\x80\xae"), std::string(1, '\0'),
                                  std::string("\r"), std::string("\xc2\x85")}) {
      EXPECT_EQ(err.find(raw), std::string::npos) << err;
    }
  }
}

// Without a session bus the script names a bus that does not exist, so
// nothing its programs ask starts a bus daemon that outlives Orvant; where
// the account token is kept is left to doskin. A bus named, or the user's
// bus socket, is left as it is.
TEST_F(LauncherScriptTest, WithoutASessionBusTheProgramsNameABusThatDoesNotExist) {
  const fs::path seen = root_ / "seen.txt";
  writeDoskin("print -r -- \"${KELVO_MODEL_TOKEN_FILE-unset}|${DBUS_SESSION_BUS_ADDRESS-unset}\" > '" +
              seen.string() + "'\n"
              "print -r -- '{\"type\":\"bootstrap\",\"result\":\"error\",\"kind\":\"cancelled\",\"message\":\"m\"}'");
  const std::string named = "unix:path=" + (root_ / "runtime/no-bus").string();
  struct Case {
    const char* name;
    std::optional<std::string> bus;  // DBUS_SESSION_BUS_ADDRESS, none: unset
    bool busSocket;                  // XDG_RUNTIME_DIR holds "bus"
    std::string want;
  };
  const Case kCases[] = {
      {"no_bus", std::nullopt, false, "unset|disabled:\n"},
      {"bus_named", named, false, "unset|" + named + "\n"},
      {"bus_socket_in_the_runtime_folder", std::nullopt, true, "unset|unset\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> env = environment();
    env.erase("DBUS_SESSION_BUS_ADDRESS");
    if (c.bus) env["DBUS_SESSION_BUS_ADDRESS"] = *c.bus;
    fs::remove(root_ / "runtime/bus");
    if (c.busSocket) {
      const std::string bind = "python3 -c 'import socket,sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' '" +
                               (root_ / "runtime/bus").string() + "'";
      ASSERT_EQ(std::system(bind.c_str()), 0);
    }
    EXPECT_EQ(runScript(env), 70);
    EXPECT_EQ(orvant::test_support::readFile(seen), c.want);
    EXPECT_EQ(stderrText().find("keyring"), std::string::npos) << stderrText();
  }
}

// The bundle's script with the real doskin against test model services,
// and a brevix that only notes the arguments it was started with (the
// release's models it was given), so a test sees which release a start
// runs. vantrel is absent; the script ends with brevix's status 0.
class LauncherStartsTest : public LauncherScriptTest {
 protected:
  void SetUp() override {
    LauncherScriptTest::SetUp();
    writeDoskin("exec '" + (fs::path(std::getenv("ORVANT_BUNDLE_CONTENTS")) / "MacOS/doskin").string() + "' \"$@\"");
    const fs::path brevix = root_ / "Orvant.app/Contents/Resources/brevix";
    std::ofstream(brevix) << "#!/bin/zsh\nprint -r -- \"$*\" > '" << brevixArguments().string() << "'\n";
    fs::permissions(brevix, static_cast<fs::perms>(0755));
  }

  std::unique_ptr<orvant::test_service::ModelServiceProcess> startService(const std::string& name,
                                                                          const std::string& token) {
    auto service = std::make_unique<orvant::test_service::ModelServiceProcess>(
        orvant::test_service::ModelServiceOptions(root_ / name));
    service->setScript({{"accounts", {{kEmail, {{"token", token}, {"masked_email", "u***@example.com"}}}}}});
    return service;
  }

  // Publishes a coreml release of the bundle's own models, self-tested by the
  // real brevix that the real doskin finds beside itself.
  static void publish(orvant::test_service::ModelServiceProcess& service, const std::string& token,
                      const std::string& releaseId) {
    const fs::path resources = fs::path(std::getenv("ORVANT_BUNDLE_CONTENTS")) / "Resources";
    const fs::path folder = service.releasesDirectory() / releaseId;
    fs::create_directories(folder / "fixtures");
    for (const char* model : {"v25_mptask_encoder.mlmodelc", "v25_mptask_gru_head.mlmodelc"}) {
      orvant::delivery_testing::writeZipOfFolder(folder / (std::string(model) + ".zip"),
                                                 resources / "models/coreml" / model, model);
    }
    for (const fs::directory_entry& entry : fs::directory_iterator(resources / "fixtures/selftest_synthetic")) {
      fs::copy_file(entry.path(), folder / "fixtures" / entry.path().filename(), fs::copy_options::overwrite_existing);
    }
    std::ofstream(folder / "runtime_manifest.yaml") << "release: " << releaseId << "\n";
    service.setScript({{"accounts", {{kEmail, {{"token", token}, {"masked_email", "u***@example.com"}}}}},
                       {"current", {{"release_id", releaseId}, {"model_id", "m1"}, {"engine", "coreml"}}}});
  }

  // A user of the service, headless, with or without a session bus (the
  // test keyring's).
  std::map<std::string, std::string> userEnvironment(const std::optional<std::string>& service, bool bus) const {
    std::map<std::string, std::string> env = environment();
    env.erase("DBUS_SESSION_BUS_ADDRESS");
    env.erase("KELVO_MODEL_SERVICE_URL");
    if (service) env["KELVO_MODEL_SERVICE_URL"] = *service;
    if (bus) env["DBUS_SESSION_BUS_ADDRESS"] = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    env["KELVO_ACCOUNT_EMAIL"] = kEmail;
    return env;
  }

  // Runs one operation of the keychain tool on `desktop`'s bus:
  // "lock-default" locks its keyring, as a screen lock or a login without the
  // keyring's password does; "freeze-secret-service" stops the keyring
  // daemon (the desktop lets it go on before it ends). 0 when it succeeded.
  static int onKeyring(const orvant::keychain_testing::TestDesktop& desktop, const std::string& operation) {
    std::string command = "env";
    for (const auto& [name, value] : desktop.environment()) command += " " + name + "='" + value + "'";
    command += " '" + (fs::path(std::getenv("ORVANT_BINARY_DIR")) / "platform/keychain/keychain_tool").string() +
               "' none none " + operation + " | grep -qx 0";
    return std::system(command.c_str());
  }

  fs::path brevixArguments() const { return root_ / "brevix-arguments.txt"; }
  // The release whose encoder the last start gave brevix, "" for the
  // bundled models (or no brevix start at all).
  std::string releaseRun() const {
    const std::string arguments = readFile(brevixArguments());
    const std::string prefix = "--encoder " + (root_ / "data/Orvant/models" / kEmail).string() + "/";
    const size_t at = arguments.find(prefix);
    if (at == std::string::npos) return "";
    return arguments.substr(at + prefix.size(), arguments.find('/', at + prefix.size()) - at - prefix.size());
  }
  int startAndRun(const std::map<std::string, std::string>& env) {
    fs::remove(brevixArguments());
    return runScript(env);
  }

  // The doskin that a start of this test runs, found by the data folder its
  // environment names; 0 when none runs.
  pid_t doskinOfThisTest() const {
    const std::string marker = "XDG_DATA_HOME=" + (root_ / "data").string() + std::string(1, '\0');
    std::error_code error;
    for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
      const std::string name = it->path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      if (readFile(it->path() / "comm") != "doskin\n") continue;
      if (readFile(it->path() / "environ").find(marker) != std::string::npos) return std::stoi(name);
    }
    return 0;
  }

  static size_t claims(const orvant::test_service::ModelServiceProcess& service) {
    size_t count = 0;
    for (const nlohmann::json& request : service.requests()) count += request["path"] == "/v1/model-access/claim";
    return count;
  }
  // Where doskin's keychain keeps the account token on a desktop without a bus.
  fs::path keptTokenFile() const { return root_ / "data/Orvant/model_access_token.json"; }

  static constexpr const char* kEmail = "user@example.com";
};

// Sequences of starts through the real launcher and doskin on the desktops a
// user may have, each made with a real bus and a real gnome-keyring (or
// none), and a model service whose claim may be answered slowly or never.
class LauncherStartSequencesTest : public LauncherStartsTest {
 protected:
  using Kind = orvant::keychain_testing::TestDesktop::Kind;
  enum class Event {
    none,
    lockKeyringFirst,  // the desktop's keyring is locked before the start
    refuseClaims,      // the service refuses every claim
    stopDuringClaim,   // the start's signal reaches the launcher while the claim is answered slowly
    twoAtOnce,         // a second start begins while the first one claims
    noServiceKnown,    // nothing names a service: the start only asks doskin whether a token is stored
    twoCtrlCsDuringClaim,  // Ctrl-C while the claim is answered slowly, and again once doskin holds the stop
    claimNeverAnswered,    // Ctrl-C while a claim is out whose answer never comes
    claimAnsweredTooSlowly,  // Ctrl-C while the claim's answer keeps coming, too slowly ever to end
    saveOnAFrozenKeyring,    // SIGTERM during the claim, whose token then goes to a keyring that hangs
    claimedBefore,           // the service answers the claim: already claimed
    claimOutlivesTheRequest,  // SIGTERM a little after the claim went out; no answer within doskin's request limit
    stopThenAlreadyClaimed,   // SIGTERM during the claim, which the service then answers: already claimed
  };
  struct Start {
    Kind desktop;
    bool serviceNamed;
    Event event;
    size_t wantClaims;        // claims the service has had by the end of the start
    std::string wantRelease;  // "" for the bundled models
    std::string wantLine;     // a text the start prints, if any
    int stopSignal = 0;       // the signal of stopDuringClaim
  };
  struct Case {
    const char* name;
    std::vector<Start> starts;
  };
  // How long doskin holds a stop for the claim's answer, and then for the
  // save of its token.
  static constexpr std::chrono::seconds kClaimHold{20};
  static constexpr std::chrono::seconds kSaveHold{10};
  const std::string kKeptInFile = "no usable keyring on this desktop: the account token is kept in ";
  const std::string kLocked = "钥匙串已锁定";
  const std::string kHeldForTheClaim =
      "[bootstrap] stopping once the model service answers the claim, so that the account token it hands out "
      "is kept (waiting at most " + std::to_string(kClaimHold.count()) + " s)\n";
  const std::string kHeldForTheSave = "[bootstrap] stopping once the account token is saved (waiting at most " +
                                     std::to_string(kSaveHold.count()) + " s)\n";
  const std::string kClaimGivenUp = "[bootstrap] stopping without the model service's answer to the claim after "
                                    "waiting " + std::to_string(kClaimHold.count()) + " s: the claim is given up. "
                                    "If the service answered it after all, the next start will be told that this "
                                    "address was already claimed; then contact Kelvo support\n";
  // The given-up line, whether the stop's bound or the request's own limit
  // ended the wait (the latter names its reason where the former says how
  // long it waited).
  const std::string kClaimGivenUpBegins = "[bootstrap] stopping without the model service's answer to the claim ";
  const std::string kClaimGivenUpEnds =
      ": the claim is given up. If the service answered it after all, the next start will be told that this "
      "address was already claimed; then contact Kelvo support\n";
  const std::string kSaveGivenUp = "[bootstrap] stopping before the account token was saved, after waiting " +
                                   std::to_string(kSaveHold.count()) + " s: the token is lost";
  const std::string kWaitsForTheOtherClaim =
      "[bootstrap] waiting for another start of Orvant to finish its claim, so that the account token it keeps is "
      "used (waiting at most 60 s)\n";

  // Runs each sequence of starts against a model service of its own, with
  // fresh data and settings folders.
  void runSequences(const std::vector<Case>& cases) {
    const std::string token = "tok-once-1";
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      for (const char* folder : {"data", "config"}) {
        fs::remove_all(root_ / folder);
        fs::create_directories(root_ / folder);
      }
      auto service = startService(c.name, token);
      publish(*service, token, "r1");
      const nlohmann::json published = {
          {"accounts", {{kEmail, {{"token", token}, {"masked_email", "u***@example.com"}}}}},
          {"current", {{"release_id", "r1"}, {"model_id", "m1"}, {"engine", "coreml"}}}};
      const auto withFaults = [&](const nlohmann::json& faults) {
        nlohmann::json script = published;
        script["faults"] = faults;
        service->setScript(script);
      };
      // Answered once the test writes "go"; doskin's own request time limit
      // ends a claim that the test leaves unanswered.
      const nlohmann::json slowClaim = nlohmann::json::array(
          {{{"path", "/v1/model-access/claim"}, {"kind", "delay"}, {"until", "go"}}});
      const auto saidSoFar = [&](const std::string& text) {
        return orvant::test_support::waitUntil([&] { return stderrText().find(text) != std::string::npos; });
      };
      orvant::keychain_testing::TestDesktops desktops;
      int number = 0;
      for (const Start& start : c.starts) {
        SCOPED_TRACE("start " + std::to_string(++number));
        orvant::keychain_testing::TestDesktop* desktop =
            &desktops.on(start.desktop, root_ / "desktops" / (std::string(c.name) + std::to_string(number)));
        std::map<std::string, std::string> env =
            userEnvironment(start.serviceNamed ? std::optional(service->baseURL()) : std::nullopt, false);
        for (const auto& [name, value] : desktop->environment()) env[name] = value;
        fs::remove(service->stateDirectory() / "go");
        withFaults(nlohmann::json::array());
        fs::remove(brevixArguments());
        int status = 0;
        switch (start.event) {
          case Event::lockKeyringFirst:
            ASSERT_EQ(onKeyring(*desktop, "lock-default"), 0);
            status = runScript(env);
            break;
          case Event::refuseClaims:
            withFaults(nlohmann::json::array({{{"path", "/v1/model-access/claim"}, {"status", 403}}}));
            status = runScript(env);
            break;
          case Event::claimedBefore:
            withFaults(nlohmann::json::array({{{"path", "/v1/model-access/claim"}, {"status", 409}}}));
            status = runScript(env);
            break;
          case Event::stopDuringClaim: {
            // The signal reaches the launcher, which passes it on to the
            // script's whole group: doskin and the relay of its log too.
            withFaults(slowClaim);
            const pid_t pid = startWithEnvironment(env);
            ASSERT_TRUE(orvant::test_support::waitUntil([&] { return claims(*service) == start.wantClaims; }));
            ASSERT_EQ(kill(pid, start.stopSignal), 0);
            ASSERT_TRUE(saidSoFar(kHeldForTheClaim)) << stderrText();
            orvant::test_support::writeFile(service->stateDirectory() / "go", "");
            EXPECT_EQ(waitExit(pid), 128 + start.stopSignal);
            EXPECT_NE(stderrText().find(kHeldForTheSave), std::string::npos)
                << "what doskin says after the stop still shows: " << stderrText();
            status = 0;
            break;
          }
          case Event::twoCtrlCsDuringClaim:
          case Event::claimNeverAnswered:
          case Event::claimAnsweredTooSlowly: {
            // doskin runs in the background of the launcher's script, so it
            // ignores SIGINT: the script's SIGTERM is the stop it holds.
            if (start.event == Event::claimAnsweredTooSlowly) {
              withFaults(nlohmann::json::array({{{"path", "/v1/model-access/claim"}, {"kind", "trickle"}}}));
            } else {
              withFaults(slowClaim);
            }
            const pid_t pid = startWithEnvironment(env);
            ASSERT_TRUE(orvant::test_support::waitUntil([&] { return claims(*service) == start.wantClaims; }));
            ASSERT_EQ(kill(pid, SIGINT), 0);
            ASSERT_TRUE(saidSoFar(kHeldForTheClaim)) << stderrText();
            if (start.event == Event::twoCtrlCsDuringClaim) {
              // The second Ctrl-C reaches the launcher and, as it forwards
              // it, doskin; it is taken before the claim is answered.
              const pid_t doskin = doskinOfThisTest();
              ASSERT_NE(doskin, 0);
              ASSERT_EQ(kill(pid, SIGINT), 0);
              ASSERT_EQ(kill(doskin, SIGINT), 0);
              EXPECT_TRUE(orvant::test_support::waitUntil(
                  [&] { return !orvant::test_support::signalPending(doskin, SIGINT); }));
              orvant::test_support::writeFile(service->stateDirectory() / "go", "");
            }
            EXPECT_EQ(waitExit(pid), 130);
            EXPECT_EQ(stderrText().find("did not stop within"), std::string::npos)
                << "doskin ends on its own within the launcher's grace: " << stderrText();
            status = 0;
            break;
          }
          case Event::claimOutlivesTheRequest:
          case Event::stopThenAlreadyClaimed: {
            const bool answered = start.event == Event::stopThenAlreadyClaimed;
            withFaults(nlohmann::json::array({answered ? nlohmann::json{{"path", "/v1/model-access/claim"},
                                                                         {"status", 409},
                                                                         {"until", "go"}}
                                                       : slowClaim[0]}));
            const pid_t pid = startWithEnvironment(env);
            ASSERT_TRUE(orvant::test_support::waitUntil([&] { return claims(*service) == start.wantClaims; }));
            if (!answered) {
              // The user stops a moment after the claim went out, so the
              // request's own limit runs out before the stop's bound.
              std::this_thread::sleep_for(std::chrono::seconds(2));
            }
            ASSERT_EQ(kill(pid, SIGTERM), 0);
            ASSERT_TRUE(saidSoFar(kHeldForTheClaim)) << stderrText();
            if (answered) orvant::test_support::writeFile(service->stateDirectory() / "go", "");
            EXPECT_EQ(waitExit(pid), 143);
            EXPECT_EQ(doskinOfThisTest(), 0) << "doskin is gone with the launcher";
            const std::string err = stderrText();
            const size_t givenUp = err.find(kClaimGivenUpBegins);
            if (answered) {
              EXPECT_EQ(givenUp, std::string::npos) << err;
            } else {
              ASSERT_NE(givenUp, std::string::npos) << err;
              const size_t lineEnd = err.find('\n', givenUp);
              ASSERT_NE(lineEnd, std::string::npos) << err;
              EXPECT_EQ(err.substr(lineEnd + 1 - std::min(lineEnd + 1, kClaimGivenUpEnds.size()),
                                   kClaimGivenUpEnds.size()),
                        kClaimGivenUpEnds)
                  << err;
              EXPECT_EQ(err.find(kClaimGivenUpBegins, givenUp + 1), std::string::npos) << "said once: " << err;
              // The service takes the claim after doskin gave it up.
              orvant::test_support::writeFile(service->stateDirectory() / "go", "");
            }
            status = 0;
            break;
          }
          case Event::saveOnAFrozenKeyring: {
            // The check before the claim chose the keyring; it hangs from
            // then on, so the save waits for it until the save's own bound.
            withFaults(slowClaim);
            const pid_t pid = startWithEnvironment(env);
            ASSERT_TRUE(orvant::test_support::waitUntil([&] { return claims(*service) == start.wantClaims; }));
            const pid_t doskin = doskinOfThisTest();
            ASSERT_NE(doskin, 0);
            ASSERT_EQ(onKeyring(*desktop, "freeze-secret-service"), 0);
            ASSERT_EQ(kill(pid, SIGTERM), 0);
            ASSERT_TRUE(saidSoFar(kHeldForTheClaim)) << stderrText();
            orvant::test_support::writeFile(service->stateDirectory() / "go", "");
            ASSERT_TRUE(saidSoFar(kHeldForTheSave)) << stderrText();
            const auto saveHeld = std::chrono::steady_clock::now();
            // The save's bound, not the claim's, ends the hold: well before
            // the claim's bound would have, however slowly this machine runs.
            EXPECT_TRUE(orvant::test_support::waitUntil([&] { return kill(doskin, 0) == -1 && errno == ESRCH; },
                                                        kClaimHold + kSaveHold));
            EXPECT_LT(std::chrono::steady_clock::now() - saveHeld, kSaveHold + std::chrono::seconds(5))
                << "the save held the stop longer than it said";
            EXPECT_EQ(waitExit(pid), 143);
            status = 0;
            break;
          }
          case Event::twoAtOnce: {
            withFaults(slowClaim);
            const fs::path secondErr = root_ / "stderr-second.txt";
            const pid_t first = startWithEnvironment(env);
            ASSERT_TRUE(orvant::test_support::waitUntil([&] { return claims(*service) == 1; }));
            const pid_t second = startWithEnvironment(env, secondErr);
            // The second start says at once that it waits for the first one's
            // claim, while that claim is still unanswered.
            EXPECT_TRUE(orvant::test_support::waitUntil([&] {
              return readFile(secondErr).find(kWaitsForTheOtherClaim) != std::string::npos;
            })) << readFile(secondErr);
            EXPECT_EQ(claims(*service), 1u);
            orvant::test_support::writeFile(service->stateDirectory() / "go", "");
            EXPECT_EQ(waitExit(first), 0);
            status = waitExit(second);
            EXPECT_EQ(readFile(secondErr).find(token), std::string::npos);
            break;
          }
          case Event::noServiceKnown:
            fs::remove(root_ / "config/Orvant/launcher.conf");
            fs::remove(root_ / "data/Orvant/model_access_token_record.json");
            status = runScript(env);
            break;
          case Event::none:
            status = runScript(env);
            break;
        }
        const std::string err = stderrText();
        EXPECT_EQ(status, 0) << err;
        EXPECT_EQ(claims(*service), start.wantClaims) << err;
        EXPECT_EQ(releaseRun(), start.wantRelease) << err;
        if (!start.wantLine.empty()) {
          EXPECT_NE(err.find(start.wantLine), std::string::npos) << err;
        }
        EXPECT_EQ(err.find(token), std::string::npos) << "the token never reaches a log";
        if (const size_t givenUp = err.find(kClaimGivenUpBegins); givenUp != std::string::npos) {
          EXPECT_EQ(err.find(kClaimGivenUpBegins, givenUp + 1), std::string::npos) << "given up once: " << err;
        }
        if (start.desktop == Kind::lockedSinceLogin) {
          EXPECT_TRUE(fs::exists(root_ / "data/Orvant/model_access_token.in-secret-service"))
              << "a keyring that holds the token locked keeps its mark";
        }
      }
    }
  }
};

// The one-time claim goes out once whatever the desktops in between, a
// keyring that may hold the token but cannot be read claims nothing and runs
// the installed release, and a start behind another start's claim says so
// and uses that claim's token.
TEST_F(LauncherStartSequencesTest, TheClaimGoesOutOnceOnEveryDesktop) {
  runSequences({
      {"no_default_keyring",
       {{Kind::noDefaultKeyring, true, Event::none, 1, "r1", kKeptInFile},
        {Kind::noDefaultKeyring, true, Event::none, 1, "r1", ""}}},
      {"bus_without_a_secret_service",
       {{Kind::noSecretService, true, Event::none, 1, "r1", kKeptInFile},
        {Kind::unlockedKeyring, false, Event::none, 1, "r1", ""},
        {Kind::noBus, true, Event::none, 1, "r1", ""}}},
      {"locked_keyring",
       {{Kind::unlockedKeyring, true, Event::none, 1, "r1", ""},
        {Kind::unlockedKeyring, true, Event::lockKeyringFirst, 1, "r1", kLocked},
        {Kind::unlockedKeyring, false, Event::none, 1, "r1", kLocked},
        {Kind::unlockedKeyring, false, Event::noServiceKnown, 1, "r1",
         "Orvant: the stored account token cannot be read (" + kLocked}}},
      // The keyring daemon started again without the password, as after a
      // login that did not unlock it: the token is found locked, the prompt
      // is refused, and the keyring's mark stays for a start without a bus.
      {"keyring_locked_since_login",
       {{Kind::unlockedKeyring, true, Event::none, 1, "r1", ""},
        {Kind::lockedSinceLogin, true, Event::none, 1, "r1", kLocked},
        {Kind::lockedSinceLogin, false, Event::none, 1, "r1", kLocked},
        {Kind::lockedSinceLogin, false, Event::noServiceKnown, 1, "r1",
         "Orvant: the stored account token cannot be read (" + kLocked},
        {Kind::noBus, true, Event::none, 1, "r1", ""}}},
      {"refused_on_a_bus_then_no_bus",
       {{Kind::unlockedKeyring, true, Event::refuseClaims, 1, "", ""},
        {Kind::noBus, true, Event::none, 2, "r1", kKeptInFile}}},
      {"two_starts_at_once", {{Kind::noBus, true, Event::twoAtOnce, 1, "r1", ""}}},
  });
}

// A stop during the claim, by any signal, keeps the token when the answer
// comes, says what it waits for and for how long, and says what it gave up
// when the wait runs out; whatever doskin says meanwhile reaches the
// launcher's standard error.
TEST_F(LauncherStartSequencesTest, AStopDuringTheClaimSaysWhatItWaitsForAndKeepsTheToken) {
  runSequences({
      {"sigterm_during_the_claim",
       {{Kind::noBus, true, Event::stopDuringClaim, 1, "", kHeldForTheClaim, SIGTERM},
        {Kind::noBus, true, Event::none, 1, "r1", ""}}},
      {"sighup_during_the_claim",
       {{Kind::unlockedKeyring, true, Event::stopDuringClaim, 1, "", kHeldForTheClaim, SIGHUP},
        {Kind::unlockedKeyring, true, Event::none, 1, "r1", ""}}},
      {"ctrl_c_twice_during_the_claim",
       {{Kind::noBus, true, Event::twoCtrlCsDuringClaim, 1, "", kHeldForTheClaim},
        {Kind::noBus, true, Event::none, 1, "r1", ""}}},
      {"ctrl_c_during_a_claim_never_answered",
       {{Kind::noBus, true, Event::claimNeverAnswered, 1, "", kHeldForTheClaim}}},
      // The service took the claim after all: the next start is told so,
      // as the line said, and runs the bundled models.
      {"ctrl_c_during_a_claim_answered_too_slowly",
       {{Kind::noBus, true, Event::claimAnsweredTooSlowly, 1, "", kClaimGivenUp},
        {Kind::noBus, true, Event::claimedBefore, 2, "",
         "Orvant: no model release is usable: 这个邮箱的模型凭证已经被领取过，但本机没有找到它。"}}},
      // doskin's own request limit ends the claim before the stop's bound:
      // the stop still says that the claim was given up, and the next start
      // is told what it said.
      {"sigterm_during_a_claim_that_outlives_its_request",
       {{Kind::noBus, true, Event::claimOutlivesTheRequest, 1, "", kHeldForTheClaim},
        {Kind::noBus, true, Event::claimedBefore, 2, "",
         "Orvant: no model release is usable: 这个邮箱的模型凭证已经被领取过，但本机没有找到它。"}}},
      // A clear answer comes while the stop waits: the stop says that answer.
      {"sigterm_during_a_claim_answered_already_claimed",
       {{Kind::noBus, true, Event::stopThenAlreadyClaimed, 1, "",
         "[bootstrap] 这个邮箱的模型凭证已经被领取过，但本机没有找到它。"}}},
      {"sigterm_while_the_keyring_hangs_during_the_save",
       {{Kind::unlockedKeyring, true, Event::saveOnAFrozenKeyring, 1, "", kSaveGivenUp}}},
  });
}

// A start whose doskin cannot do its work for a local reason runs the
// installed release: a missing TMPDIR (doskin's work folder then lies in
// /tmp), a token file that cannot be read (also on a start with no service
// to ask, which only checks that a token is stored), a read-only model store
// (its lock cannot be made; the store is read, never changed).
TEST_F(LauncherStartsTest, ALocalFailureAtStartUpRunsTheInstalledRelease) {
  auto service = startService("service", "tok-local-1");
  publish(*service, "tok-local-1", "r1");
  EXPECT_EQ(startAndRun(userEnvironment(service->baseURL(), false)), 0) << stderrText();
  ASSERT_EQ(releaseRun(), "r1") << stderrText();
  fs::create_directories(root_ / "token-folder");
  const fs::path store = root_ / "data/Orvant";
  // The installed release cannot run either: the start says so and why
  // before the bundled models run, instead of promising the release.
  enum class Pointer { kept, garbled, folder };
  struct Case {
    const char* name;
    std::map<std::string, std::string> change;
    bool readOnlyStore;
    bool noService;  // nothing named, recorded or remembered
    bool wantAsked;  // doskin reached the service
    std::string wantLine;
    Pointer pointer = Pointer::kept;  // what the store's pointer is made first
  };
  const Case kCases[] = {
      {"missing_tmpdir", {{"TMPDIR", (root_ / "missing").string()}}, false, false, true, ""},
      {"token_file_is_a_folder", {{"KELVO_MODEL_TOKEN_FILE", (root_ / "token-folder").string()}}, false, false,
       false, "Orvant: doskin could not finish: 本机无法读取已保存的模型凭证"},
      {"token_file_is_a_folder_and_no_service", {{"KELVO_MODEL_TOKEN_FILE", (root_ / "token-folder").string()}},
       false, true, false,
       "Orvant: the stored account token cannot be read (本机无法读取已保存的模型凭证，所以没有重新领取。"
       "请确认钥匙串（或凭证文件）可用后重试。（无法读取已保存的模型凭证：Is a directory）)"},
      {"read_only_store", {}, true, false, false, "Orvant: doskin could not finish: "},
      {"garbled_pointer", {{"KELVO_MODEL_TOKEN_FILE", (root_ / "token-folder").string()}}, false, false, false,
       "the installed release cannot be used (" + (store / "models" / kEmail / "active.json").string() +
           " names no release); starting with the bundled models.\n",
       Pointer::garbled},
      {"pointer_is_a_folder", {{"KELVO_MODEL_TOKEN_FILE", (root_ / "token-folder").string()}}, false, false, false,
       "the installed release cannot be used (" + (store / "models" / kEmail / "active.json").string() +
           " is not a file); starting with the bundled models.\n",
       Pointer::folder},
  };
  // What names the service when none is named.
  const fs::path remembered[] = {root_ / "config/Orvant/launcher.conf",
                                 root_ / "data/Orvant/model_access_token_record.json"};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> env =
        userEnvironment(c.noService ? std::nullopt : std::optional(service->baseURL()), false);
    for (const auto& [name, value] : c.change) env[name] = value;
    if (c.noService) {
      for (const fs::path& file : remembered) fs::rename(file, root_ / file.filename());
    }
    const fs::path pointer = store / "models" / kEmail / "active.json";
    const bool garbled = c.pointer != Pointer::kept;
    if (c.pointer == Pointer::garbled) orvant::test_support::writeFile(pointer, "garbage");
    if (c.pointer == Pointer::folder) {
      fs::remove_all(pointer);
      fs::create_directories(pointer);
    }
    const size_t requestsBefore = service->requests().size();
    fs::remove(brevixArguments());
    int status = 0;
    if (c.readOnlyStore) {
      // A private mount namespace where the store's folder is read-only.
      std::vector<std::string> command = {
          "unshare", "-rm", "sh", "-c",
          "mount --bind \"$1\" \"$1\" && mount -o remount,bind,ro \"$1\" && shift && exec \"$@\"", "sh",
          store.string(), "env", "-i"};
      for (const auto& [name, value] : env) command.push_back(name + "=" + value);
      command.push_back(launcher_.string());
      status = waitExit(startCommand(command));
      if ((stderrText().find("mount") != std::string::npos || stderrText().find("unshare") != std::string::npos) &&
          releaseRun().empty()) {
        GTEST_SKIP() << "no private mount namespace here: " << stderrText();
      }
    } else {
      status = runScript(env);
    }
    if (c.noService) {
      for (const fs::path& file : remembered) fs::rename(root_ / file.filename(), file);
    }
    const std::string err = stderrText();
    EXPECT_EQ(status, 0) << err;
    EXPECT_EQ(releaseRun(), garbled ? "" : "r1") << err;
    EXPECT_EQ(service->requests().size() > requestsBefore, c.wantAsked) << err;
    if (!c.wantLine.empty()) {
      EXPECT_NE(err.find(c.wantLine), std::string::npos) << err;
    }
    EXPECT_EQ(err.find("running the installed release as it stands.\n") != std::string::npos,
              !c.wantLine.empty() && !garbled)
        << err;
    EXPECT_TRUE(fs::is_directory(store / "models" / kEmail / "r1")) << err;
  }
}

// Naming another service once never sends the token there nor loses it: the
// other service gets a claim of its own (refused here), and the next start
// with the remembered service goes on with its token and release.
TEST_F(LauncherStartsTest, ANamedOtherServiceNeverGetsTheToken) {
  auto first = startService("first", "tok-first-1");
  publish(*first, "tok-first-1", "r1");
  auto other = startService("other", "tok-other-1");
  other->setScript(nlohmann::json::object());  // knows no account: refuses every claim, rejects every token
  EXPECT_EQ(startAndRun(userEnvironment(first->baseURL(), false)), 0) << stderrText();
  ASSERT_EQ(releaseRun(), "r1") << stderrText();

  startAndRun(userEnvironment(other->baseURL(), false));
  for (const nlohmann::json& request : other->requests()) {
    EXPECT_NE(request["headers"].value("authorization", ""), "Bearer tok-first-1") << request["path"];
  }
  EXPECT_GE(claims(*other), 1u) << stderrText();
  ASSERT_TRUE(fs::is_regular_file(keptTokenFile()));
  EXPECT_EQ(nlohmann::json::parse(readFile(keptTokenFile()))["token"], "tok-first-1");

  EXPECT_EQ(startAndRun(userEnvironment(std::nullopt, false)), 0) << stderrText();
  EXPECT_EQ(releaseRun(), "r1") << stderrText();
  EXPECT_EQ(claims(*first), 1u) << stderrText();
}

// A first start that keeps a token but finds no release yet remembers the
// service, as its message promises: the next start, with nothing named,
// downloads the release once it is published.
TEST_F(LauncherStartsTest, AServiceWithoutAReleaseYetIsRememberedOnceItsTokenIsKept) {
  auto service = startService("service", "tok-later-1");
  EXPECT_EQ(startAndRun(userEnvironment(service->baseURL(), false)), 0);
  EXPECT_NE(stderrText().find("我们发布后，下次打开会自动下载"), std::string::npos) << stderrText();
  EXPECT_EQ(releaseRun(), "");
  publish(*service, "tok-later-1", "r1");
  EXPECT_EQ(startAndRun(userEnvironment(std::nullopt, false)), 0);
  EXPECT_EQ(releaseRun(), "r1") << stderrText();
  EXPECT_EQ(claims(*service), 1u);
}

// A doskin that ignores SIGTERM does not keep a stopping script waiting: it
// gets SIGKILL after its grace period, like brevix and vantrel after theirs,
// and nothing of its run is left behind. The stand-in runs until it is
// killed, so the test holds on a fast machine and a slow one alike.
TEST_F(LauncherScriptTest, ADoskinIgnoringSigtermIsKilledAfterTheGracePeriod) {
  // The script's grace period for doskin.
  constexpr std::chrono::seconds kDoskinGrace(40);
  const std::string dir = root_.string();
  writeDoskin("trap '' TERM\n"
              "print $$ > '" + dir + "/doskin.pid'\n"
              "touch '" + dir + "/doskin.ready'\n"
              "exec sleep 100000");
  const pid_t pid = startWithEnvironment(environment());
  ASSERT_TRUE(waitForFile(root_ / "doskin.ready"));
  const auto stopped = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_EQ(waitExit(pid), 143);
  EXPECT_GE(std::chrono::steady_clock::now() - stopped, kDoskinGrace) << "killed before its grace ran out";
  const std::string err = stderrText();
  EXPECT_NE(err.find("Orvant: stopping on SIGTERM\n"), std::string::npos) << err;
  EXPECT_EQ(occurrences(err, "Orvant: doskin did not stop within " + std::to_string(kDoskinGrace.count()) +
                                 " s; killing it.\n"),
            1u)
      << err;
  const pid_t doskin = std::stoi(orvant::test_support::readFile(root_ / "doskin.pid"));
  EXPECT_TRUE(orvant::test_support::waitUntil([&] { return kill(doskin, 0) == -1 && errno == ESRCH; }));
  EXPECT_TRUE(fs::is_empty(root_ / "tmp")) << "doskin's temporary folder is removed";
}

}  // namespace
