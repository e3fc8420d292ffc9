// The calibrated gaze relay: a loopback TCP service on 127.0.0.1 (port 8765
// in the application) for any number of local clients.
//
// Each accepted client is a `RelayConnection` with id 1, 2, 3, ... (never
// reused while the server lives). At most `kMaxConnections` clients are
// connected at once. A new client past that is admitted by closing a
// connection that does not read what it is sent (its unsent output reached
// `kMaxUnsentBytes` and it has not taken all of it since) or, with none such,
// the one idle longest (nothing read from it for the longest time) among
// those that do not stream; a client that streams and reads is never closed
// for another. Only when every connection streams and reads is the new one
// closed at once, without an id or a greeting. Each of the two is logged
// once until the relay is below the limit again.
//
// What the relay holds for a client is bounded both ways. Its unsent output
// stays within `kMaxUnsentBytes`: while the client does not take what it was
// sent, the relay stops reading its input (so its requests wait in the
// kernel and the client's own sends stall, and no answer is ever dropped) and
// skips the gaze samples that would not fit. The input that clients have sent
// without ending its line is bounded per client (`kMaxLineBytes`) and across
// all of them (`kMaxPendingInputBytes`), of which every client has
// `kPendingInputRoomBytes` to itself, so that clients holding long unfinished
// lines cannot spoil another's short line that arrives in pieces; a pending
// line that would go past either bound is discarded up to its line feed, and
// the connection stays. A client receives a hello acknowledgement at once,
// a pong for every "ping", another acknowledgement for every "hello";
// "start_streaming" makes it a demand source and gives it a 60 Hz send timer
// that asks `provider` for the served gaze and sends each new sample once
// ("no_face" at most every 0.5 s while there is none); "stop_streaming" or
// the end of its connection releases its demand.
//
// Threads: the listener, every connection and every send timer run on one
// thread, "gaze.relay.server". `provider` runs on the thread that built the
// server (the main thread) through a blocking queued call from the relay
// thread; `onDemandChange` is posted to the main thread without waiting. The
// main thread never waits for the relay thread, except in the destructor,
// which answers a pending provider call (with no gaze, without calling
// `provider`) while it joins the thread, so stopping cannot deadlock.
//
// Typical wiring by the application's controller, which owns the engine
// client, the active calibration and the demand set; declare the server after
// what its callbacks read, so that it is destroyed first:
//
//   relay_ = std::make_unique<GazeRelayServer>(
//       GazeRelayServer::kDefaultPort,
//       [this] { return currentServedGaze(client_->latest(), fitted_); },
//       [this](std::uint64_t id, bool wants) {
//         if (demand_.updateRelayClient(id, wants)) {
//           client_->setStreamingDesired(demand_.hasDemand());
//           refreshStatusPage();
//         }
//       });
//   relay_->start();
//
// Thread: construct, start and destroy on the main thread, which must run a
// Qt event loop (QCoreApplication) for the callbacks to arrive.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "vantrel/relay/served_gaze.h"

class QObject;
class QThread;

namespace orvant {

class GazeRelayWorker;
class RelayConnection;

class GazeRelayServer {
 public:
  // Called on the main thread for every send-timer tick of every streaming
  // client; returns the served gaze of the latest engine sample, or none.
  using Provider = std::function<std::optional<ServedGaze>()>;
  // Called on the main thread: relay client `clientId` wants gaze (true,
  // also again while it already streams) or no longer does (false, also for
  // a client that never streamed).
  using DemandChange = std::function<void(std::uint64_t clientId, bool wantsGaze)>;

  static constexpr std::uint16_t kDefaultPort = 8765;
  // Clients connected at the same time.
  static constexpr std::size_t kMaxConnections = 256;
  // One client's unfinished line; relay messages are a few dozen bytes.
  static constexpr std::size_t kMaxLineBytes = 64u << 10;
  // Unfinished input held for all clients together.
  static constexpr std::size_t kMaxPendingInputBytes = 8u << 20;
  // The part of it that each client may hold whatever the others hold.
  static constexpr std::size_t kPendingInputRoomBytes = 4u << 10;
  // Messages a client has not taken yet, held by the relay for it.
  static constexpr std::size_t kMaxUnsentBytes = 64u << 10;
  // A streaming client's send timer fires at 60 Hz.
  static constexpr std::chrono::nanoseconds kSendPeriod{1'000'000'000 / 60};
  // Least time between two "no_face" lines to one client.
  static constexpr std::chrono::milliseconds kNoFaceInterval{500};

  // `port` 0 picks a free port (see `listeningPort`).
  GazeRelayServer(std::uint16_t port, Provider provider, DemandChange onDemandChange);
  ~GazeRelayServer();

  GazeRelayServer(const GazeRelayServer&) = delete;
  GazeRelayServer& operator=(const GazeRelayServer&) = delete;

  // Starts the relay thread and the listener on 127.0.0.1. A listener that
  // cannot start logs "relay listener could not start on PORT: ERROR" and
  // leaves the application without a relay (no retry). Call once.
  void start();

  // The bound port once the listener is ready, else none.
  std::optional<std::uint16_t> listeningPort() const;

  // What the relay holds right now (any thread): connected clients, bytes of
  // unfinished lines, bytes of messages not yet taken by their clients, and
  // the bytes read from clients since the start.
  std::size_t connectionCount() const { return connectionCount_.load(); }
  std::size_t pendingInputBytes() const { return pendingInputBytes_.load(); }
  std::size_t unsentBytes() const { return unsentBytes_.load(); }
  std::uint64_t receivedBytes() const { return receivedBytes_.load(); }
  // Provider calls that the relay thread has made and the main thread has
  // not begun to answer yet (0 or 1).
  int waitingProviderCalls() const { return waitingProviderCalls_.load(); }

 private:
  friend class GazeRelayWorker;
  friend class RelayConnection;

  // Relay thread -> main thread, blocking; none while stopping.
  std::optional<ServedGaze> callProvider();
  // Relay thread -> main thread, not waiting.
  void postDemandChange(std::uint64_t clientId, bool wantsGaze);

  const std::uint16_t port_;
  const Provider provider_;
  const DemandChange onDemandChange_;

  std::atomic<bool> stopping_{false};
  std::atomic<int> listeningPort_{-1};
  // Written on the relay thread only.
  std::atomic<std::size_t> connectionCount_{0};
  std::atomic<std::size_t> pendingInputBytes_{0};
  std::atomic<std::size_t> unsentBytes_{0};
  std::atomic<std::uint64_t> receivedBytes_{0};
  std::atomic<int> waitingProviderCalls_{0};
  // Pending input held beyond the clients' own rooms; relay thread only.
  std::size_t sharedPendingInputBytes_ = 0;

  // Lives on the main thread; target of the relay thread's calls.
  std::unique_ptr<QObject> mainContext_;
  std::unique_ptr<QThread> thread_;
  // Created on the main thread, moved to and destroyed on the relay thread.
  GazeRelayWorker* worker_ = nullptr;
};

}  // namespace orvant
