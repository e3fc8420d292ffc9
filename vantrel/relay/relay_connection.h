// One client of the calibrated gaze relay, from its acceptance to the end of
// its connection: the receive buffer, the answers, the 60 Hz send timer and
// the client's part of the gaze demand.
//
// The object deletes itself (later, on its thread) when the connection ends,
// so it lives exactly as long as the client is connected; the server keeps no
// list of connections.
//
// Thread: created and used only on the relay thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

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
  // Handles one received line (already trimmed).
  void handle(const std::string& line);
  void startStreaming();
  void stopStreaming();

 private:
  void receive();
  void onEnded();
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
  bool ended_ = false;
};

}  // namespace orvant
