/*
 * Connects to a gaze engine over TCP on its own "vantrel.client" thread and keeps the newest
 * sample, status, model id, device and a smoothed sample rate in `RemoteGazeClient`'s fields under
 * `lock_`, where other threads read them. The public methods only queue jobs to the worker; the
 * destructor runs `shutDown` with a blocking call and then joins the thread. The worker owns the
 * socket, the line buffer and the ping timer. Each lost connection, failed or ended, leads to one
 * reconnect after `kReconnectDelay` unless the client was stopped. A "runtime_error" status leads
 * to one delayed start_streaming while streaming is still desired.
 */
#include "vantrel/relay/remote_gaze_client.h"

#include <algorithm>
#include <utility>

#include <QAbstractSocket>
#include <QHostAddress>
#include <QMetaObject>
#include <QObject>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <nlohmann/json.hpp>

#include "base/bounded_json.h"
#include "vantrel/log/log.h"
#include "vantrel/relay/line_buffer.h"

namespace orvant {
namespace {

// The delays as plain counts, which QTimer takes as milliseconds.
constexpr int kReconnectDelayMs = static_cast<int>(RemoteGazeClient::kReconnectDelay.count());
constexpr int kPingIntervalMs = static_cast<int>(RemoteGazeClient::kPingInterval.count());
constexpr int kStreamResumeDelayMs = static_cast<int>(RemoteGazeClient::kStreamResumeDelay.count());
// The log line that announces a resume names the delay in words.
static_assert(RemoteGazeClient::kStreamResumeDelay == std::chrono::milliseconds(2500));
// Caps the instantaneous rate: a gap of 1 ms would give 1000 samples per second, which is counted
// as 240.
constexpr double kMaxFps = 240;
// Bytes Qt may hold for us between two reads; the line buffer bounds the rest.
constexpr qint64 kSocketReadBufferBytes = 64 * 1024;

// Doubles in log lines: shortest text that reads back as the same value.
std::string shortestDouble(double value) { return nlohmann::json(value).dump(); }

// Every message goes out as one JSON line ended by a line feed, the framing that `GazeLineBuffer`
// splits on.
std::string line(const nlohmann::json& message) { return dumpJsonLossless(message) + "\n"; }

}  // namespace

// Wall-clock seconds, used as the ping's "t"; `now()` instead uses the steady or injected clock.
double secondsSince1970Now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The client's life on its own thread: the socket, the receive buffer, the
// ping timer and the delayed jobs. Everything here runs on "vantrel.client".
class RemoteGazeClientWorker : public QObject {
 public:
  explicit RemoteGazeClientWorker(RemoteGazeClient& client) : client_(client) {}

