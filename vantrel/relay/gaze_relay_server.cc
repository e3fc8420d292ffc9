#include "vantrel/relay/gaze_relay_server.h"

#include <exception>
#include <utility>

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
#include "vantrel/relay/log.h"
#include "vantrel/relay/relay_connection.h"

namespace orvant {
namespace {

constexpr std::chrono::nanoseconds kSendPeriod{1'000'000'000 / 60};
constexpr std::chrono::milliseconds kNoFaceInterval{500};
// Bytes Qt may hold for one client between two reads. Relay lines are short;
// the line buffer and the shared bound take care of the rest.
constexpr qint64 kSocketReadBufferBytes = 16 * 1024;
// Messages a client has not taken yet wait in the socket's write buffer. A
// client that stops reading gets nothing more once this much waits, so it
// cannot make the relay hold its messages without end; it is sent new
// samples again as soon as it catches up.
constexpr qint64 kMaxUnsentBytes = 1024 * 1024;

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
    const auto connections = findChildren<RelayConnection*>(Qt::FindDirectChildrenOnly);
    for (RelayConnection* connection : connections) delete connection;
  }

  // Ends every connection and the listener on the relay thread, then ends
  // the thread's event loop.
  void shutDown() {
    delete listener_;
    listener_ = nullptr;
    const auto connections = findChildren<RelayConnection*>(Qt::FindDirectChildrenOnly);
    for (RelayConnection* connection : connections) delete connection;
    QThread::currentThread()->quit();
  }

 private:
  void acceptAll() {
    while (listener_->hasPendingConnections()) {
      QTcpSocket* socket = listener_->nextPendingConnection();
      if (socket == nullptr) return;
      if (server_.connectionCount_.load() >= GazeRelayServer::kMaxConnections) {
        refuse(socket);
        continue;
      }
      atLimitLogged_ = false;
      nextClientID_ += 1;
      auto* connection = new RelayConnection(nextClientID_, socket, server_, this);
      connection->start();
    }
  }

  // A connection past the limit is closed at once; the limit is logged once
  // each time it is reached, not for every connection it turns away.
  void refuse(QTcpSocket* socket) {
    socket->abort();
    delete socket;
    if (atLimitLogged_) return;
    atLimitLogged_ = true;
    logErr("relay: " + std::to_string(GazeRelayServer::kMaxConnections) +
           " clients connected — closing new connections until one leaves");
  }

  GazeRelayServer& server_;
  QTcpServer* listener_ = nullptr;
  // Ids handed out are 1, 2, 3, ...; never reused while the server lives.
  std::uint64_t nextClientID_ = 0;
  bool atLimitLogged_ = false;
};

RelayConnection::RelayConnection(std::uint64_t id, QTcpSocket* conn, GazeRelayServer& server, QObject* parent)
    : QObject(parent), id_(id), conn_(conn), server_(server), buffer_(GazeRelayServer::kMaxLineBytes) {
  conn_->setParent(this);
  server_.connectionCount_.fetch_add(1);
}

RelayConnection::~RelayConnection() {
  server_.pendingInputBytes_.fetch_sub(buffer_.pendingBytes());
  server_.connectionCount_.fetch_sub(1);
}

void RelayConnection::start() {
  conn_->setSocketOption(QAbstractSocket::LowDelayOption, 1);
  conn_->setReadBufferSize(kSocketReadBufferBytes);
  QObject::connect(conn_, &QTcpSocket::readyRead, this, [this] { receive(); });
  QObject::connect(conn_, &QTcpSocket::disconnected, this, [this] { onEnded(); });
  QObject::connect(conn_, &QTcpSocket::errorOccurred, this, [this] { onEnded(); });
  logErr("relay: client connected");
  send({{"type", "hello_ack"}, {"status", "ready"}});
  // Bytes that came with the connection itself.
  if (conn_->bytesAvailable() > 0) receive();
}

void RelayConnection::receive() {
  if (ended_) return;
  const QByteArray bytes = conn_->readAll();
  server_.receivedBytes_.fetch_add(static_cast<std::uint64_t>(bytes.size()));
  // This client may keep what it already holds plus whatever the shared
  // bound has left; a line that would need more is dropped.
  const std::size_t before = buffer_.pendingBytes();
  const std::size_t total = server_.pendingInputBytes_.load();
  const std::size_t left = total < GazeRelayServer::kMaxPendingInputBytes
                               ? GazeRelayServer::kMaxPendingInputBytes - total
                               : 0;
  const std::vector<std::string> lines =
      buffer_.append(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())), before + left);
  server_.pendingInputBytes_.fetch_add(buffer_.pendingBytes());
  server_.pendingInputBytes_.fetch_sub(before);
  for (const std::string& line : lines) {
    handle(trimmed(line));
    if (ended_) return;
  }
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
  logErr("relay: client disconnected");
  deleteLater();
}

void RelayConnection::send(const nlohmann::json& message) {
  if (ended_ || conn_->bytesToWrite() >= kMaxUnsentBytes) return;
  const std::string line = dumpJsonLossless(message) + "\n";
  conn_->write(line.data(), static_cast<qint64>(line.size()));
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
  QMetaObject::invokeMethod(
      mainContext_.get(),
      [this]() -> std::optional<ServedGaze> {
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
