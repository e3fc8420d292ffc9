/*
 * Test equipment for the relay: one process-wide Qt application, waits that keep the main thread's
 * event loop turning, a log sink that records timestamped messages, a scoped raise of the
 * open-descriptor limit, and loopback TCP sockets. LineSocket is the base: non-blocking, it
 * buffers received bytes and splits them into lines with arrival times. FakeEngine accepts
 * connections on a listener and wraps each one in a LineSocket. The wait helpers call pump from
 * inside waitProcessingEvents, so socket reads and the Qt events of the code under test interleave
 * on one thread.
 */
#include "vantrel/relay/tests/test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <thread>

#include <QCoreApplication>
#include <QEventLoop>

#include "testing/support/test_support.h"
#include "vantrel/log/log.h"

namespace orvant::test_support {

// Returns early if an application already exists. argc and argv are static because
// QCoreApplication needs them valid for its whole life, and the instance is never deleted, so it
// outlives every test.
void ensureApplication() {
  if (QCoreApplication::instance() != nullptr) return;
  static int argc = 1;
  static char name[] = "vantrel_relay_test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* app = new QCoreApplication(argc, argv);
  (void)app;
}

double monotonicSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Retries through the shared waitUntil helper. Each retry sleeps 1 ms, then runs pending events
// for at most 5 ms.
bool waitProcessingEvents(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  // Events posted before the call are delivered before the first look.
  QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  return test_support::waitUntil(done, timeout, [] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  });
}

// There is no early exit: it alternates up to 5 ms of events with 1 ms sleeps until the deadline
// passes.
void runEventsFor(std::chrono::milliseconds duration) {
  const auto deadline = std::chrono::steady_clock::now() + duration;
  while (std::chrono::steady_clock::now() < deadline) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Appends happen under the mutex, as does the copy that entries() returns. The timestamp is taken
// when the message arrives at the sink.
LogCapture::LogCapture() {
  setLogSinkForTesting([this](const std::string& message) {
    std::lock_guard<std::mutex> guard(mutex_);
    entries_.push_back({message, monotonicSeconds()});
  });
}

// Installs an empty sink in place of the lambda that captures this object.
LogCapture::~LogCapture() { setLogSinkForTesting({}); }

std::vector<LogCapture::Entry> LogCapture::entries() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return entries_;
}

// Works on a snapshot from entries(). rfind at position 0 only matches at the start, so this is a
// prefix test.
std::vector<LogCapture::Entry> LogCapture::startingWith(const std::string& prefix) const {
  std::vector<Entry> found;
  for (const Entry& entry : entries()) {
    if (entry.message.rfind(prefix, 0) == 0) found.push_back(entry);
  }
  return found;
}

bool LogCapture::contains(const std::string& message) const {
  for (const Entry& entry : entries()) {
    if (entry.message == message) return true;
  }
  return false;
}

// Decision order: an unreadable limit records a reason. A soft limit that is infinite or already
// at least `needed` is left alone. A finite hard limit below `needed` is reported as short.
// Otherwise the soft limit is raised to the hard limit, or to exactly `needed` when the hard limit
// is infinite. Example: with soft 1024, hard 4096 and needed 2000, the soft limit becomes 4096.
DescriptorLimit::DescriptorLimit(std::size_t needed) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    shortBy_ = "the limit on open descriptors cannot be read";
    return;
  }
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= needed) return;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < needed) {
    shortBy_ = "needs " + std::to_string(needed) + " open descriptors; the hard limit is " +
               std::to_string(limit.rlim_max);
    return;
  }
  const rlim_t old = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? static_cast<rlim_t>(needed) : limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    shortBy_ = "needs " + std::to_string(needed) + " open descriptors; the soft limit " + std::to_string(old) +
               " cannot be raised";
    return;
  }
  // Recorded only after a successful raise, so the destructor restores only a change this object
  // made.
  oldSoftLimit_ = old;
}

DescriptorLimit::~DescriptorLimit() {
  // Only the soft limit is put back; the hard limit just read is passed through unchanged.
  if (!oldSoftLimit_) return;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  limit.rlim_cur = static_cast<rlim_t>(*oldSoftLimit_);
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

void makeNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

// Binding to port 0 lets the kernel choose an unused port, which getsockname reports. The socket
// is closed before returning, so the port was free only at that moment.
std::uint16_t freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

LineSocket::LineSocket(int fd) : fd_(fd) {
  if (fd_ >= 0) makeNonBlocking(fd_);
}

LineSocket::~LineSocket() { close(); }

// Returns null if connect fails. The connect itself is blocking; the constructor makes the
// descriptor non-blocking only afterwards.
std::unique_ptr<LineSocket> LineSocket::connectTo(std::uint16_t port, int receiveBufferBytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (receiveBufferBytes > 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBufferBytes, sizeof receiveBufferBytes);
  }
  sockaddr_in address = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<LineSocket>(fd);
}

