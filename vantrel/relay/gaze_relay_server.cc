#include "vantrel/relay/gaze_relay_server.h"

#include <atomic>
#include <exception>
#include <string_view>
#include <utility>
#include <vector>

#include <QAbstractSocket>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QHostAddress>
#include <QMetaObject>
#include <QObject>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include "base/bounded_json.h"
#include "vantrel/log/log.h"
#include "vantrel/relay/relay_connection.h"

namespace orvant {
namespace {

constexpr std::chrono::nanoseconds kSendPeriod = GazeRelayServer::kSendPeriod;
constexpr std::chrono::milliseconds kNoFaceInterval = GazeRelayServer::kNoFaceInterval;
// Bytes Qt may hold for one client between two reads. Relay lines are short;
// the line buffer and the shared bound take care of the rest.
constexpr qint64 kSocketReadBufferBytes = 16 * 1024;
// Input is taken from Qt's buffer this much at a time, so that the answers
// to one piece fit in the room that `kAnswerRoomBytes` keeps.
constexpr qint64 kReadChunkBytes = 4 * 1024;
// The answers to one piece of input are never more than 3 times its size:
// the shortest line that asks for an answer is a 17-byte "hello", whose
// acknowledgement is 37 bytes (and one line may have begun in an earlier
// piece). Reading stops while less than this room is left below the bound
// on unsent output, so an answer never has to be dropped.
constexpr std::size_t kAnswerRoomBytes = 3 * kReadChunkBytes;
static_assert(kAnswerRoomBytes < GazeRelayServer::kMaxUnsentBytes);
static_assert(GazeRelayServer::kMaxConnections * GazeRelayServer::kPendingInputRoomBytes <
              GazeRelayServer::kMaxPendingInputBytes);
// The kernel's own buffers for one client. Relay traffic is a few kilobytes
// a second, so small buffers cost nothing, and they keep a client that sends
// without reading, or reads nothing, from tying up megabytes of kernel
// memory on the relay's side.
constexpr int kSocketKernelBufferBytes = 64 * 1024;

// Moves a counter that other threads read from `before` to `after` in one
// step, so that a reader never sees both at once.
void moveCount(std::atomic<std::size_t>& counter, std::size_t before, std::size_t after) {
  if (after >= before) {
    counter.fetch_add(after - before);
  } else {
    counter.fetch_sub(before - after);
  }
}

bool isTrimmedSpace(QChar c) { return c == u'\t' || c.category() == QChar::Separator_Space; }

// Removes spaces, tabs and the other Unicode space separators (not line
// breaks) from both ends.
std::string trimmed(const std::string& line) {
  const QString text = QString::fromStdString(line);
  qsizetype begin = 0;
  qsizetype end = text.size();
  while (begin < end && isTrimmedSpace(text[begin])) ++begin;
  while (end > begin && isTrimmedSpace(text[end - 1])) --end;
  if (begin == 0 && end == text.size()) return line;
  return text.mid(begin, end - begin).toStdString();
}

}  // namespace

// The listener on the relay thread.
class GazeRelayWorker : public QObject {
 public:
  explicit GazeRelayWorker(GazeRelayServer& server) : server_(server) {}

  void start() {
    listener_ = new QTcpServer(this);
    if (!listener_->listen(QHostAddress(QHostAddress::LocalHost), server_.port_)) {
      logErr("relay listener could not start on " + std::to_string(server_.port_) + ": " +
             listener_->errorString().toStdString());
      delete listener_;
      listener_ = nullptr;
      return;
    }
    QObject::connect(listener_, &QTcpServer::acceptError, this, [this] {
      // The listener stops accepting; there is no restart.
      logErr("relay listener failed: " + listener_->errorString().toStdString());
    });
    QObject::connect(listener_, &QTcpServer::newConnection, this, [this] { acceptAll(); });
    const std::uint16_t port = listener_->serverPort();
    server_.listeningPort_.store(port);
    logErr("relay listening on 127.0.0.1:" + std::to_string(port) + " (point Pellum here)");
  }

  // Connections count themselves out of the server as they go, so they go
  // while the server's counters are certain to exist.
  ~GazeRelayWorker() override {
    const std::vector<RelayConnection*> connections = relayConnections();
    for (RelayConnection* connection : connections) delete connection;
  }

  // Ends every connection and the listener on the relay thread, then ends
  // the thread's event loop.
  void shutDown() {
    delete listener_;
    listener_ = nullptr;
    const std::vector<RelayConnection*> connections = relayConnections();
    for (RelayConnection* connection : connections) delete connection;
    QThread::currentThread()->quit();
  }