  // Each handler captures its socket and acts only while that socket is still `connection_`, so
  // signals of a replaced socket do nothing.
  void start() {
    if (connection_ != nullptr) discardConnection();
    connection_ = new QTcpSocket(this);
    connection_->setReadBufferSize(kSocketReadBufferBytes);
    // A fresh buffer, so a line cut off by the previous connection is not joined to the first line
    // of this one.
    buffer_ = GazeLineBuffer();
    ready_ = false;
    QTcpSocket* socket = connection_;
    QObject::connect(socket, &QTcpSocket::connected, this, [this, socket] {
      if (socket == connection_) onReady();
    });
    QObject::connect(socket, &QTcpSocket::readyRead, this, [this, socket] {
      if (socket == connection_) receive();
    });
    QObject::connect(socket, &QTcpSocket::errorOccurred, this, [this, socket] {
      if (socket == connection_) onLost("failed: " + socket->errorString().toStdString());
    });
    QObject::connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
      if (socket == connection_) onLost({});
    });
    QObject::connect(socket, &QTcpSocket::stateChanged, this,
                     [this, socket](QAbstractSocket::SocketState state) {
                       // Qt has no "waiting for the network" state; an attempt in
                       // progress is what the status calls "connecting".
                       if (socket != connection_) return;
                       if (state == QAbstractSocket::HostLookupState ||
                           state == QAbstractSocket::ConnectingState) {
                         setStatus("connecting");
                       }
                     });
    // Cleared for the new socket, so that its own loss is handled once.
    lost_ = false;
    logErr("connecting to " + client_.host_ + ":" + std::to_string(client_.port_) + " ...");
    connection_->connectToHost(QString::fromStdString(client_.host_), client_.port_);
  }

  void stop() {
    // Stop does not set `stopped_`; a reconnect already scheduled finds `connection_` null and
    // does nothing.
    if (pingTimer_ != nullptr) {
      delete pingTimer_;
      pingTimer_ = nullptr;
    }
    if (connection_ != nullptr) {
      discardConnection();
      setStatus("disconnected");
    }
  }

  // Sends one message while the connection is ready; otherwise nothing.
  void send(const nlohmann::json& message) {
    // Messages are dropped, not queued, before the connection is ready or after it is lost;
    // `onReady` sends start_streaming itself when streaming is desired.
    if (connection_ == nullptr || !ready_) return;
    const std::string text = line(message);
    connection_->write(text.data(), static_cast<qint64>(text.size()));
  }

  void sendCommand(const char* name) { send({{"type", "command"}, {"name", name}}); }

  void scheduleStreamResume() {
    {
      std::lock_guard<std::mutex> guard(client_.lock_);
      // `resumePending_` keeps at most one resume in flight however many runtime errors arrive.
      if (client_.resumePending_ || !client_._streamingDesired) return;
      client_.resumePending_ = true;
    }
    logErr("stream stopped upstream — retrying start_streaming in 2.5s");
    QTimer::singleShot(kStreamResumeDelayMs, Qt::PreciseTimer, this, [this] {
      bool desired = false;
      {
        std::lock_guard<std::mutex> guard(client_.lock_);
        client_.resumePending_ = false;
        // Desire is read again when the timer fires: if demand was released in the meantime,
        // nothing is sent.
        desired = client_._streamingDesired;
      }
      if (desired) sendCommand("start_streaming");
    });
  }

  // Called on the client thread before the thread ends.
  void shutDown() {
    // Set first, so that a reconnect timer still due cannot create a new socket once the thread is
    // ending.
    stopped_ = true;
    stop();
  }

 private:
  void setStatus(const std::string& status) {
    std::lock_guard<std::mutex> guard(client_.lock_);
    client_._latestStatus = status;
  }

  // Forgets the current socket without letting its last signals act.
  void discardConnection() {
    QTcpSocket* socket = connection_;
    connection_ = nullptr;
    ready_ = false;
    // Disconnected before `abort`, so the signals that aborting may emit reach none of the
    // handlers above.
    QObject::disconnect(socket, nullptr, this, nullptr);
    socket->abort();
    socket->deleteLater();
  }

  void onReady() {
    bool desired = false;
    {
      std::lock_guard<std::mutex> guard(client_.lock_);
      desired = client_._streamingDesired;
    }
    connection_->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    // Set before the sends below, which `send` would otherwise drop.
    ready_ = true;
    logErr(std::string("connected ✓ — sending hello") + (desired ? " + start_streaming" : " (standby)"));
    send({{"type", "hello"}, {"client", "vantrel-app"}, {"version", "0.1"}});
    if (desired) sendCommand("start_streaming");
    startPing();
    setStatus("ready");
  }

  void startPing() {
    // Replaces the timer of an earlier connection; deleting a null pointer does nothing.
    delete pingTimer_;
    pingTimer_ = new QTimer(this);
    pingTimer_->setTimerType(Qt::PreciseTimer);
    pingTimer_->setInterval(kPingIntervalMs);
    QObject::connect(pingTimer_, &QTimer::timeout, this,
                     [this] { send({{"type", "ping"}, {"t", secondsSince1970Now()}}); });
    pingTimer_->start();
  }

  // A failure, a receive error or the end of the stream of the current
  // socket: one reconnect a second later. A socket that reports its end
  // twice (error, then disconnected) is counted once.
  void onLost(const std::string& failure) {
    // A socket may report an error and then its disconnection; only the first leads to a
    // reconnect.
    if (lost_) return;
    lost_ = true;
    ready_ = false;
    // Data that arrived together with the end is still handled.
    if (connection_->bytesAvailable() > 0) receive();
    // Every failure is logged, also of a connection that was ready: the
    // socket reports the engine's going away (ended or reset alike) as an
    // error, and that is the line that tells the user why gaze stopped.
    if (!failure.empty()) logErr(failure);
    setStatus("disconnected");
    scheduleReconnect();
  }

  void scheduleReconnect() {
    QTimer::singleShot(kReconnectDelayMs, Qt::PreciseTimer, this, [this] {
      // Also stops if `stop` cleared `connection_` during the delay.
      if (stopped_ || connection_ == nullptr) return;
      discardConnection();
      start();
    });
  }

  void receive() {
    // Qt holds at most `kSocketReadBufferBytes` between reads; the line buffer keeps any
    // unfinished line within its own bound.
    const QByteArray bytes = connection_->readAll();
    for (const std::string& text :
         buffer_.append(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())))) {
      handleLine(text);
    }
  }

  void handleLine(const std::string& text) {
    // Lines that do not parse as a JSON object with a string "type" are ignored, as are types
    // other than the three below.
    const std::optional<nlohmann::json> parsed = readBoundedJson(text);
    if (!parsed || !parsed->is_object()) return;
    const auto type = parsed->find("type");
    if (type == parsed->end() || !type->is_string()) return;
    const std::string& kind = type->get_ref<const std::string&>();
    if (kind == "gaze") {
      handleGaze(*parsed);
    } else if (kind == "status") {
      handleStatus(*parsed);
    } else if (kind == "hello_ack") {
      handleHelloAck(*parsed);
    }
  }

  void handleGaze(const nlohmann::json& message) {
    const auto x = message.find("x");
    const auto y = message.find("y");
    // A sample without numeric x and y is dropped whole and changes nothing, not even the rate.
    if (x == message.end() || y == message.end() || !x->is_number() || !y->is_number()) return;
    const double gx = x->get<double>();
    const double gy = y->get<double>();
    const auto status = message.find("status");
    const std::string statusText =
        status != message.end() && status->is_string() ? status->get<std::string>() : "tracking";
    const double now = client_.now();
    bool alreadyLogged = false;
    {
      std::lock_guard<std::mutex> guard(client_.lock_);
      // Example: a rate of 60 and a gap of 0.02 s give an instantaneous 50, so the new rate is
      // 0.2·50 + 0.8·60 = 58; a gap of 1 s or more, or none at all, sets it to 0.
      if (client_._previousGazeAt) {
        const double dt = now - *client_._previousGazeAt;
        if (dt > 0 && dt < 1) {
          const double inst = std::min(1 / dt, kMaxFps);
          client_._fps = client_._fps == 0 ? inst : 0.2 * inst + 0.8 * client_._fps;
        } else {
          client_._fps = 0;
        }
      }
      client_._previousGazeAt = now;
      client_._latestRaw = RemoteGazeClient::RawPoint{gx, gy};
      client_._latestStatus = statusText;
      client_._latestAt = now;
      // The sequence grows with every sample and is not reset by `resetLatest`, so readers can
      // tell a new sample from one already seen.
      client_._latestSeq += 1;
      alreadyLogged = client_.firstGazeLogged_;
      client_.firstGazeLogged_ = true;
    }
    // Logged once per run of samples; `resetLatest` re-arms it.
    if (!alreadyLogged) {
      logErr("receiving gaze ✓ (first sample x=" + shortestDouble(gx) + " y=" + shortestDouble(gy) + ")");
    }
  }

  void handleStatus(const nlohmann::json& message) {
    const auto state = message.find("state");
    const std::string stateText =
        state != message.end() && state->is_string() ? state->get<std::string>() : "unknown";
    setStatus(stateText);
    if (stateText != "runtime_error") return;
    const auto detail = message.find("detail");
    if (detail != message.end() && detail->is_string()) {
      logErr("upstream runtime error: " + detail->get<std::string>());
    }
    // The resume is scheduled even when the error carries no detail.
    scheduleStreamResume();
  }

  void handleHelloAck(const nlohmann::json& message) {
    std::optional<std::string> modelId;
    std::optional<std::string> device;
    const auto id = message.find("model_id");
    // Fields missing or not strings leave the stored values unchanged.
    if (id != message.end() && id->is_string()) modelId = id->get<std::string>();
    const auto dev = message.find("device");
    if (dev != message.end() && dev->is_string()) device = dev->get<std::string>();
    {
      std::lock_guard<std::mutex> guard(client_.lock_);
      if (modelId) client_._modelId = *modelId;
      if (device) client_._device = *device;
    }
    if (modelId) logErr("device model_id = " + *modelId);
    if (device) logErr("inference device = " + *device);
  }

  RemoteGazeClient& client_;
  QTcpSocket* connection_ = nullptr;
  QTimer* pingTimer_ = nullptr;
  GazeLineBuffer buffer_;
  bool ready_ = false;
  bool lost_ = false;
  bool stopped_ = false;
};

