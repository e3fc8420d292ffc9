// Runs the real brevix program from the bundle as a child process.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/app/engine_options.h"
#include "testing/support/test_support.h"

namespace orvant {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The program and the stock fixture both come from the bundle named by ORVANT_BUNDLE_CONTENTS.
fs::path resources() { return fs::path(std::getenv("ORVANT_BUNDLE_CONTENTS")) / "Resources"; }
fs::path brevixPath() { return resources() / "brevix"; }

// A port nobody listens on right now.
uint16_t freePort() {
  // Binding to port 0 on loopback makes the kernel pick an unused port, and getsockname reads the
  // chosen number back.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// Reads lines from a descriptor with a deadline.
class LineReader {
 public:
  explicit LineReader(int fd = -1) : fd_(fd) {}
  // The next line without its line feed; nullopt at end of stream or time-out.
  std::optional<std::string> next(std::chrono::milliseconds timeout = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // Buffered complete lines are returned first, so a chunk holding several lines is served
      // over several calls without reading again.
      const size_t feed = pending_.find('\n');
      if (feed != std::string::npos) {
        std::string line = pending_.substr(0, feed);
        pending_.erase(0, feed + 1);
        return line;
      }
      // Once the stream has closed, text without a trailing line feed is never returned by next;
      // rest() appends it instead.
      if (closed_) return std::nullopt;
      // The time left is recomputed on each pass, so the timeout bounds the whole call rather than
      // each poll.
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd entry{fd_, POLLIN, 0};
      // A poll time-out, interruption or error goes back to the top, where the deadline check ends
      // the call.
      if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      // Both end of file (0) and a read error mark the stream as closed.
      if (n <= 0) {
        closed_ = true;
      } else {
        pending_.append(chunk, static_cast<size_t>(n));
      }
    }
  }
  // Everything until the end of the stream.
  std::string rest() {
    std::string all;
    while (auto line = next()) all += *line + "\n";
    return all + pending_;
  }

 private:
  int fd_;
  std::string pending_;
  bool closed_ = false;
};

class Brevix {
 public:
  explicit Brevix(std::vector<std::string> arguments) {
    int out[2], err[2];
    // O_CLOEXEC keeps the pipe ends out of the executed program. dup2 gives descriptors 1 and 2
    // without that flag, so only those survive execv.
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    const std::string program = brevixPath().string();
    arguments.insert(arguments.begin(), program);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      std::vector<char*> argv;
      // execv needs non-const char*. The strings stay alive in the child's copy of `arguments`
      // until exec.
      for (std::string& argument : arguments) argv.push_back(argument.data());
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    // The write ends were closed just above, so the readers see end of stream once the child
    // exits.
    outFd_ = out[0];
    errFd_ = err[0];
    out_ = LineReader(outFd_);
    err_ = LineReader(errFd_);
  }
  // A child that was never waited on gets SIGTERM and is reaped, so a failing test leaves no
  // process behind.
  ~Brevix() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(outFd_);
    ::close(errFd_);
  }
  LineReader& out() { return out_; }
  LineReader& err() { return err_; }
  // The exit status, after the program ended by itself.
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    exited_ = true;
    // -1 stands for a child that ended by signal instead of exiting.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  int outFd_ = -1, errFd_ = -1;
  LineReader out_, err_;
};

nlohmann::json startupError(const std::string& detail) {
  return {{"type", "status"}, {"state", "startup_error"}, {"detail", detail}};
}

nlohmann::json parsed(const std::optional<std::string>& line) {
  // The non-throwing parse turns bad JSON into a discarded value and a missing line into null, so
  // the comparisons fail instead of throwing.
  return line ? nlohmann::json::parse(*line, nullptr, /*allow_exceptions=*/false) : nlohmann::json();
}

TEST(BrevixProgramTest, HelpPrintsTheUsage) {
  for (const char* option : {"--help", "-h"}) {
    SCOPED_TRACE(option);
    // "--camera 1" placed before the help option shows that help wins over other options.
    Brevix brevix({"--camera", "1", option});
    EXPECT_EQ(brevix.out().rest(), EngineOptions::usage() + "\n");
    EXPECT_EQ(brevix.err().rest(), "");
    EXPECT_EQ(brevix.wait(), 0);
  }
}

TEST(BrevixProgramTest, OptionErrorsEndWithStatusTwo) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::string wantDetail;
  };
  // Ports 0 and 70000 fall outside 1 to 65535. "value_option_last" leaves --port without anything
  // after it.
  const Case kCases[] = {
      {"port_zero", {"--port", "0"}, "--port has an invalid value"},
      {"port_too_large", {"--port", "70000"}, "--port has an invalid value"},
      {"port_word", {"--port", "word"}, "--port has an invalid value"},
      {"camera_negative", {"--camera", "-1"}, "--camera has an invalid value"},
      {"value_option_last", {"--selftest", "--port"}, "--port needs a value"},
      {"unknown_argument", {"--verbose"}, "unknown argument: --verbose"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Brevix brevix(c.arguments);
    // The exact text is compared, so the line must be compact JSON with one line feed.
    EXPECT_EQ(brevix.err().rest(), startupError(c.wantDetail).dump() + "\n");
    EXPECT_EQ(brevix.out().rest(), "");
    EXPECT_EQ(brevix.wait(), 2);
  }
}