 private:
  // The connections, which are this object's children beside the listener.
  // RelayConnection has no meta-object of its own, so `findChildren` would
  // not tell it from the listener.
  std::vector<RelayConnection*> relayConnections() const {
    std::vector<RelayConnection*> found;
    for (QObject* child : children()) {
      if (auto* connection = dynamic_cast<RelayConnection*>(child)) found.push_back(connection);
    }
    return found;
  }

  void acceptAll() {
    while (listener_->hasPendingConnections()) {
      QTcpSocket* socket = listener_->nextPendingConnection();
      if (socket == nullptr) return;
      if (server_.connectionCount_.load() >= GazeRelayServer::kMaxConnections) {
        if (!makeRoom()) {
          refuse(socket);
          continue;
        }
      } else {
        closingIdleLogged_ = false;
        refusingLogged_ = false;
      }
      nextClientID_ += 1;
      auto* connection = new RelayConnection(nextClientID_, socket, server_, this);
      connection->start();
    }
  }

  // Closes one connection that does not read what it is sent or, with none
  // such, the one idle longest among those that do not stream, so that
  // connections held open by a program that does nothing useful with them
  // cannot keep the user's apps out. A client that does not read goes
  // first: it holds the most, and a client that trickles its reading would
  // otherwise look busy. Returns false when every connection streams and
  // reads.
  bool makeRoom() {
    RelayConnection* idlest = nullptr;
    const auto goesBefore = [](const RelayConnection& a, const RelayConnection& b) {
      if (a.doesNotRead() != b.doesNotRead()) return a.doesNotRead();
      return a.lastHeardAt() < b.lastHeardAt();
    };
    const std::vector<RelayConnection*> connections = relayConnections();
    for (RelayConnection* connection : connections) {
      if (connection->hasEnded()) continue;
      if (connection->isStreaming() && !connection->doesNotRead()) continue;
      if (idlest == nullptr || goesBefore(*connection, *idlest)) idlest = connection;
    }
    if (idlest == nullptr) return false;
    if (!closingIdleLogged_) {
      closingIdleLogged_ = true;
      logErr("relay: " + std::to_string(GazeRelayServer::kMaxConnections) +
             " clients connected — closing the longest idle client for each new one");
    }
    idlest->end();
    return true;
  }

  // A connection past the limit that nothing can make room for is closed at
  // once; this is logged once each time it happens, not for every
  // connection it turns away.
  void refuse(QTcpSocket* socket) {
    socket->abort();
    delete socket;
    if (refusingLogged_) return;
    refusingLogged_ = true;
    logErr("relay: " + std::to_string(GazeRelayServer::kMaxConnections) +
           " clients connected — closing new connections until one leaves");
  }

  GazeRelayServer& server_;
  QTcpServer* listener_ = nullptr;
  // Ids handed out are 1, 2, 3, ...; never reused while the server lives.
  std::uint64_t nextClientID_ = 0;
  // Each is logged once while the relay stays at the limit.
  bool closingIdleLogged_ = false;
  bool refusingLogged_ = false;
};

RelayConnection::RelayConnection(std::uint64_t id, QTcpSocket* conn, GazeRelayServer& server, QObject* parent)
    : QObject(parent), id_(id), conn_(conn), server_(server), buffer_(GazeRelayServer::kMaxLineBytes) {
  conn_->setParent(this);
  server_.connectionCount_.fetch_add(1);
}

RelayConnection::~RelayConnection() { countOut(); }

void RelayConnection::countOut() {
  if (!counted_) return;
  counted_ = false;
  server_.pendingInputBytes_.fetch_sub(buffer_.pendingBytes());
  const std::size_t pending = buffer_.pendingBytes();
  const std::size_t room = GazeRelayServer::kPendingInputRoomBytes;
  server_.sharedPendingInputBytes_ -= pending > room ? pending - room : 0;
  server_.unsentBytes_.fetch_sub(countedUnsent_);
  countedUnsent_ = 0;
  server_.connectionCount_.fetch_sub(1);
}

void RelayConnection::start() {
  lastHeardAt_ = Clock::now();
  conn_->setSocketOption(QAbstractSocket::LowDelayOption, 1);
  conn_->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, kSocketKernelBufferBytes);
  conn_->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, kSocketKernelBufferBytes);
  conn_->setReadBufferSize(kSocketReadBufferBytes);
  QObject::connect(conn_, &QTcpSocket::readyRead, this, [this] { receive(); });
  // The client took some of its output: count it, and read again if reading
  // waited for that.
  QObject::connect(conn_, &QTcpSocket::bytesWritten, this, [this] {
    countUnsent();
    if (conn_->bytesToWrite() == 0) outputStuck_ = false;
    if (readingHeld_ && !isHeldBack()) receive();
  });
  QObject::connect(conn_, &QTcpSocket::disconnected, this, [this] { onEnded(); });
  QObject::connect(conn_, &QTcpSocket::errorOccurred, this, [this] { onEnded(); });
  logErr("relay: client connected");
  send({{"type", "hello_ack"}, {"status", "ready"}});
  // Bytes that came with the connection itself.
  if (conn_->bytesAvailable() > 0) receive();
}