RemoteGazeClient::RemoteGazeClient(std::string host, std::uint16_t port, Clock clock)
    : host_(std::move(host)), port_(port), clock_(std::move(clock)) {
  // The thread runs from construction, but the worker does nothing until `start` is posted.
  thread_ = std::make_unique<QThread>();
  thread_->setObjectName(QStringLiteral("vantrel.client"));
  worker_ = std::make_unique<RemoteGazeClientWorker>(*this);
  worker_->moveToThread(thread_.get());
  thread_->start();
}

RemoteGazeClient::~RemoteGazeClient() {
  // The client thread never waits for the main thread, so waiting for it here
  // cannot deadlock.
  QMetaObject::invokeMethod(
      worker_.get(), [worker = worker_.get()] { worker->shutDown(); }, Qt::BlockingQueuedConnection);
  thread_->quit();
  thread_->wait();
  // Destroyed only after the thread has ended, so no job of the worker can still be running.
  worker_.reset();
}

double RemoteGazeClient::now() const {
  // An injected clock, if any, makes sample ages and rates testable.
  if (clock_) return clock_();
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void RemoteGazeClient::post(std::function<void()> job) {
  // Queued jobs run on the client thread one after another, in the order posted.
  QMetaObject::invokeMethod(worker_.get(), std::move(job), Qt::QueuedConnection);
}

void RemoteGazeClient::start() {
  post([worker = worker_.get()] { worker->start(); });
}

void RemoteGazeClient::stop() {
  post([worker = worker_.get()] { worker->stop(); });
}

void RemoteGazeClient::setStreamingDesired(bool desired) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Unchanged desire sends nothing, so repeated demand does not resend start_streaming.
    if (desired == _streamingDesired) return;
    // Set before the job is posted, so a connection that becomes ready meanwhile sends
    // start_streaming from `onReady`.
    _streamingDesired = desired;
  }
  if (desired) {
    logErr("demand active — start_streaming");
    post([worker = worker_.get()] { worker->sendCommand("start_streaming"); });
  } else {
    logErr("demand released — stop_streaming");
    post([worker = worker_.get()] { worker->sendCommand("stop_streaming"); });
    // After release, `latest` reports no point and a very old sample, and the rate reads 0.
    resetLatest();
  }
}

void RemoteGazeClient::resetLatest() {
  std::lock_guard<std::mutex> guard(lock_);
  _latestRaw.reset();
  // `kDistantPast` makes the age of the missing sample huge, so any freshness check fails.
  _latestAt = kDistantPast;
  _previousGazeAt.reset();
  _fps = 0;
  firstGazeLogged_ = false;
}

RemoteGazeClient::Latest RemoteGazeClient::latest() const {
  // The time is read before the lock so that the injected clock is not called while holding it.
  const double at = now();
  std::lock_guard<std::mutex> guard(lock_);
  return Latest{_latestRaw, _latestStatus, at - _latestAt, _latestSeq};
}

RemoteGazeClient::Diagnostics RemoteGazeClient::diagnostics() const {
  const double at = now();
  std::lock_guard<std::mutex> guard(lock_);
  // A rate is reported only while the last sample is under 1 s old, since it is updated only when
  // samples arrive.
  return Diagnostics{at - _latestAt < 1.0 ? _fps : 0, _device};
}

std::optional<std::string> RemoteGazeClient::modelId() const {
  std::lock_guard<std::mutex> guard(lock_);
  return _modelId;
}

}  // namespace orvant
