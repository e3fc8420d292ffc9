/*
 * Runs the loopback gaze service. `serveForever` binds one IPv4 socket to the loopback address,
 * then accepts clients one at a time and hands each to `serve`, which polls for input and, while
 * the client streams, pulls and sends provider events. `consumeLines` passes received bytes
 * through an InputLineBuffer and the protocol state, and starts or ends provider streaming when
 * the streaming flag changes. `send` writes every line with non-blocking sends bounded by
 * `kSendTimeout`. `protocolState_` is replaced at the start and end of each connection and after a
 * failed start or event, so no streaming flag outlives its connection.
 */
#include "engine/app/gaze_device_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <utility>

namespace orvant {
namespace {

// Builds the `what()` text from the kind and its payload; the final return covers a kind value
// outside the four listed.
std::string describe(GazeDeviceServerError::Kind kind, const std::string& payload) {
  switch (kind) {
    case GazeDeviceServerError::Kind::socket:
      return "socket failed: " + payload;
    case GazeDeviceServerError::Kind::bind:
      return "bind failed: " + payload;
    case GazeDeviceServerError::Kind::listen:
      return "listen failed: " + payload;
    case GazeDeviceServerError::Kind::nonLoopbackHost:
      return "refusing non-loopback host " + payload;
  }
  return payload;
}

// Text for an errno value; callers that close a socket first save errno, since close may change
// it.
std::string systemText(int error) { return std::generic_category().message(error); }

nlohmann::json runtimeErrorStatus(const std::string& detail) { return statusWithDetail("runtime_error", detail); }

}  // namespace

GazeDeviceServerError::GazeDeviceServerError(Kind kind, std::string payload)
    : std::runtime_error(describe(kind, payload)), kind_(kind), payload_(std::move(payload)) {}

GazeDeviceServer::GazeDeviceServer(std::string host, uint16_t port, std::string modelID, std::string device,
                                   std::string landmarkSource, StreamingGazeProvider& provider,
                                   StatusLineSink standardOutput, StatusLineSink standardError)
    : host_(std::move(host)),
      port_(port),
      modelID_(std::move(modelID)),
      device_(std::move(device)),
      landmarkSource_(std::move(landmarkSource)),
      provider_(provider),
      protocolState_(modelID_, device_, landmarkSource_),
      standardOutput_(std::move(standardOutput)),
      standardError_(std::move(standardError)) {}

GazeDeviceServer::~GazeDeviceServer() { closeListeningSocket(); }

// Same identity fields as the constructor gave, streaming flag back to false.
GazeProtocolState GazeDeviceServer::freshState() const { return GazeProtocolState(modelID_, device_, landmarkSource_); }

// Sets -1 after closing, so a second call (the destructor after a failed accept) closes nothing
// twice.
void GazeDeviceServer::closeListeningSocket() {
  std::lock_guard<std::mutex> lock(listeningMutex_);
  if (listeningSocket_ >= 0) ::close(listeningSocket_);
  listeningSocket_ = -1;
}

// Holding the mutex means this sees either -1 or a descriptor that closeListeningSocket has not
// yet closed.
void GazeDeviceServer::interrupt() {
  std::lock_guard<std::mutex> lock(listeningMutex_);
  // On Linux a shut-down listening socket makes a blocked accept return EINVAL.
  if (listeningSocket_ >= 0) ::shutdown(listeningSocket_, SHUT_RDWR);
}

void GazeDeviceServer::serveForever() {
  using Kind = GazeDeviceServerError::Kind;
  // The service is for this machine only, whatever the command line says.
  if (host_ != "127.0.0.1" && host_ != "localhost") throw GazeDeviceServerError(Kind::nonLoopbackHost, host_);

  const int listening = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listening < 0) throw GazeDeviceServerError(Kind::socket, systemText(errno));
  const int one = 1;
  ::setsockopt(listening, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Linux has no SO_NOSIGPIPE; every write passes MSG_NOSIGNAL instead.

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port_);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    ::close(listening);
    throw GazeDeviceServerError(Kind::bind, systemText(error));
  }
  // Backlog 1: while one client is served, further connections wait in the kernel's queue.
  if (::listen(listening, /*backlog=*/1) != 0) {
    const int error = errno;
    ::close(listening);
    throw GazeDeviceServerError(Kind::listen, systemText(error));
  }
  sockaddr_in bound{};
  socklen_t boundLength = sizeof bound;
  // Falls back to the asked port if getsockname fails; with port 0 asked, the system might pick
  // 40123, and getsockname reports that.
  uint16_t port = port_;
  if (::getsockname(listening, reinterpret_cast<sockaddr*>(&bound), &boundLength) == 0) port = ntohs(bound.sin_port);
  {
    // Published only after listen succeeds, so an interrupt before this point finds -1 and does
    // nothing.
    std::lock_guard<std::mutex> lock(listeningMutex_);
    listeningSocket_ = listening;
  }
  // Set after the socket is published, so another thread that reads a nonzero port can already
  // interrupt.
  boundPort_ = port;

  standardOutput_({{"type", "status"},
                   {"state", "listening"},
                   {"host", "127.0.0.1"},
                   {"port", port},
                   {"device", device_},
                   {"landmark_source", landmarkSource_}});

  try {
    provider_.startCamera();
  } catch (...) {
    // Not fatal: the camera is tried again when a client starts streaming.
    standardError_(statusWithDetail("camera_unavailable", currentExceptionText()));
  }

  for (;;) {
    // Blocks until a client connects; the next client is accepted only after `serve` returns for
    // the current one.
    const int client = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      // A connection that was reset before it was accepted is the client's
      // fault, not the listener's: it must not end the service.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // Any other error, including the EINVAL an interrupt causes, ends the service: provider shut
      // down, socket closed, port reset to 0, then the throw.
      const int error = errno;
      provider_.shutdown();
      closeListeningSocket();
      boundPort_ = 0;
      throw GazeDeviceServerError(Kind::socket, systemText(error));
    }
    serve(client);
  }
}