bool RelayConnection::isHeldBack() const {
  return static_cast<std::size_t>(conn_->bytesToWrite()) > GazeRelayServer::kMaxUnsentBytes - kAnswerRoomBytes;
}

void RelayConnection::receive() {
  char chunk[kReadChunkBytes];
  readingHeld_ = false;
  while (!ended_) {
    if (isHeldBack()) {
      readingHeld_ = true;
      outputStuck_ = true;
      return;
    }
    // Reading on after Qt's buffer is empty lets Qt watch the socket again
    // once a full buffer made it stop.
    const qint64 count = conn_->read(chunk, kReadChunkBytes);
    if (count <= 0) return;
    lastHeardAt_ = Clock::now();
    server_.receivedBytes_.fetch_add(static_cast<std::uint64_t>(count));
    const std::vector<std::string> lines = takeLines(std::string_view(chunk, static_cast<std::size_t>(count)));
    for (const std::string& line : lines) {
      handle(trimmed(line));
      if (ended_) return;
    }
  }
}

std::vector<std::string> RelayConnection::takeLines(std::string_view bytes) {
  // This client may keep its own room, what it already holds beyond that,
  // and whatever the shared part of the bound has left; a line that would
  // need more is dropped.
  constexpr std::size_t kRoom = GazeRelayServer::kPendingInputRoomBytes;
  constexpr std::size_t kShared =
      GazeRelayServer::kMaxPendingInputBytes - GazeRelayServer::kMaxConnections * kRoom;
  const auto beyondRoom = [](std::size_t pending) { return pending > kRoom ? pending - kRoom : 0; };
  const std::size_t before = buffer_.pendingBytes();
  const std::size_t shared = server_.sharedPendingInputBytes_;
  const std::size_t sharedLeft = shared < kShared ? kShared - shared : 0;
  std::vector<std::string> lines = buffer_.append(bytes, kRoom + beyondRoom(before) + sharedLeft);
  const std::size_t after = buffer_.pendingBytes();
  server_.sharedPendingInputBytes_ = shared - beyondRoom(before) + beyondRoom(after);
  moveCount(server_.pendingInputBytes_, before, after);
  return lines;
}

void RelayConnection::handle(const std::string& line) {
  if (line.empty()) return;
  const std::optional<nlohmann::json> parsed = readBoundedJson(line);
  if (!parsed || !parsed->is_object()) return;
  const auto type = parsed->find("type");
  if (type == parsed->end() || !type->is_string()) return;
  const std::string& kind = type->get_ref<const std::string&>();
  if (kind == "ping") {
    send({{"type", "pong"}});
  } else if (kind == "hello") {
    send({{"type", "hello_ack"}, {"status", "ready"}});
  } else if (kind == "command") {
    const auto name = parsed->find("name");
    if (name == parsed->end() || !name->is_string()) return;
    if (*name == "start_streaming") {
      startStreaming();
    } else if (*name == "stop_streaming") {
      stopStreaming();
    }
  }
}

void RelayConnection::startStreaming() {
  server_.postDemandChange(id_, /*wantsGaze=*/true);
  if (sendTimer_ != nullptr) return;
  sendTimer_ = new QTimer(this);
  sendTimer_->setTimerType(Qt::PreciseTimer);
  sendTimer_->setSingleShot(true);
  QObject::connect(sendTimer_, &QTimer::timeout, this, [this] { tick(); });
  // The first firing is now.
  nextTickAt_ = Clock::now();
  sendTimer_->start(0);
}

void RelayConnection::stopStreaming() {
  delete sendTimer_;
  sendTimer_ = nullptr;
  lastSentSeq_.reset();
  lastStatusSentAt_.reset();
  server_.postDemandChange(id_, /*wantsGaze=*/false);
}

void RelayConnection::tick() {
  if (ended_ || sendTimer_ == nullptr || server_.stopping_.load()) return;
  const std::optional<ServedGaze> gaze = server_.callProvider();
  // The server began to stop while this thread waited: send nothing more.
  if (server_.stopping_.load()) return;
  if (gaze) {
    if (!lastSentSeq_ || *lastSentSeq_ != gaze->seq) {
      lastSentSeq_ = gaze->seq;
      send(servedGazeMessage(*gaze));
    }
  } else {
    const Clock::time_point now = Clock::now();
    if (!lastStatusSentAt_ || now - *lastStatusSentAt_ >= kNoFaceInterval) {
      lastStatusSentAt_ = now;
      send({{"type", "status"}, {"state", "no_face"}});
    }
  }
  scheduleTick();
}

