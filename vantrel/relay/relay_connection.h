// One client of the calibrated gaze relay, from its acceptance to the end of
// its connection: the receive buffer, the answers, the 60 Hz send timer and
// the client's part of the gaze demand.
//
// Input is read only while the client takes what it is sent: once its unsent
// output comes near `GazeRelayServer::kMaxUnsentBytes`, reading stops (the
// client is "held back") until the client has taken enough of it.
//
// The object deletes itself (later, on its thread) when the connection ends,
// so it lives exactly as long as the client is connected; the server keeps no
// list of connections.
//
// Thread: created and used only on the relay thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QObject>
#include <nlohmann/json.hpp>

#include "vantrel/relay/line_buffer.h"

class QTcpSocket;
class QTimer;

namespace orvant {

class GazeRelayServer;

class RelayConnection : public QObject {
 public:
  using Clock = std::chrono::steady_clock;

  // Takes ownership of `conn`; counts itself among the server's connections
  // for as long as it lives.
  RelayConnection(std::uint64_t id, QTcpSocket* conn, GazeRelayServer& server, QObject* parent);
  ~RelayConnection() override;

  std::uint64_t id() const { return id_; }

  // Sends the hello acknowledgement and starts receiving.
  void start();
  // Closes the connection from the relay's side, as when the client leaves.
  void end() { onEnded(); }
  // Handles one received line (already trimmed).
  void handle(const std::string& line);
  void startStreaming();
  void stopStreaming();

  bool hasEnded() const { return ended_; }
  bool isStreaming() const { return sendTimer_ != nullptr; }
  // True once the client's unsent output reached its bound, until the
  // client has taken all of it.
  bool doesNotRead() const { return outputStuck_; }
  // When input was last read from the client (or it connected).
  Clock::time_point lastHeardAt() const { return lastHeardAt_; }

 private:
  // True while the client does not take its output: its input is not read.
  bool isHeldBack() const;
  void receive();
  // Adds received bytes to the pending line within the bounds and returns
  // the lines they complete.
  std::vector<std::string> takeLines(std::string_view bytes);
  void onEnded();
  // Takes this connection out of the server's counts (once).
  void countOut();
  // Brings the server's count of unsent bytes in line with the socket's.
  void countUnsent();
  void tick();
  void scheduleTick();
  void send(const nlohmann::json& message);

  const std::uint64_t id_;
  QTcpSocket* conn_;
  GazeRelayServer& server_;
  GazeLineBuffer buffer_;  // bounded by the server's kMaxLineBytes
  QTimer* sendTimer_ = nullptr;
  // The due time of the send timer's next firing; firings follow a fixed
  // 1/60 s grid from the first one, so the rate does not drift with the
  // timer's millisecond resolution.
  Clock::time_point nextTickAt_{};
  std::optional<std::uint64_t> lastSentSeq_;
  std::optional<Clock::time_point> lastStatusSentAt_;
  Clock::time_point lastHeardAt_{};
  // This connection's share of the server's unsent bytes.
  std::size_t countedUnsent_ = 0;
  bool counted_ = true;
  // Reading stopped because the client did not take its output.
  bool readingHeld_ = false;
  bool outputStuck_ = false;
  bool ended_ = false;
};

}  // namespace orvant
