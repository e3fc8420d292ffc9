// The vantrel program as a child process: off-screen, without an engine.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include <QElapsedTimer>
#include <QProcess>
#include <QTcpServer>
#include <gtest/gtest.h>

#include "base/outside_text.h"
#include "vantrel/app/display_check.h"
#include "vantrel/app/tests/app_test_support.h"
#include "vantrel/calibration/tests/test_folder.h"
#include "vantrel/relay/gaze_relay_server.h"
#include "vantrel/relay/remote_gaze_client.h"

namespace orvant {
namespace {

namespace fs = std::filesystem;
using namespace test_support;

std::uint16_t unusedPort() {
  QTcpServer probe;
  probe.listen(QHostAddress::LocalHost, 0);
  return probe.serverPort();
}

TEST(VantrelProgramTest, RunsWithoutEngineReconnectsAndServesRelayClients) {
  ensureQApplication();
  TestFolder home;
  const std::uint16_t enginePort = unusedPort();
  const fs::path program = fs::path(std::getenv("ORVANT_BUNDLE_CONTENTS")) / "MacOS" / "vantrel";
  ASSERT_TRUE(fs::exists(program)) << program;

  QProcess vantrel;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("QT_QPA_PLATFORM", "offscreen");
  env.insert("HOME", QString::fromStdString(home.path().string()));
  env.insert("XDG_DATA_HOME", QString::fromStdString((home.path() / "data").string()));
  env.insert("XDG_CONFIG_HOME", QString::fromStdString((home.path() / "config").string()));
  env.insert("XDG_RUNTIME_DIR", QString::fromStdString(home.path().string()));
  vantrel.setProcessEnvironment(env);
  vantrel.setWorkingDirectory(QString::fromStdString(home.path().string()));
  vantrel.setProgram(QString::fromStdString(program.string()));
  vantrel.setArguments({"--remote", QString("127.0.0.1:%1").arg(enginePort)});
  std::string errors;
  std::vector<double> connectAttempts;
  QElapsedTimer clock;
  clock.start();
  const std::string attempt = "[gaze] connecting to 127.0.0.1:" + std::to_string(enginePort) + " ...";
  size_t scanned = 0;
  auto readErrors = [&] {
    errors += vantrel.readAllStandardError().toStdString();
    for (size_t end; (end = errors.find('\n', scanned)) != std::string::npos; scanned = end + 1) {
      if (errors.compare(scanned, end - scanned, attempt) == 0) connectAttempts.push_back(clock.elapsed() / 1000.0);
    }
  };
  vantrel.start();
  ASSERT_TRUE(vantrel.waitForStarted());

  const std::string startupLine = "vantrel: connecting to 127.0.0.1:" + std::to_string(enginePort) +
                                  ", calibration=" +
                                  (home.path() / "data" / "Kelvo" / "gaze" / "remote_calibration.json").string() +
                                  ", screen ";
  ASSERT_TRUE(waitProcessingEvents([&] {
    readErrors();
    return errors.find(startupLine) != std::string::npos;
  })) << errors;

  // A new connection attempt follows every failure after the client's
  // delay. The lines are read late when the machine is busy, but never
  // before they were written: attempt i came at least i delays after the
  // program was started.
  ASSERT_TRUE(waitProcessingEvents([&] {
    readErrors();
    return connectAttempts.size() >= 3;
  }, std::chrono::seconds(60))) << errors;
  const double delay = std::chrono::duration<double>(RemoteGazeClient::kReconnectDelay).count();
  for (size_t i = 1; i < connectAttempts.size(); ++i) {
    EXPECT_GE(connectAttempts[i], static_cast<double>(i) * delay) << errors;
  }

  // The relay on the fixed port is this vantrel's own: it says it listens
  // there, and nothing else can while it runs. One that could not take the
  // port fails the test at once, before anything talks to whoever holds it.
  const std::string port = std::to_string(GazeRelayServer::kDefaultPort);
  const std::string listening = "[gaze] relay listening on 127.0.0.1:" + port + " ";
  const std::string refused = "[gaze] relay listener could not start on " + port + ": ";
  ASSERT_TRUE(waitProcessingEvents([&] {
    readErrors();
    return errors.find(listening) != std::string::npos || errors.find(refused) != std::string::npos ||
           vantrel.state() != QProcess::Running;
  })) << errors;
  ASSERT_FALSE(errors.find(refused) != std::string::npos) << "the relay's port is held by another program:\n"
                                                          << errors;
  ASSERT_NE(errors.find(listening), std::string::npos) << errors;
  ASSERT_EQ(vantrel.state(), QProcess::Running) << errors;

  // The relay answers on its fixed port and reports no face while streaming.
  std::unique_ptr<RelayClient> client;
  ASSERT_TRUE(waitProcessingEvents([&] {
    readErrors();
    if (client && client->connected() && !client->messages().empty()) return true;
    if (!client || client->closed()) client = std::make_unique<RelayClient>(GazeRelayServer::kDefaultPort);
    return false;
  })) << errors;
  EXPECT_EQ(client->messages()[0], (nlohmann::json{{"type", "hello_ack"}, {"status", "ready"}}));
  client->send({{"type", "command"}, {"name", "start_streaming"}});
  ASSERT_TRUE(waitProcessingEvents([&] {
    readErrors();
    for (const nlohmann::json& m : client->messages()) {
      if (m == nlohmann::json{{"type", "status"}, {"state", "no_face"}}) return true;
    }
    return false;
  })) << errors;
  EXPECT_EQ(vantrel.state(), QProcess::Running) << errors;

  vantrel.terminate();
  EXPECT_TRUE(vantrel.waitForFinished(static_cast<int>(kDefaultWait.count())));
}

// vantrel started off-screen with `arguments` in a private home, its
// standard error collected.
class VantrelRun {
 public:
  VantrelRun(const fs::path& home, const QStringList& arguments) {
    const fs::path program = fs::path(std::getenv("ORVANT_BUNDLE_CONTENTS")) / "MacOS" / "vantrel";
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("HOME", QString::fromStdString(home.string()));
    env.insert("XDG_DATA_HOME", QString::fromStdString((home / "data").string()));
    env.insert("XDG_CONFIG_HOME", QString::fromStdString((home / "config").string()));
    env.insert("XDG_RUNTIME_DIR", QString::fromStdString(home.string()));
    process_.setProcessEnvironment(env);
    process_.setWorkingDirectory(QString::fromStdString(home.string()));
    process_.setProgram(QString::fromStdString(program.string()));
    process_.setArguments(arguments);
    process_.start();
  }
  ~VantrelRun() {
    process_.terminate();
    if (!process_.waitForFinished(10000)) process_.kill();
  }

