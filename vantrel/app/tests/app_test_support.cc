/*
 * Supplies the Qt-side test equipment: one process-wide QApplication, a wait loop that keeps
 * pumping events, a capture of log lines, a newline-delimited JSON reader over a socket, a fake
 * engine server that acknowledges greetings, and a relay client. ScriptedEngine and RelayClient
 * both route their traffic through JsonLineReader, whose readyRead handler must run before
 * anything that inspects its messages. Nothing here receives socket data unless the test keeps
 * calling waitProcessingEvents or another event-processing loop.
 */
#include "vantrel/app/tests/app_test_support.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QThread>

#include "base/bounded_json.h"
#include "testing/support/test_support.h"
#include "vantrel/log/log.h"

namespace orvant::test_support {

// Returns early if any core application already exists. The argument count and vector are static
// because Qt requires them to stay valid for the application's whole life, and the application
// itself is never deleted.
void ensureQApplication() {
  if (QCoreApplication::instance() != nullptr) return;
  static int argc = 1;
  static char name[] = "vantrel_app_test";
  static char* argv[] = {name, nullptr};
  static QApplication* application = new QApplication(argc, argv);
  // Keeps closing a test window from ending the event loop that later tests still need.
  QApplication::setQuitOnLastWindowClosed(false);
  (void)application;
}

// Each polling step lets Qt handle pending events for up to 5 ms, then sleeps 200 µs so the loop
// does not spin.
bool waitProcessingEvents(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  return test_support::waitUntil(done, timeout, [] {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QThread::usleep(200);
  });
}

// Every access to lines_, here and in the readers below, takes mutex_, so a message arriving while
// a test reads the lines cannot corrupt the vector.
AppLogCapture::AppLogCapture() {
  setLogSinkForTesting([this](const std::string& message) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(message);
  });
}

// Installing an empty sink stops the logger from calling a lambda that captures this after
// destruction.
AppLogCapture::~AppLogCapture() { setLogSinkForTesting({}); }

std::vector<std::string> AppLogCapture::lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

bool AppLogCapture::contains(const std::string& line) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const std::string& l : lines_) {
    if (l == line) return true;
  }
  return false;
}

size_t AppLogCapture::countStartingWith(const std::string& prefix) const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t count = 0;
  // rfind with position 0 only matches at the start, so it acts as a prefix test; an empty prefix
  // counts every line.
  for (const std::string& l : lines_) count += l.rfind(prefix, 0) == 0 ? 1 : 0;
  return count;
}

// Bytes accumulate in pending_, and each complete '\n'-terminated line is parsed and removed. A
// trailing partial line waits for the next read. An unparseable line is stored as null so message
// indices still match line order.
JsonLineReader::JsonLineReader(QTcpSocket* socket) : socket_(socket) {
  QObject::connect(socket_, &QTcpSocket::readyRead, socket_, [this] {
    pending_ += socket_->readAll().toStdString();
    for (size_t end; (end = pending_.find('\n')) != std::string::npos;) {
      std::optional<nlohmann::json> json = readBoundedJson(pending_.substr(0, end));
      messages_.push_back(json.value_or(nullptr));
      pending_.erase(0, end + 1);
    }
  });
}

// Appends the line terminator the peer splits on and flushes so the bytes leave without waiting
// for the event loop.
void JsonLineReader::send(const nlohmann::json& message) {
  std::string line = message.dump() + "\n";
  socket_->write(line.data(), static_cast<qint64>(line.size()));
  socket_->flush();
}

ScriptedEngine::ScriptedEngine(std::string modelId) : modelId_(std::move(modelId)) {
  // Port 0 lets the system choose a free port; port() reports it.
  server_.listen(QHostAddress::LocalHost, 0);
  QObject::connect(&server_, &QTcpServer::newConnection, &server_, [this] {
    while (QTcpSocket* next = server_.nextPendingConnection()) {
      // Like the engine: one client at a time, the newest wins.
      reader_.reset();
      if (socket_) socket_->deleteLater();
      socket_ = next;
      reader_ = std::make_unique<JsonLineReader>(socket_);
      answered_ = 0;
      QObject::connect(socket_, &QTcpSocket::readyRead, socket_, [this] {
        // Answer every hello after the reader has taken the line in.
        QMetaObject::invokeMethod(
            socket_,
            [this] {
              // A newer connection may have replaced or cleared the reader before this queued call
              // runs.
              if (!reader_) return;
              // Only messages after answered_ are scanned, so each hello is acknowledged exactly
              // once even when several arrive in one read.
              for (size_t i = answered_; i < reader_->messages().size(); ++i) {
                const nlohmann::json& m = reader_->messages()[i];
                if (m.is_object() && m.value("type", "") == "hello") {
                  reader_->send({{"type", "hello_ack"},
                                 {"status", "ready"},
                                 {"model_id", modelId_},
                                 {"device", "coreml_cpu"},
                                 {"protocol_version", 1}});
                }
              }
              answered_ = reader_->messages().size();
            },
            Qt::QueuedConnection);
      });
    }
  });
}

ScriptedEngine::~ScriptedEngine() = default;

std::uint16_t ScriptedEngine::port() const { return server_.serverPort(); }

// Collects every object whose type is "command", in arrival order; a command lacking a name is
// recorded as "".
std::vector<std::string> ScriptedEngine::commands() const {
  std::vector<std::string> names;
  if (!reader_) return names;
  for (const nlohmann::json& m : reader_->messages()) {
    if (m.is_object() && m.value("type", "") == "command") names.push_back(m.value("name", ""));
  }
  return names;
}

void ScriptedEngine::sendGaze(double x, double y) {
  if (!reader_) return;
  // seq_ is pre-incremented, so the first gaze line carries seq 1.
  reader_->send({{"type", "gaze"}, {"x", x}, {"y", y}, {"status", "tracking"}, {"seq", ++seq_}});
}

// socket_ is declared before reader_, so it is fully constructed when the reader connects to it.
// The connection attempt is asynchronous and only completes while events are processed.
RelayClient::RelayClient(std::uint16_t port) : reader_(&socket_) {
  socket_.connectToHost(QHostAddress::LocalHost, port);
}

}  // namespace orvant::test_support
