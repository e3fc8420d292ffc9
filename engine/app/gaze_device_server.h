// The raw gaze service: one client at a time on the IPv4 loopback address.
//
// `serveForever` refuses any host but "127.0.0.1" and "localhost", listens
// (backlog 1), announces "listening" on standard output, starts the camera (a
// failure is announced as "camera_unavailable" on standard error and is not
// fatal) and then serves one accepted connection after the other. A connection
// gets the hello acknowledgement at once, then its lines are handled as the
// protocol says; while the client streams, the provider's events are sent one
// after the other. A failed event becomes a "runtime_error" status (standard
// error and client) and ends streaming, not the connection. The loop only ends
// by failing: then the provider is shut down and the error is thrown.
//
// Writes never raise SIGPIPE: a client that has gone away ends its connection,
// never the engine. A line that cannot be written within `kSendTimeout` (a
// client that does not read) ends that client's connection too, so the next
// client is served. A pending input line is bounded (see InputLineBuffer).
//
// Thread: `serveForever` runs on brevix's main thread and blocks it; only
// `boundPort` and `interrupt` may be called from another thread.
#ifndef ORVANT_ENGINE_APP_GAZE_DEVICE_SERVER_H_
#define ORVANT_ENGINE_APP_GAZE_DEVICE_SERVER_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/app/gaze_protocol_state.h"
#include "engine/app/input_line_buffer.h"
#include "engine/app/status_line.h"
#include "engine/app/streaming_gaze_provider.h"

namespace orvant {

// A failure to set up or keep the listening socket; `what()` is the description.
class GazeDeviceServerError : public std::runtime_error {
 public:
  enum class Kind { socket, bind, listen, nonLoopbackHost };

  // `payload` is the C library's text for errno, or the refused host.
  GazeDeviceServerError(Kind kind, std::string payload);

  Kind kind() const { return kind_; }
  const std::string& payload() const { return payload_; }
  std::string description() const { return what(); }

 private:
  Kind kind_;
  std::string payload_;
};

class GazeDeviceServer {
 public:
  static constexpr size_t kReadChunkBytes = 8192;
  static constexpr std::chrono::seconds kSendTimeout{2};

  GazeDeviceServer(std::string host, uint16_t port, std::string modelID, std::string device, std::string landmarkSource,
                   StreamingGazeProvider& provider, StatusLineSink standardOutput = standardOutputSink(),
                   StatusLineSink standardError = standardErrorSink());
  ~GazeDeviceServer();

  GazeDeviceServer(const GazeDeviceServer&) = delete;
  GazeDeviceServer& operator=(const GazeDeviceServer&) = delete;

  // Listens and serves until accepting fails; throws GazeDeviceServerError.
  [[noreturn]] void serveForever();

  // The port the socket is bound to (the system's choice when 0 was asked for);
  // 0 until the socket listens.
  uint16_t boundPort() const { return boundPort_.load(); }

  // Makes the accept loop fail as if accept had failed, so that an owner that
  // runs `serveForever` on another thread can end it. A connection being served
  // runs to its end first. brevix itself never calls this.
  void interrupt();

 private:
  void serve(int client);
  bool consumeLines(InputLineBuffer& buffer, std::string_view received, int client);
  bool send(const nlohmann::json& message, int client);
  GazeProtocolState freshState() const;
  void closeListeningSocket();

  std::string host_;
  uint16_t port_;
  std::string modelID_;
  std::string device_;
  std::string landmarkSource_;
  StreamingGazeProvider& provider_;
  GazeProtocolState protocolState_;
  StatusLineSink standardOutput_;
  StatusLineSink standardError_;

  std::atomic<uint16_t> boundPort_{0};
  std::mutex listeningMutex_;  // guards listeningSocket_ against interrupt()
  int listeningSocket_ = -1;
};

}  // namespace orvant

#endif  // ORVANT_ENGINE_APP_GAZE_DEVICE_SERVER_H_