void GazeDeviceServer::serve(int client) {
  // A new connection always starts idle, whatever the previous client left.
  protocolState_ = freshState();
  // TCP_NODELAY lets each short status line leave at once instead of waiting to be batched.
  const int one = 1;
  ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  send(protocolState_.helloAcknowledgement(), client);

  InputLineBuffer buffer;
  char chunk[kReadChunkBytes];
  for (;;) {
    pollfd entry{client, POLLIN, 0};
    // While streaming, poll only checks for input without waiting, so the loop is paced by
    // `nextEvent`; while idle it waits up to 100 ms.
    const int ready = ::poll(&entry, 1, protocolState_.isStreaming() ? 0 : 100);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready > 0 && (entry.revents & POLLIN) != 0) {
      ssize_t received;
      do {
        received = ::recv(client, chunk, sizeof chunk, 0);
      } while (received < 0 && errno == EINTR);
      // Zero means the peer closed the connection, negative a receive error; both end this client.
      if (received <= 0) break;
      if (!consumeLines(buffer, std::string_view(chunk, static_cast<size_t>(received)), client)) break;
    }
    // Checked after reading, so data that arrived together with a hang-up is still handled first.
    if ((entry.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) break;
    if (!protocolState_.isStreaming()) continue;

    nlohmann::json event;
    try {
      event = provider_.nextEvent();
    } catch (...) {
      // The error goes to standard error and to the client; streaming ends but the connection
      // stays open unless the status cannot be sent.
      const nlohmann::json status = runtimeErrorStatus(currentExceptionText());
      standardError_(status);
      const bool sent = send(status, client);
      provider_.endStreaming();
      protocolState_ = freshState();
      if (!sent) break;
      continue;
    }
    if (!send(event, client)) break;
  }
  // Every way out of the loop ends provider streaming and resets the state before the socket is
  // closed.
  provider_.endStreaming();
  protocolState_ = freshState();
  ::close(client);
}

// Compares the streaming flag before and after each line to find transitions: a "start_streaming"
// while idle turns false to true and calls `beginStreaming`; a second one while already streaming
// changes nothing, so it only gets its acknowledgement.
bool GazeDeviceServer::consumeLines(InputLineBuffer& buffer, std::string_view received, int client) {
  for (const std::string& bytes : buffer.append(received)) {
    const bool wasStreaming = protocolState_.isStreaming();
    std::vector<nlohmann::json> replies = protocolState_.handle(repairUtf8(bytes));
    const bool streaming = protocolState_.isStreaming();
    // Streaming ends on the provider before the "stop_streaming" acknowledgement is sent.
    if (wasStreaming && !streaming) provider_.endStreaming();
    if (!wasStreaming && streaming) {
      try {
        provider_.beginStreaming();
      } catch (...) {
        // The stream did not start: no acknowledgement, only the error, and the
        // connection goes back to idle.
        replies.clear();
        // After this status is sent, the later lines of the same read are still handled, starting
        // from an idle state.
        const nlohmann::json status = runtimeErrorStatus(currentExceptionText());
        protocolState_ = freshState();
        if (!send(status, client)) return false;
      }
    }
    for (const nlohmann::json& reply : replies) {
      if (!send(reply, client)) return false;
    }
  }
  return true;
}

bool GazeDeviceServer::send(const nlohmann::json& message, int client) {
  const std::string text = statusLineText(message);
  // A client that stops reading fills the socket's buffers; a line that
  // cannot leave within the bound ends that client, as a failed write does,
  // so that it cannot hold the one service for every other client.
  const auto deadline = std::chrono::steady_clock::now() + kSendTimeout;
  size_t written = 0;
  while (written < text.size()) {
    const ssize_t n =
        ::send(client, text.data() + written, text.size() - written, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      written += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte send is treated as failure so the loop cannot spin without progress.
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
    // Rounding up keeps a fraction of a millisecond as a 1 ms wait instead of ending the client
    // with time still left.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd entry{client, POLLOUT, 0};
    // After poll, for any reason or on timeout, the loop retries the send; the deadline bounds the
    // whole line, not each piece.
    if (::poll(&entry, 1, static_cast<int>(left)) < 0 && errno != EINTR) return false;
  }
  return true;
}

}  // namespace orvant