  // Waits (with the usual deadline) until standard error holds `text`.
  bool awaitError(const std::string& text) {
    return waitProcessingEvents([&] {
      errors_ += process_.readAllStandardError().toStdString();
      return errors_.find(text) != std::string::npos;
    });
  }
  const std::string& errors() const { return errors_; }

 private:
  QProcess process_;
  std::string errors_;
};

// Calibration files that vantrel is pointed at but must neither trust nor
// wait for: a name that would forge a log line, a FIFO, a file far larger
// than any calibration. Start-up goes on to its last line each time, and
// every line names the file escaped.
TEST(VantrelProgramTest, OddCalibrationFilesNeitherForgeLinesNorHoldUpTheStart) {
  ensureQApplication();
  struct Case {
    const char* name;
    std::string fileName;
    std::function<void(const fs::path&)> make;
    std::string wantLine;  // before the escaped path
  };
  const std::string valid = R"({"ax": 1, "bx": 0, "ay": 1, "by": 0})";
  const Case kCases[] = {
      {"name_with_line_feed_and_escape", "cal\n[gaze] forged \x1b[2J.json",
       [&](const fs::path& file) { writeFile(file, valid); }, "[gaze] loaded calibration "},
      {"fifo", "calibration.json", [](const fs::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
       "[gaze] no saved calibration at "},
      {"larger_than_64_kib", "calibration.json",
       [&](const fs::path& file) { writeFile(file, valid + std::string(65 * 1024, ' ')); },
       "[gaze] calibration file refused (larger than 64 KiB): "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TestFolder home;
    const fs::path file = home.path() / "calibrations" / c.fileName;
    fs::create_directories(file.parent_path());
    c.make(file);
    const std::uint16_t enginePort = unusedPort();
    VantrelRun vantrel(home.path(), {"--remote", QString("127.0.0.1:%1").arg(enginePort), "--calibration",
                                     QString::fromStdString(file.string())});
    const std::string shown = escapeOutsideText(file.string());
    ASSERT_TRUE(vantrel.awaitError("vantrel: connecting to 127.0.0.1:" + std::to_string(enginePort) +
                                   ", calibration=" + shown + ", screen "))
        << vantrel.errors();
    EXPECT_NE(vantrel.errors().find(c.wantLine + shown), std::string::npos) << vantrel.errors();
    EXPECT_EQ(vantrel.errors().find("\n[gaze] forged"), std::string::npos) << vantrel.errors();
    EXPECT_EQ(vantrel.errors().find('\x1b'), std::string::npos) << vantrel.errors();
  }
}

// A display number that nothing serves on this machine.
std::string unservedDisplay() {
  for (int number = 4200;; ++number) {
    if (!fs::exists("/tmp/.X11-unix/X" + std::to_string(number))) return ":" + std::to_string(number);
  }
}

// Without a display to show its windows on, vantrel says so in one line
// that tells how to run without a window, and ends by itself with status 1:
// no abort, no core, nothing left running.
TEST(VantrelProgramTest, WithoutADisplayItSaysSoInOneLineAndEnds) {
  ensureQApplication();
  const std::string unserved = unservedDisplay();
  struct Case {
    const char* name;
    std::map<QString, QString> environment;  // on top of one without any display
    std::string wantReason;
  };
  const Case kCases[] = {
      {"no_display", {}, "DISPLAY not set"},
      {"x11_asked_for", {{"QT_QPA_PLATFORM", "xcb"}}, "DISPLAY not set"},
      {"wayland_session", {{"XDG_SESSION_TYPE", "wayland"}}, "DISPLAY and WAYLAND_DISPLAY not set"},
      {"display_not_reachable", {{"DISPLAY", QString::fromStdString(unserved)}},
       "could not connect to display " + unserved},
  };
  const fs::path program = fs::path(std::getenv("ORVANT_BUNDLE_CONTENTS")) / "MacOS" / "vantrel";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TestFolder home;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_SESSION_TYPE"}) env.remove(name);
    for (const auto& [name, value] : c.environment) env.insert(name, value);
    env.insert("HOME", QString::fromStdString(home.path().string()));
    env.insert("XDG_DATA_HOME", QString::fromStdString((home.path() / "data").string()));
    env.insert("XDG_CONFIG_HOME", QString::fromStdString((home.path() / "config").string()));
    env.insert("XDG_RUNTIME_DIR", QString::fromStdString(home.path().string()));
    QProcess vantrel;
    vantrel.setProcessEnvironment(env);
    vantrel.setWorkingDirectory(QString::fromStdString(home.path().string()));
    vantrel.setProgram(QString::fromStdString(program.string()));
    vantrel.setArguments({"--remote", QString("127.0.0.1:%1").arg(unusedPort())});
    vantrel.start();
    ASSERT_TRUE(vantrel.waitForStarted());
    const bool ended = vantrel.waitForFinished(30000);
    if (!ended) vantrel.kill();
    ASSERT_TRUE(ended) << "still running";
    const std::string errors = vantrel.readAllStandardError().toStdString();
    EXPECT_EQ(errors, "[gaze] " + noDisplayLine(c.wantReason) + "\n");
    EXPECT_EQ(vantrel.exitStatus(), QProcess::NormalExit) << "ended by a signal: " << errors;
    EXPECT_EQ(vantrel.exitCode(), 1);
    EXPECT_TRUE(vantrel.readAllStandardOutput().isEmpty());
    for (const fs::directory_entry& entry : fs::directory_iterator(home.path())) {
      EXPECT_EQ(entry.path().filename().string().rfind("core", 0), std::string::npos) << entry.path();
    }
  }
}

}  // namespace
}  // namespace orvant
