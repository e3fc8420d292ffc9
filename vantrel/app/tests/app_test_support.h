// Test equipment for the controller: the process's QApplication, polling
// with a deadline while the event loop runs, captured log lines, a scripted
// engine on loopback that speaks the raw gaze protocol, and a line client
// for the relay. All of it lives on the test's main thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <QTcpServer>
#include <QTcpSocket>
#include <nlohmann/json.hpp>

namespace orvant::test_support {

// Creates the process's QApplication once (off-screen unless told).
void ensureQApplication();

// Runs events until `done` holds or `timeout` passes; returns whether it held.
bool waitProcessingEvents(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Collects what `logErr` writes while it lives.
class AppLogCapture {
 public:
  AppLogCapture();
  ~AppLogCapture();
  std::vector<std::string> lines() const;
  bool contains(const std::string& line) const;
  size_t countStartingWith(const std::string& prefix) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Reads JSON lines from one socket.
class JsonLineReader {
 public:
  explicit JsonLineReader(QTcpSocket* socket);
  // Lines received so far, parsed (null for a line that is not JSON).
  const std::vector<nlohmann::json>& messages() const { return messages_; }
  void send(const nlohmann::json& message);

 private:
  QTcpSocket* socket_;
  std::string pending_;
  std::vector<nlohmann::json> messages_;
};

// The engine's side of the raw gaze protocol, driven by the test: it
// answers "hello" with a hello acknowledgement and sends a gaze line when
// told to.
class ScriptedEngine {
 public:
  explicit ScriptedEngine(std::string modelId);
  ~ScriptedEngine();
  std::uint16_t port() const;
  bool connected() const { return reader_ != nullptr; }
  // Commands ("start_streaming", ...) received so far, in order.
  std::vector<std::string> commands() const;
  void sendGaze(double x, double y);

 private:
  std::string modelId_;
  QTcpServer server_;
  QTcpSocket* socket_ = nullptr;
  std::unique_ptr<JsonLineReader> reader_;
  std::uint64_t seq_ = 0;
  size_t answered_ = 0;
};

// A relay client on loopback.
class RelayClient {
 public:
  explicit RelayClient(std::uint16_t port);
  bool connected() const { return socket_.state() == QAbstractSocket::ConnectedState; }
  // The connection attempt failed or the connection ended.
  bool closed() const { return socket_.state() == QAbstractSocket::UnconnectedState; }
  const std::vector<nlohmann::json>& messages() const { return reader_.messages(); }
  void send(const nlohmann::json& message) { reader_.send(message); }

 private:
  QTcpSocket socket_;
  JsonLineReader reader_;
};

}  // namespace orvant::test_support