// Can be called repeatedly; afterwards pump, sendRaw, sendSome and isOpen all see fd_ as -1.
void LineSocket::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  closed_ = true;
}

// Reads until recv would block, then splits the buffer into lines. A read of 0 means the peer
// closed, and errors other than would-block or interrupted also mark the socket closed. All lines
// cut in one call share a single timestamp.
bool LineSocket::pump() {
  if (fd_ < 0 || closed_) return false;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n > 0) {
      pending_.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) closed_ = true;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) closed_ = true;
    break;
  }
  // Lines are cut by position and the consumed text erased once, so a large
  // burst costs time in proportion to its size.
  const double now = monotonicSeconds();
  std::size_t start = 0;
  std::size_t feed;
  // Example: pending "a\nbc\nd" yields the lines "a" and "bc" and keeps "d" for the next pump.
  while ((feed = pending_.find('\n', start)) != std::string::npos) {
    lines_.push_back(pending_.substr(start, feed - start));
    lineTimes_.push_back(now);
    start = feed + 1;
  }
  pending_.erase(0, start);
  return !closed_;
}

// Loops over partial writes. MSG_NOSIGNAL turns a write to a closed peer into an error return
// rather than SIGPIPE. On a full buffer it runs events, polls up to 5 ms for writability and
// retries, until the overall deadline has passed.
bool LineSocket::sendRaw(const std::string& bytes, std::chrono::milliseconds timeout) {
  std::size_t sent = 0;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (sent < bytes.size()) {
    if (fd_ < 0) return false;
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      // The peer reads on another thread or in the main thread's events.
      QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
      pollfd entry{fd_, POLLOUT, 0};
      ::poll(&entry, 1, 5);
      continue;
    }
    return false;
  }
  return true;
}

void LineSocket::limitSendBuffer(int bytes) {
  if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

// Stops at the first send that returns zero or fails for any reason, so a full buffer ends the
// call at once.
std::size_t LineSocket::sendSome(std::string_view bytes) {
  std::size_t sent = 0;
  while (fd_ >= 0 && sent < bytes.size()) {
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  return sent;
}

// With exceptions turned off, a line that is not JSON does not throw. It fills its slot with a
// placeholder value, so indices stay aligned with lines().
std::vector<nlohmann::json> LineSocket::messages() const {
  std::vector<nlohmann::json> parsed;
  for (const std::string& line : lines_) {
    parsed.push_back(nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false));
  }
  return parsed;
}

// The predicate pumps on every check, so the line count rises while the main thread's events run.
bool LineSocket::waitForLines(std::size_t count, std::chrono::milliseconds timeout) {
  return waitProcessingEvents(
      [&] {
        pump();
        return lines_.size() >= count;
      },
      timeout);
}

// SO_REUSEADDR is set before bind. Port 0 on loopback lets the kernel pick the port, which is read
// back. The backlog of 4 lets a few connects queue until pump accepts them, and non-blocking mode
// makes accept return at once when nobody waits.
FakeEngine::FakeEngine() {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address = loopback(0);
  ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listenFd_, 4);
  socklen_t length = sizeof address;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  makeNonBlocking(listenFd_);
}

FakeEngine::~FakeEngine() {
  // The accepted connection is closed before the listener.
  client_.reset();
  ::close(listenFd_);
}

// Accepts at most one waiting connection per call. A new one destroys, and so closes, the previous
// client, and accepted_ counts every accept.
void FakeEngine::pump() {
  const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) {
    client_ = std::make_unique<LineSocket>(fd);
    ++accepted_;
  }
  if (client_) client_->pump();
}

bool FakeEngine::waitForClient(int acceptedAtLeast, std::chrono::milliseconds timeout) {
  return waitProcessingEvents(
      [&] {
        pump();
        return accepted_ >= acceptedAtLeast;
      },
      timeout);
}

bool FakeEngine::waitForLines(std::size_t count, std::chrono::milliseconds timeout) {
  return waitProcessingEvents(
      [&] {
        pump();
        return client_ && client_->lines().size() >= count;
      },
      timeout);
}

// argv points into the local arguments vector, which the child still holds at execv. In the child,
// stdout and stderr go to /dev/null, and if execv returns, _exit(127) ends it without running the
// parent's cleanup.
ChildProcess::ChildProcess(const std::string& program, std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), program);
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
}

// Sends SIGTERM and blocks until the child exits, so it is reaped. A pid of zero or below is
// skipped.
ChildProcess::~ChildProcess() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
}

}  // namespace orvant::test_support