void RelayConnection::scheduleTick() {
  const Clock::time_point now = Clock::now();
  nextTickAt_ += kSendPeriod;
  // Firings missed while the thread was busy are not made up for.
  if (nextTickAt_ <= now) {
    const auto behind = now - nextTickAt_;
    nextTickAt_ += (behind / kSendPeriod + 1) * kSendPeriod;
  }
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(nextTickAt_ - now);
  sendTimer_->start(static_cast<int>(wait.count()));
}

void RelayConnection::onEnded() {
  if (ended_) return;
  ended_ = true;
  stopStreaming();
  QObject::disconnect(conn_, nullptr, this, nullptr);
  conn_->abort();
  // The connection no longer counts, also before it is deleted.
  countOut();
  logErr("relay: client disconnected");
  deleteLater();
}

void RelayConnection::countUnsent() {
  if (!counted_) return;
  const auto unsent = static_cast<std::size_t>(conn_->bytesToWrite());
  moveCount(server_.unsentBytes_, countedUnsent_, unsent);
  countedUnsent_ = unsent;
}

// Answers always fit (reading stops while they might not); a gaze sample or
// status that would go past the bound is skipped, and the client gets new
// samples again once it has caught up.
void RelayConnection::send(const nlohmann::json& message) {
  if (ended_) return;
  const std::string line = dumpJsonLossless(message) + "\n";
  if (static_cast<std::size_t>(conn_->bytesToWrite()) + line.size() > GazeRelayServer::kMaxUnsentBytes) {
    outputStuck_ = true;
    return;
  }
  conn_->write(line.data(), static_cast<qint64>(line.size()));
  countUnsent();
}

GazeRelayServer::GazeRelayServer(std::uint16_t port, Provider provider, DemandChange onDemandChange)
    : port_(port),
      provider_(std::move(provider)),
      onDemandChange_(std::move(onDemandChange)),
      mainContext_(std::make_unique<QObject>()) {}

GazeRelayServer::~GazeRelayServer() {
  if (!thread_) return;
  stopping_.store(true);
  QMetaObject::invokeMethod(
      worker_, [worker = worker_] { worker->shutDown(); }, Qt::QueuedConnection);
  // The relay thread may be waiting right now in a provider call for this
  // thread; answer such calls (with no gaze) until the thread has ended.
  while (!thread_->wait(QDeadlineTimer(5))) {
    QCoreApplication::sendPostedEvents(mainContext_.get(), QEvent::MetaCall);
  }
  delete worker_;
  worker_ = nullptr;
}

void GazeRelayServer::start() {
  if (thread_) return;
  thread_ = std::make_unique<QThread>();
  thread_->setObjectName(QStringLiteral("gaze.relay.server"));
  worker_ = new GazeRelayWorker(*this);
  worker_->moveToThread(thread_.get());
  thread_->start();
  QMetaObject::invokeMethod(
      worker_, [worker = worker_] { worker->start(); }, Qt::QueuedConnection);
}

std::optional<std::uint16_t> GazeRelayServer::listeningPort() const {
  const int port = listeningPort_.load();
  if (port < 0) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

std::optional<ServedGaze> GazeRelayServer::callProvider() {
  if (stopping_.load()) return std::nullopt;
  std::optional<ServedGaze> result;
  waitingProviderCalls_.fetch_add(1);
  QMetaObject::invokeMethod(
      mainContext_.get(),
      [this]() -> std::optional<ServedGaze> {
        // Answered: also when the destructor answers it while stopping.
        waitingProviderCalls_.fetch_sub(1);
        if (stopping_.load() || !provider_) return std::nullopt;
        try {
          return provider_();
        } catch (const std::exception& error) {
          logErr(std::string("relay: served gaze failed: ") + error.what());
        } catch (...) {
          logErr("relay: served gaze failed");
        }
        return std::nullopt;
      },
      Qt::BlockingQueuedConnection, &result);
  return result;
}

void GazeRelayServer::postDemandChange(std::uint64_t clientId, bool wantsGaze) {
  if (stopping_.load()) return;
  QMetaObject::invokeMethod(
      mainContext_.get(),
      [this, clientId, wantsGaze] {
        if (stopping_.load() || !onDemandChange_) return;
        try {
          onDemandChange_(clientId, wantsGaze);
        } catch (const std::exception& error) {
          logErr(std::string("relay: demand change failed: ") + error.what());
        } catch (...) {
          logErr("relay: demand change failed");
        }
      },
      Qt::QueuedConnection);
}

}  // namespace orvant
