// Runs the raw gaze server on 127.0.0.1 with a small scripted provider and talks
// to it over real TCP connections.
#include "engine/app/gaze_device_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/support/test_support.h"

namespace orvant {
namespace {

using namespace std::chrono_literals;

// Produces numbered gaze events; failures can be armed from the test.
class ScriptedProvider : public StreamingGazeProvider {
 public:
  void startCamera() override {
    cameraStarts++;
    if (!cameraError.empty()) throw std::runtime_error(cameraError);
  }
  void beginStreaming() override {
    begins++;
    if (failNextBegin.exchange(false)) throw std::runtime_error("Camera 0 is not available.");
  }
  nlohmann::json nextEvent() override {
    // Paces the stream a little, as a camera would.
    std::this_thread::sleep_for(2ms);
    if (failNextEvent.exchange(false)) throw std::runtime_error("native vision processing failed: boom");
    nlohmann::json event{{"type", "gaze"}, {"seq", ++sequence}, {"x", 0.5}, {"y", 0.25}, {"status", "tracking"}};
    if (padBytes > 0) event["pad"] = std::string(padBytes, 'p');
    return event;
  }
  void endStreaming() override { ends++; }
  void shutdown() override { shutdowns++; }

  std::string cameraError;
  std::atomic<int> cameraStarts{0}, begins{0}, ends{0}, shutdowns{0};
  std::atomic<bool> failNextBegin{false}, failNextEvent{false};
  std::atomic<uint64_t> sequence{0};
  // Makes every event this much longer, so that a client's buffers fill fast.
  std::atomic<size_t> padBytes{0};
};

// Collects the status lines the server writes to one of its streams.
class LineLog {
 public:
  StatusLineSink sink() {
    return [this](const nlohmann::json& line) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(line);
      changed_.notify_all();
    };
  }
  std::vector<nlohmann::json> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  // Waits until a line with the given state was written.
  std::optional<nlohmann::json> waitForState(const std::string& state) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::optional<nlohmann::json> found;
    changed_.wait_for(lock, test_support::kDefaultWait, [&] {
      for (const auto& line : lines_) {
        if (line.value("state", "") == state) found = line;
      }
      return found.has_value();
    });
    return found;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<nlohmann::json> lines_;
};

// One client connection with a line reader that waits with a deadline.
class Client {
 public:
  // `receiveBuffer` > 0 shrinks the socket's receive buffer, as a client
  // that reads little would have it.
  explicit Client(uint16_t port, int receiveBuffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~Client() { close(); }
  bool connected() const { return connected_; }
  void shutdown() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool write(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  // The next line as JSON; null on time-out or end of stream.
  nlohmann::json readLine(std::chrono::milliseconds timeout = test_support::kDefaultWait) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const size_t feed = pending_.find('\n');
      if (feed != std::string::npos) {
        const std::string line = pending_.substr(0, feed);
        pending_.erase(0, feed + 1);
        return nlohmann::json::parse(line);
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return nullptr;
      pollfd entry{fd_, POLLIN, 0};
      if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return nullptr;
      pending_.append(chunk, static_cast<size_t>(n));
    }
  }
  // Skips gaze events until a line that is not one arrives.
  nlohmann::json readNonGaze() {
    for (;;) {
      nlohmann::json line = readLine();
      if (line.is_null() || line["type"] != "gaze") return line;
    }
  }
  // Reads until a gaze event arrives.
  nlohmann::json readGaze() {
    for (;;) {
      nlohmann::json line = readLine();
      if (line.is_null() || line["type"] == "gaze") return line;
    }
  }
  // True when the server closed the connection before the deadline.
  bool waitForClose() {
    for (;;) {
      nlohmann::json line = readLine();
      if (line.is_null()) return true;
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string pending_;
};

nlohmann::json command(const std::string& name) { return {{"type", "command"}, {"name", name}}; }
std::string lineOf(const nlohmann::json& message) { return message.dump() + "\n"; }
nlohmann::json ackOf(const std::string& name) {
  return {{"type", "status"}, {"state", "command_ack"}, {"command", name}};
}

class GazeDeviceServerTest : public ::testing::Test {
 protected:
  void startServer(const std::string& host = "127.0.0.1", uint16_t port = 0) {
    server_ = std::make_unique<GazeDeviceServer>(host, port, "m1", "coreml_cpu", "mediapipe_tasks_c", provider_,
                                                 out_.sink(), err_.sink());
    thread_ = std::thread([this] {
      try {
        server_->serveForever();
      } catch (...) {
        serverError_ = std::current_exception();
      }
    });
    const auto listening = out_.waitForState("listening");
    ASSERT_TRUE(listening.has_value());
    port_ = server_->boundPort();
    ASSERT_NE(port_, 0);
  }
  void stopServer() {
    if (!thread_.joinable()) return;
    server_->interrupt();
    thread_.join();
  }
  void TearDown() override { stopServer(); }

  // Connects and reads the unsolicited hello acknowledgement.
  std::unique_ptr<Client> connect() {
    auto client = std::make_unique<Client>(port_);
    EXPECT_TRUE(client->connected());
    EXPECT_EQ(client->readLine()["type"], "hello_ack");
    return client;
  }

  ScriptedProvider provider_;
  LineLog out_, err_;
  std::unique_ptr<GazeDeviceServer> server_;
  std::thread thread_;
  std::exception_ptr serverError_;
  uint16_t port_ = 0;
};

TEST_F(GazeDeviceServerTest, AnnouncesListeningAndGreetsEachClient) {
  startServer("localhost");
  const nlohmann::json listening = out_.lines().at(0);
  EXPECT_EQ(listening, (nlohmann::json{{"type", "status"},
                                       {"state", "listening"},
                                       {"host", "127.0.0.1"},
                                       {"port", port_},
                                       {"device", "coreml_cpu"},
                                       {"landmark_source", "mediapipe_tasks_c"}}));

  Client client(port_);
  ASSERT_TRUE(client.connected());
  const nlohmann::json hello = client.readLine();
  // The camera was started once, before the first accept.
  EXPECT_EQ(provider_.cameraStarts, 1);
  EXPECT_EQ(hello, GazeProtocolState("m1", "coreml_cpu", "mediapipe_tasks_c").helloAcknowledgement());
  // Nothing else came before the answer to the first request.
  ASSERT_TRUE(client.write(lineOf({{"type", "ping"}, {"t", 1}})));
  EXPECT_EQ(client.readLine(), (nlohmann::json{{"type", "pong"}, {"t", 1}}));
  ASSERT_TRUE(client.write(lineOf({{"type", "hello"}})));
  EXPECT_EQ(client.readLine(), hello);
  EXPECT_TRUE(err_.lines().empty());
}

TEST_F(GazeDeviceServerTest, HandlesLinesHoweverTheyArrive) {
  startServer();
  auto client = connect();
  struct Case {
    const char* name;
    std::vector<std::string> writes;
    std::vector<nlohmann::json> want;
  };
  const Case kCases[] = {
      {"ping_number", {"{\"type\":\"ping\",\"t\":12.5}\n"}, {{{"type", "pong"}, {"t", 12.5}}}},
      {"ping_string", {"{\"type\":\"ping\",\"t\":\"x\"}\n"}, {{{"type", "pong"}, {"t", "x"}}}},
      {"unknown_command", {lineOf(command("zap"))}, {ackOf("zap")}},
      {"two_lines_one_write",
       {"{\"type\":\"ping\",\"t\":1}\n{\"type\":\"ping\",\"t\":2}\n"},
       {{{"type", "pong"}, {"t", 1}}, {{"type", "pong"}, {"t", 2}}}},
      {"split_line", {"{\"type\":\"pi", "ng\",\"t\":3}\n"}, {{{"type", "pong"}, {"t", 3}}}},
      {"crlf", {"{\"type\":\"ping\",\"t\":4}\r\n"}, {{{"type", "pong"}, {"t", 4}}}},
      {"bad_json_ignored",
       {"{nope\n[1]\n{\"type\":\"what\"}\n{\"type\":\"ping\",\"t\":5}\n"},
       {{{"type", "pong"}, {"t", 5}}}},
      {"stop_while_idle", {lineOf(command("stop_streaming"))}, {ackOf("stop_streaming")}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    for (const std::string& bytes : c.writes) {
      ASSERT_TRUE(client->write(bytes));
      // Give the server a chance to read each write on its own.
      std::this_thread::yield();
    }
    for (const nlohmann::json& want : c.want) EXPECT_EQ(client->readLine(), want);
  }
  const double before = secondsSince1970();
  ASSERT_TRUE(client->write("{\"type\":\"ping\"}\n"));
  const nlohmann::json pong = client->readLine();
  EXPECT_GE(pong["t"].get<double>(), before - 1);
  EXPECT_EQ(provider_.begins, 0);
  EXPECT_EQ(provider_.ends, 0);
}

TEST_F(GazeDeviceServerTest, StreamsUntilStopped) {
  startServer();
  auto client = connect();
  ASSERT_TRUE(client->write(lineOf(command("start_streaming"))));
  EXPECT_EQ(client->readLine(), ackOf("start_streaming"));
  const nlohmann::json first = client->readGaze();
  ASSERT_FALSE(first.is_null());
  EXPECT_GT(client->readGaze()["seq"].get<uint64_t>(), first["seq"].get<uint64_t>());

  // A second start is only acknowledged; the stream is not restarted.
  ASSERT_TRUE(client->write(lineOf(command("start_streaming"))));
  EXPECT_EQ(client->readNonGaze(), ackOf("start_streaming"));
  EXPECT_EQ(provider_.begins, 1);

  // Commands are still answered between events.
  ASSERT_TRUE(client->write(lineOf({{"type", "ping"}, {"t", "mid"}})));
  EXPECT_EQ(client->readNonGaze(), (nlohmann::json{{"type", "pong"}, {"t", "mid"}}));

  ASSERT_TRUE(client->write(lineOf(command("stop_streaming"))));
  EXPECT_EQ(client->readNonGaze(), ackOf("stop_streaming"));
  EXPECT_EQ(provider_.ends, 1);
  // Idle again: the next line is the answer to the next request.
  ASSERT_TRUE(client->write(lineOf({{"type", "ping"}, {"t", 9}})));
  EXPECT_EQ(client->readLine(), (nlohmann::json{{"type", "pong"}, {"t", 9}}));
}

TEST_F(GazeDeviceServerTest, NextClientStartsIdleAndSequenceContinues) {
  startServer();
  uint64_t lastSeen = 0;
  {
    auto client = connect();
    ASSERT_TRUE(client->write(lineOf(command("start_streaming"))));
    EXPECT_EQ(client->readLine(), ackOf("start_streaming"));
    lastSeen = client->readGaze()["seq"].get<uint64_t>();
  }  // disconnects while streaming

  auto next = connect();
  EXPECT_GE(provider_.ends, 1);
  ASSERT_TRUE(next->write(lineOf({{"type", "ping"}, {"t", 1}})));
  EXPECT_EQ(next->readLine(), (nlohmann::json{{"type", "pong"}, {"t", 1}}));
  ASSERT_TRUE(next->write(lineOf(command("start_streaming"))));
  EXPECT_EQ(next->readLine(), ackOf("start_streaming"));
  EXPECT_GT(next->readGaze()["seq"].get<uint64_t>(), lastSeen);
  EXPECT_EQ(provider_.begins, 2);
}

TEST_F(GazeDeviceServerTest, FailuresBecomeRuntimeErrors) {
  startServer();
  auto client = connect();

  // A stream that cannot start: the error instead of the acknowledgement.
  provider_.failNextBegin = true;
  ASSERT_TRUE(client->write(lineOf(command("start_streaming"))));
  EXPECT_EQ(client->readLine(),
            (nlohmann::json{{"type", "status"}, {"state", "runtime_error"}, {"detail", "Camera 0 is not available."}}));
  ASSERT_TRUE(client->write(lineOf({{"type", "ping"}, {"t", 1}})));
  EXPECT_EQ(client->readLine(), (nlohmann::json{{"type", "pong"}, {"t", 1}}));
  EXPECT_TRUE(err_.lines().empty());

  // A failing event: reported to the client and on standard error, stream off.
  ASSERT_TRUE(client->write(lineOf(command("start_streaming"))));
  EXPECT_EQ(client->readLine(), ackOf("start_streaming"));
  provider_.failNextEvent = true;
  const nlohmann::json failure{
      {"type", "status"}, {"state", "runtime_error"}, {"detail", "native vision processing failed: boom"}};
  EXPECT_EQ(client->readNonGaze(), failure);
  EXPECT_EQ(err_.lines(), std::vector<nlohmann::json>{failure});
  ASSERT_TRUE(client->write(lineOf({{"type", "ping"}, {"t", 2}})));
  EXPECT_EQ(client->readLine(), (nlohmann::json{{"type", "pong"}, {"t", 2}}));
  EXPECT_EQ(provider_.ends, 1);
}

// A client that stops reading, streaming or flooding the service with pings
// whose answers it never takes, loses its connection once a line cannot be
// written within the send bound; the next client is served.
TEST_F(GazeDeviceServerTest, ClientThatNeverReadsIsEndedAndTheNextIsServed) {
  startServer();
  const std::string bigT(64 * 1024, 't');
  struct Case {
    const char* name;
    size_t padBytes;
    // What the client sends after the greeting, and how often.
    std::string line;
    int repeats;
  };
  const Case kCases[] = {
      {"streaming", 64 * 1024, lineOf(command("start_streaming")), 1},
      {"pings_with_big_answers", 0, lineOf({{"type", "ping"}, {"t", bigT}}), 400},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    provider_.padBytes = c.padBytes;
    const int endsBefore = provider_.ends;
    auto hog = std::make_unique<Client>(port_, /*receiveBuffer=*/4096);
    ASSERT_TRUE(hog->connected());
    ASSERT_EQ(hog->readLine()["type"], "hello_ack");
    // The writes may block once the server stops reading; they end when the
    // server drops the connection.
    std::thread writer([&hog, &c] {
      for (int i = 0; i < c.repeats; ++i) {
        if (!hog->write(c.line)) return;
      }
    });
    // However the case ends, the hog goes (which also unblocks a write still
    // waiting) and the writer is joined.
    struct EndHog {
      Client& hog;
      std::thread& writer;
      ~EndHog() {
        hog.shutdown();
        writer.join();
        hog.close();
      }
    } endHog{*hog, writer};

    // The next client waits in the backlog until the server lets go of the
    // first one, then gets its greeting and answers. The server gives up on
    // the hog once a line has waited for the send bound, after the hog's
    // buffers filled; a server without that bound never greets `next`.
    Client next(port_);
    ASSERT_TRUE(next.connected());
    const nlohmann::json hello = next.readLine(GazeDeviceServer::kSendTimeout + test_support::kDefaultWait);
    ASSERT_TRUE(hello.is_object()) << "no greeting: the server still holds the first client";
    EXPECT_EQ(hello.value("type", ""), "hello_ack");
    provider_.padBytes = 0;
    ASSERT_TRUE(next.write(lineOf({{"type", "ping"}, {"t", 3}})));
    EXPECT_EQ(next.readLine(), (nlohmann::json{{"type", "pong"}, {"t", 3}}));
    if (c.padBytes > 0) {
      EXPECT_GT(provider_.ends, endsBefore);
    }

    next.close();
  }
}

// Lines at and past the input bounds: the bad line is dropped, the connection
// stays, and the line after it is answered.
TEST_F(GazeDeviceServerTest, LinesAtTheBoundsLeaveTheConnectionUsable) {
  const std::string prefix = "{\"type\":\"ping\",\"t\":\"";
  const std::string filler(InputLineBuffer::kMaxLineBytes - prefix.size() - 2, 'y');
  struct Case {
    const char* name;
    std::vector<std::string> writes;
    nlohmann::json reply;
  };
  const Case cases[] = {
      {"overlong line is discarded",
       {prefix + std::string(InputLineBuffer::kMaxLineBytes + 100, 'x'), "\"}\n{\"type\":\"ping\",\"t\":7}\n"},
       {{"type", "pong"}, {"t", 7}}},
      // About 100 KB, well under the line bound, but 50,000 levels deep.
      {"deeply nested ping is ignored",
       {"{\"type\":\"ping\",\"t\":" + std::string(50000, '[') + std::string(50000, ']') +
        "}\n{\"type\":\"ping\",\"t\":8}\n"},
       {{"type", "pong"}, {"t", 8}}},
      {"line just under the bound is handled", {prefix + filler + "\"}\n"}, {{"type", "pong"}, {"t", filler}}},
  };
  startServer();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = connect();
    for (const std::string& bytes : c.writes) ASSERT_TRUE(client->write(bytes));
    EXPECT_EQ(client->readLine(), c.reply);
  }
}

TEST_F(GazeDeviceServerTest, CameraFailureAtStartIsNotFatal) {
  provider_.cameraError = "Camera 0 is not available.";
  startServer();
  const auto unavailable = err_.waitForState("camera_unavailable");
  ASSERT_TRUE(unavailable.has_value());
  EXPECT_EQ(
      *unavailable,
      (nlohmann::json{{"type", "status"}, {"state", "camera_unavailable"}, {"detail", "Camera 0 is not available."}}));
  auto client = connect();
  ASSERT_TRUE(client->write(lineOf({{"type", "ping"}, {"t", 1}})));
  EXPECT_EQ(client->readLine(), (nlohmann::json{{"type", "pong"}, {"t", 1}}));
}

TEST_F(GazeDeviceServerTest, AcceptFailureShutsTheProviderDown) {
  startServer();
  stopServer();
  ASSERT_TRUE(serverError_);
  try {
    std::rethrow_exception(serverError_);
  } catch (const GazeDeviceServerError& error) {
    EXPECT_EQ(error.kind(), GazeDeviceServerError::Kind::socket);
    EXPECT_EQ(error.description(), "socket failed: " + error.payload());
  }
  EXPECT_EQ(provider_.shutdowns, 1);
}

TEST(GazeDeviceServerStartTest, RefusesNonLoopbackHostsBeforeListening) {
  for (const char* host : {"0.0.0.0", "::1", "127.0.0.2", "LOCALHOST", ""}) {
    SCOPED_TRACE(host);
    ScriptedProvider provider;
    LineLog out, err;
    GazeDeviceServer server(host, 0, "m", "d", "l", provider, out.sink(), err.sink());
    try {
      server.serveForever();
    } catch (const GazeDeviceServerError& error) {
      EXPECT_EQ(error.kind(), GazeDeviceServerError::Kind::nonLoopbackHost);
      EXPECT_EQ(error.description(), std::string("refusing non-loopback host ") + host);
    }
    EXPECT_TRUE(out.lines().empty());
    EXPECT_EQ(provider.cameraStarts, 0);
  }
}

TEST_F(GazeDeviceServerTest, SecondServerOnTheSamePortFailsToBind) {
  startServer();
  ScriptedProvider provider;
  LineLog out, err;
  GazeDeviceServer second("127.0.0.1", port_, "m", "d", "l", provider, out.sink(), err.sink());
  try {
    second.serveForever();
  } catch (const GazeDeviceServerError& error) {
    EXPECT_EQ(error.kind(), GazeDeviceServerError::Kind::bind);
    EXPECT_EQ(error.description(), "bind failed: Address already in use");
  }
  EXPECT_TRUE(out.lines().empty());
}

}  // namespace
}  // namespace orvant