TEST(BrevixProgramTest, SelfTestPassesWithTheBundle) {
  // Service options are accepted and ignored.
  Brevix brevix({"--selftest", "--host", "0.0.0.0", "--port", "1", "--camera", "5"});
  const nlohmann::json summary = parsed(brevix.out().next());
  EXPECT_EQ(summary["type"], "selftest");
  EXPECT_EQ(summary["result"], "PASS");
  EXPECT_EQ(summary["engine_variant"], "coreml");
  EXPECT_EQ(summary["fixture_synthetic"], true);
  // Standard output must hold exactly one line, the summary.
  EXPECT_EQ(brevix.out().rest(), "");
  EXPECT_EQ(brevix.err().rest(), "");
  EXPECT_EQ(brevix.wait(), 0);
}

TEST(BrevixProgramTest, SelfTestWithABrokenFixtureFails) {
  test_support::TemporaryFolder folder;
  const fs::path fixture = folder / "fixture";
  // The fixture is copied so the bundle's own copy stays untouched. Appending one float makes
  // landmarks one element too long, which triggers the shape check.
  fs::copy(resources() / "fixtures/selftest_synthetic", fixture);
  {
    std::ofstream landmarks(fixture / "landmarks.bin", std::ios::binary | std::ios::app);
    const float extra = 1.0f;
    landmarks.write(reinterpret_cast<const char*>(&extra), sizeof extra);
  }
  Brevix brevix({"--selftest", "--fixture-dir", fixture.string()});
  EXPECT_EQ(brevix.err().rest(), startupError("synthetic fixture is malformed: tensor shape mismatch").dump() + "\n");
  EXPECT_EQ(brevix.out().rest(), "");
  EXPECT_EQ(brevix.wait(), 2);
}

TEST(BrevixProgramTest, RefusesANonLoopbackHostBeforeListening) {
  Brevix brevix({"--host", "0.0.0.0", "--port", std::to_string(freePort())});
  // Standard error is read to its end first, which comes only at exit. The model_ready line
  // meanwhile waits in the stdout pipe, showing that the model loads before the host is checked.
  EXPECT_EQ(brevix.err().rest(), startupError("refusing non-loopback host 0.0.0.0").dump() + "\n");
  const nlohmann::json ready = parsed(brevix.out().next());
  EXPECT_EQ(ready["state"], "model_ready");
  EXPECT_EQ(brevix.out().rest(), "");  // no "listening"
  EXPECT_EQ(brevix.wait(), 2);
}

TEST(BrevixProgramTest, ServesWithoutACamera) {
  const uint16_t port = freePort();
  Brevix brevix({"--port", std::to_string(port)});
  const nlohmann::json ready = parsed(brevix.out().next());
  ASSERT_EQ(ready["state"], "model_ready") << ready;
  EXPECT_EQ(ready["model_id"], "v25_mptask_coreml");
  EXPECT_EQ(ready["landmark_source"], "mediapipe_tasks_c");
  EXPECT_EQ(ready["server_variant"], "local_native_coreml");
  // The later lines must repeat this device label.
  const std::string device = ready["device"];
  EXPECT_TRUE(device == "coreml_all" || device == "coreml_cpu_gpu" || device == "coreml_cpu") << device;

  const nlohmann::json listening = parsed(brevix.out().next());
  EXPECT_EQ(listening, (nlohmann::json{{"type", "status"},
                                       {"state", "listening"},
                                       {"host", "127.0.0.1"},
                                       {"port", port},
                                       {"device", device},
                                       {"landmark_source", "mediapipe_tasks_c"}}));
  // With no camera 0 the program reports camera_unavailable on standard error but keeps serving.
  EXPECT_EQ(
      parsed(brevix.err().next()),
      (nlohmann::json{{"type", "status"}, {"state", "camera_unavailable"}, {"detail", "Camera 0 is not available."}}));

  // The service answers, and a stream that cannot start is reported to the client only.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  LineReader client(fd);
  // The server speaks first, with hello_ack, before the client sends anything.
  const nlohmann::json hello = parsed(client.next());
  EXPECT_EQ(hello["type"], "hello_ack");
  EXPECT_EQ(hello["device"], device);
  const std::string start = "{\"type\":\"command\",\"name\":\"start_streaming\"}\n";
  // MSG_NOSIGNAL makes a closed peer produce an error rather than a SIGPIPE that would end the
  // test.
  ASSERT_EQ(::send(fd, start.data(), start.size(), MSG_NOSIGNAL), static_cast<ssize_t>(start.size()));
  EXPECT_EQ(parsed(client.next()),
            (nlohmann::json{{"type", "status"}, {"state", "runtime_error"}, {"detail", "Camera 0 is not available."}}));

  // A second instance on the same port cannot bind.
  Brevix second({"--port", std::to_string(port)});
  // The second instance still loads its model and reports model_ready before the bind fails.
  EXPECT_EQ(parsed(second.out().next())["state"], "model_ready");
  EXPECT_EQ(second.err().rest(), startupError("bind failed: Address already in use").dump() + "\n");
  EXPECT_EQ(second.wait(), 2);
  ::close(fd);
}

}  // namespace
}  // namespace orvant
