// Test equipment for the engine client and the relay: the Qt application of
// the test process, polling with a deadline while the main thread's event
// loop runs, captured log lines, and plain POSIX sockets that stand in for
// the engine and for relay clients.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvant::test_support {

// Creates the process's QCoreApplication once.
void ensureApplication();

// Runs the main thread's events until `done` holds or `timeout` passes;
// returns whether it held.
bool waitProcessingEvents(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(15));

// Runs the main thread's events for `duration`: an observation window in
// which something must NOT happen.
void runEventsFor(std::chrono::milliseconds duration);

double monotonicSeconds();

// Collects what `logErr` writes while it lives.
class LogCapture {
 public:
  struct Entry {
    std::string message;
    double at = 0;  // monotonicSeconds() when logged
  };
  LogCapture();
  ~LogCapture();
  std::vector<Entry> entries() const;
  // Messages that begin with `prefix`.
  std::vector<Entry> startingWith(const std::string& prefix) const;
  bool contains(const std::string& message) const;

 private:
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

// Raises the soft limit on open descriptors to at least `needed` (up to the
// hard limit) while it lives, and puts the old soft limit back when it goes.
// `shortBy()` tells why the limit could not be raised far enough, if so.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(std::size_t needed);
  ~DescriptorLimit();
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;

  std::optional<std::string> shortBy() const { return shortBy_; }

 private:
  std::optional<std::uint64_t> oldSoftLimit_;
  std::optional<std::string> shortBy_;
};

// A port nobody listens on right now.
std::uint16_t freePort();

// A line-oriented loopback socket (non-blocking); `pump` reads what arrived.
class LineSocket {
 public:
  explicit LineSocket(int fd = -1);
  ~LineSocket();
  LineSocket(const LineSocket&) = delete;
  LineSocket& operator=(const LineSocket&) = delete;

  // A socket connected to 127.0.0.1:`port`, or none. A `receiveBufferBytes`
  // above 0 fixes the kernel's receive buffer at about that size before the
  // connection is made, so that a peer sending to it while it does not read
  // fills it early and never finds more room there.
  static std::unique_ptr<LineSocket> connectTo(std::uint16_t port, int receiveBufferBytes = 0);

  bool isOpen() const { return fd_ >= 0 && !closed_; }
  void close();
  // Reads what is available; true while the peer has not closed.
  bool pump();
  // Writes all of `bytes`, waiting up to `timeout` in all while the peer's
  // buffer is full.
  bool sendRaw(const std::string& bytes, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  bool sendLine(const nlohmann::json& message) { return sendRaw(message.dump() + "\n"); }
  // Makes the kernel's send buffer for this socket about `bytes` long, so
  // that a peer that stops reading stalls this socket's sends early.
  void limitSendBuffer(int bytes);
  // Writes as much of `bytes` as the kernel takes now, without waiting;
  // returns how many bytes that was.
  std::size_t sendSome(std::string_view bytes);

  // Complete lines received so far, without line feeds.
  const std::vector<std::string>& lines() const { return lines_; }
  std::vector<double> lineTimes() const { return lineTimes_; }
  // Lines parsed as JSON (null for a line that is not JSON).
  std::vector<nlohmann::json> messages() const;
  // Waits until at least `count` lines arrived (pumping events).
  bool waitForLines(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(15));

 private:
  int fd_;
  bool closed_ = false;
  std::string pending_;
  std::vector<std::string> lines_;
  std::vector<double> lineTimes_;
};

// Listens on 127.0.0.1 (a free port) and serves one connection at a time,
// like the engine.
class FakeEngine {
 public:
  FakeEngine();
  ~FakeEngine();
  std::uint16_t port() const { return port_; }
  // Accepts a waiting connection (replacing the current one) and reads.
  void pump();
  // The current connection, or none.
  LineSocket* client() { return client_.get(); }
  int acceptedCount() const { return accepted_; }
  bool waitForClient(int acceptedAtLeast, std::chrono::milliseconds timeout = std::chrono::seconds(15));
  // Waits until the current connection has received `count` lines.
  bool waitForLines(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(15));
  bool send(const std::string& rawLine) { return client_ && client_->sendRaw(rawLine); }
  void dropClient() { client_.reset(); }

 private:
  int listenFd_ = -1;
  std::uint16_t port_ = 0;
  std::unique_ptr<LineSocket> client_;
  int accepted_ = 0;
};

// A program run as a child process with its output thrown away; terminated
// and reaped at destruction.
class ChildProcess {
 public:
  ChildProcess(const std::string& program, std::vector<std::string> arguments);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

 private:
  int pid_ = -1;
};

}  // namespace orvant::test_support
