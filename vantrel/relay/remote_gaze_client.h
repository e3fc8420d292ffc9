// vantrel's side of the raw gaze protocol: one TCP connection to brevix.
//
// The client greets the engine ("hello"), asks for the gaze stream only while
// the application wants gaze (`setStreamingDesired`), pings every 2 s,
// reconnects with a new socket one second after every failed or lost
// connection, and asks for the stream again 2.5 s after the engine reports a
// "runtime_error". Every gaze line is stored with the engine's status, the
// client's own sample counter, its arrival time and a frame-rate estimate;
// the main thread reads them through `latest` and `diagnostics`.
//
// The connection, its receive buffer, the ping timer, reconnects and stream
// resumes live on the client's own thread "vantrel.client" (an event loop of
// its own). Messages asked for from the main thread are handed to that thread
// and sent only while the connection is ready; nothing is sent otherwise.
//
// Thread: construct, call and destroy on the main thread. The destructor
// stops the client and joins its thread; the client thread never waits for
// the main thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

class QThread;

namespace orvant {

class RemoteGazeClientWorker;

class RemoteGazeClient {
 public:
  // Seconds on a monotonic scale; only differences matter.
  using Clock = std::function<double()>;

  // A new connection follows a failed or lost one after this delay.
  static constexpr std::chrono::milliseconds kReconnectDelay{1000};
  // A ready connection is pinged this often.
  static constexpr std::chrono::milliseconds kPingInterval{2000};
  // The stream is asked for again this long after a "runtime_error".
  static constexpr std::chrono::milliseconds kStreamResumeDelay{2500};

  // The time of a gaze line that never came: far enough back that any age
  // computed from it exceeds every limit (about 31,700 years).
  static constexpr double kDistantPast = -1e12;

  struct RawPoint {
    double x = 0;
    double y = 0;
    friend bool operator==(const RawPoint&, const RawPoint&) = default;
  };

  // What `latest` returns: the latest raw point (none before the first gaze
  // line and after the demand was released), the engine's or the
  // connection's status word, the age of the latest gaze line in seconds
  // (huge without one) and the count of gaze lines received (never reset).
  struct Latest {
    std::optional<RawPoint> raw;
    std::string status;
    double ageSec = 0;
    std::uint64_t seq = 0;
  };

  struct Diagnostics {
    // Frames per second; 0 once the latest gaze line is 1 s old or older.
    double fps = 0;
    // The engine's compute-unit label, "unknown" until its hello
    // acknowledgement names it.
    std::string device;
  };

  // `clock` stands in for the monotonic clock (tests drive arrival times with
  // it); the default is std::chrono::steady_clock. Connects nothing.
  RemoteGazeClient(std::string host, std::uint16_t port, Clock clock = {});
  ~RemoteGazeClient();

  RemoteGazeClient(const RemoteGazeClient&) = delete;
  RemoteGazeClient& operator=(const RemoteGazeClient&) = delete;

  // Opens a new connection (logs "connecting to HOST:PORT ..."). Called once
  // at launch; reconnects happen on their own.
  void start();
  // Cancels the ping timer and the connection; no reconnect follows.
  void stop();

  // Records whether the application wants the engine stream and tells the
  // engine ("start_streaming" / "stop_streaming"). Releasing the wish also
  // forgets the latest sample (`resetLatest`). No effect when unchanged.
  void setStreamingDesired(bool desired);

  Latest latest() const;
  Diagnostics diagnostics() const;
  // The model id of the engine's hello acknowledgement, if it named one.
  std::optional<std::string> modelId() const;

  // Forgets the latest sample: no raw point, arrival in the distant past, no
  // previous arrival, fps 0, the next gaze line logged again. Status and
  // `seq` keep their values.
  void resetLatest();

  const std::string& host() const { return host_; }
  std::uint16_t port() const { return port_; }

 private:
  friend class RemoteGazeClientWorker;

  double now() const;
  // Runs `job` on the client thread.
  void post(std::function<void()> job);

  const std::string host_;
  const std::uint16_t port_;
  const Clock clock_;

  // Guards every field with a leading underscore, `firstGazeLogged_` and
  // `resumePending_`. Never held while logging, sending or calling into Qt.
  mutable std::mutex lock_;
  std::optional<RawPoint> _latestRaw;
  std::string _latestStatus = "disconnected";
  std::optional<std::string> _modelId;
  std::string _device = "unknown";
  double _fps = 0;
  std::optional<double> _previousGazeAt;
  double _latestAt = kDistantPast;
  std::uint64_t _latestSeq = 0;
  bool firstGazeLogged_ = false;
  bool resumePending_ = false;
  bool _streamingDesired = false;

  // The thread "vantrel.client" and, living on it, the socket, the receive
  // buffer and the timers.
  std::unique_ptr<QThread> thread_;
  std::unique_ptr<RemoteGazeClientWorker> worker_;
};

// Seconds since 1970 as a double: the clock of the pings' "t".
double secondsSince1970Now();

}  // namespace orvant
