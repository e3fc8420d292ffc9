#include "platform/process/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <thread>
#include <utility>

extern char** environ;

namespace orvant::process {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kExecFailedStatus = 127;
// What is read from the pipe after the child has ended: enough for anything
// the pipe can still hold, bounded so that an escaped grandchild that keeps
// writing cannot hold the run open.
constexpr std::size_t kMaxFinalDrainBytes = 4u << 20;

[[noreturn]] void throwErrno(int error, const char* what) {
  throw std::system_error(error, std::generic_category(), what);
}

// A descriptor closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// A close-on-exec pipe whose ends are never one of the three standard
// descriptors, so that moving the writing end onto them in the child never
// collides with the end itself.
std::pair<Fd, Fd> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throwErrno(errno, "pipe");
  Fd ends[2] = {Fd(fds[0]), Fd(fds[1])};
  for (Fd& end : ends) {
    if (end.get() > STDERR_FILENO) continue;
    const int moved = ::fcntl(end.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) throwErrno(errno, "pipe");
    end = Fd(moved);
  }
  return {std::move(ends[0]), std::move(ends[1])};
}

// Keeps the part of the output that `OutputLimit` asks for.
class OutputKeeper {
 public:
  explicit OutputKeeper(OutputLimit limit) : limit_(limit) {}

  void append(const char* data, std::size_t size) {
    if (limit_.keep == OutputLimit::Keep::head) {
      const std::size_t room = limit_.bytes - std::min(limit_.bytes, bytes_.size());
      if (size > room) cut_ = true;
      bytes_.append(data, std::min(room, size));
      return;
    }
    bytes_.append(data, size);
    if (bytes_.size() > 2 * limit_.bytes) trimTail();
  }

  std::string take(bool& cut) {
    if (limit_.keep == OutputLimit::Keep::tail && bytes_.size() > limit_.bytes) trimTail();
    cut = cut_;
    return std::move(bytes_);
  }

 private:
  void trimTail() {
    cut_ = true;
    bytes_.erase(0, bytes_.size() - limit_.bytes);
    const std::size_t lineEnd = bytes_.find('\n');
    bytes_.erase(0, lineEnd == std::string::npos ? bytes_.size() : lineEnd + 1);
  }

  OutputLimit limit_;
  std::string bytes_;
  bool cut_ = false;
};

// Drains the output pipe on a thread of its own from before the child starts
// until `stop`; the thread is the only one that touches the keeper until it
// has been joined.
class OutputCollector {
 public:
  // Throws std::system_error when the thread cannot start.
  OutputCollector(int outputFd, OutputLimit limit) : outputFd_(outputFd), keeper_(limit) {
    auto [wakeRead, wakeWrite] = makePipe();
    wakeRead_ = std::move(wakeRead);
    wakeWrite_ = std::move(wakeWrite);
    const int flags = ::fcntl(outputFd_, F_GETFL);
    if (flags < 0 || ::fcntl(outputFd_, F_SETFL, flags | O_NONBLOCK) != 0) throwErrno(errno, "fcntl");
    thread_ = std::thread([this] { collect(); });
  }
  OutputCollector(const OutputCollector&) = delete;
  OutputCollector& operator=(const OutputCollector&) = delete;
  ~OutputCollector() { stop(); }

  // Takes what is in the pipe now, stops the thread and joins it.
  void stop() {
    if (!thread_.joinable()) return;
    const char byte = 1;
    while (::write(wakeWrite_.get(), &byte, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
  }

  // Only after `stop`.
  std::string take(bool& cut) { return keeper_.take(cut); }

 private:
  void collect() {
    for (;;) {
      pollfd fds[2] = {{outputFd_, POLLIN, 0}, {wakeRead_.get(), POLLIN, 0}};
      const int ready = ::poll(fds, 2, -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return;
      if (fds[1].revents != 0) {
        drain(kMaxFinalDrainBytes);
        return;
      }
      if (fds[0].revents != 0 && !drain(SIZE_MAX)) return;
    }
  }

  // Reads what the pipe holds now, at most `budget` bytes; false at the end
  // of the pipe, on an error or when the budget is spent.
  bool drain(std::size_t budget) {
    char chunk[65536];
    while (budget > 0) {
      const ssize_t got = ::read(outputFd_, chunk, std::min(sizeof chunk, budget));
      if (got > 0) {
        keeper_.append(chunk, static_cast<std::size_t>(got));
        budget -= static_cast<std::size_t>(got);
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    return false;
  }

  int outputFd_;
  Fd wakeRead_;
  Fd wakeWrite_;
  OutputKeeper keeper_;
  std::thread thread_;
};

// Everything the child needs after the fork, built before it: only
// async-signal-safe calls may run in the child of a threaded process.
struct PreparedExec {
  std::string program;
  std::vector<std::string> argumentStore;
  std::vector<char*> argv;
  std::vector<char*> envp;
  char** environment = nullptr;
  int highestFd = 1023;

  explicit PreparedExec(const ChildRequest& request) : program(request.program.string()) {
    argumentStore.reserve(request.arguments.size());
    argv.push_back(program.data());
    for (const std::string& argument : request.arguments) {
      argumentStore.push_back(argument);
      argv.push_back(argumentStore.back().data());
    }
    argv.push_back(nullptr);
    environment = environ;
    if (request.environment) {
      for (const std::string& entry : *request.environment) envp.push_back(const_cast<char*>(entry.c_str()));
      envp.push_back(nullptr);
      environment = envp.data();
    }
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
      highestFd = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1u << 20)) - 1;
    }
  }
};

// Tells the parent why the child could not become the program, and ends it.
[[noreturn]] void failInChild(int errorFd, int error) {
  while (::write(errorFd, &error, sizeof error) < 0 && errno == EINTR) {
  }
  ::_exit(kExecFailedStatus);
}

// The child's side of the fork; never returns. Failures before the program
// runs are written as an errno to `errorFd` (closed by a successful exec).
[[noreturn]] void becomeChild(const PreparedExec& exec, pid_t parent, int outputFd, int errorFd) {
  auto failWith = [errorFd](int error) { failInChild(errorFd, error); };
  // A group of its own, so that the child and whatever it starts can be
  // signalled together; killed with this process should that die first.
  ::setpgid(0, 0);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) failWith(errno);
  if (::getppid() != parent) ::_exit(kExecFailedStatus);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Dispositions the helper must not inherit: an ignored SIGCHLD would break
  // its own waits, an ignored SIGPIPE would hide a closed pipe.
  ::signal(SIGCHLD, SIG_DFL);
  ::signal(SIGPIPE, SIG_DFL);
  if (::dup2(outputFd, STDOUT_FILENO) < 0 || ::dup2(outputFd, STDERR_FILENO) < 0) failWith(errno);
  // Every other descriptor goes with the exec (the error pipe included, which
  // tells the parent that the exec succeeded).
  if (::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = STDERR_FILENO + 1; fd <= exec.highestFd; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  ::execve(exec.program.c_str(), exec.argv.data(), exec.environment);
  failInChild(errorFd, errno);
}

// What the child is doing now, without reaping it.
enum class Peek { running, ended, failed };

Peek peek(pid_t pid, bool block, int& error) {
  for (;;) {
    siginfo_t info{};
    const int options = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, options) == 0) {
      return info.si_pid == 0 ? Peek::running : Peek::ended;
    }
    if (errno == EINTR) continue;
    error = errno;
    return Peek::failed;
  }
}

// Polls until the child ends or `until` passes.
Peek awaitEnd(pid_t pid, Clock::time_point until, std::chrono::milliseconds step, int& error) {
  for (;;) {
    const Peek state = peek(pid, /*block=*/false, error);
    if (state != Peek::running) return state;
    const Clock::time_point now = Clock::now();
    if (now >= until) return Peek::running;
    std::this_thread::sleep_for(std::min<Clock::duration>(step, until - now));
  }
}

// Waits for the child within the request's deadline, stopping it past it.
Peek superviseUntilEnd(pid_t pid, const ChildRequest& request, bool& timedOut, int& error) {
  if (!request.timeout) return peek(pid, /*block=*/true, error);
  const auto limit = std::chrono::duration_cast<Clock::duration>(
      std::max(request.timeout.value(), std::chrono::duration<double>::zero()));
  Peek state = awaitEnd(pid, Clock::now() + limit, std::chrono::milliseconds(50), error);
  if (state != Peek::running) return state;
  timedOut = true;
  ::kill(-pid, SIGTERM);
  const auto grace = std::chrono::duration_cast<Clock::duration>(request.killGrace);
  state = awaitEnd(pid, Clock::now() + grace, std::chrono::milliseconds(10), error);
  if (state != Peek::running) return state;
  ::kill(-pid, SIGKILL);
  return peek(pid, /*block=*/true, error);
}

// Starts the child on the writing end of the output pipe; throws when it
// cannot be started, after reaping whatever was forked.
pid_t startChild(const PreparedExec& exec, int outputWrite) {
  auto [errorRead, errorWrite] = makePipe();
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) throwErrno(errno, "fork");
  if (pid == 0) becomeChild(exec, parent, outputWrite, errorWrite.get());
  // Also from this side, so that the group exists whichever runs first.
  ::setpgid(pid, pid);
  errorWrite.reset();
  int childError = 0;
  ssize_t got;
  do {
    got = ::read(errorRead.get(), &childError, sizeof childError);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof childError)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    throwErrno(childError, "exec");
  }
  return pid;
}

}  // namespace

bool ChildResult::exitedZero() const {
  return outcome == WaitOutcome::exited && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::optional<int> ChildResult::exitStatus() const {
  if (outcome != WaitOutcome::exited || !WIFEXITED(status)) return std::nullopt;
  return WEXITSTATUS(status);
}

int ChildResult::terminationStatus() const {
  if (outcome != WaitOutcome::exited) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return WTERMSIG(status);
  return status;
}

std::optional<int> ChildResult::terminatingSignal() const {
  if (outcome != WaitOutcome::exited || !WIFSIGNALED(status)) return std::nullopt;
  return WTERMSIG(status);
}

int resetInheritedSignals() {
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  ::sigemptyset(&byDefault.sa_mask);
  if (::sigaction(SIGCHLD, &byDefault, nullptr) != 0) return errno;
  sigset_t none;
  ::sigemptyset(&none);
  return ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
}

ChildResult run(const ChildRequest& request) {
  const PreparedExec exec(request);
  auto [outputRead, outputWrite] = makePipe();
  // The collector runs before the child exists, so a thread that cannot
  // start leaves no child behind.
  OutputCollector collector(outputRead.get(), request.outputLimit);
  const pid_t pid = startChild(exec, outputWrite.get());
  outputWrite.reset();

  ChildResult result;
  int error = 0;
  const Peek state = superviseUntilEnd(pid, request, result.timedOut, error);
  // Whatever the child left in its group goes with it; the child itself is
  // not reaped yet, so its group id cannot have been reused.
  ::kill(-pid, SIGKILL);
  if (state == Peek::ended) {
    int status = 0;
    pid_t reaped;
    do {
      reaped = ::waitpid(pid, &status, 0);
    } while (reaped < 0 && errno == EINTR);
    if (reaped == pid) {
      result.outcome = WaitOutcome::exited;
      result.status = status;
    } else {
      result.waitError = errno;
    }
  } else {
    result.waitError = error;
  }
  collector.stop();
  result.output = collector.take(result.outputCut);
  return result;
}

bool isValidUtf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    std::size_t length = 0;
    std::uint32_t codePoint = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      length = 2;
      codePoint = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3;
      codePoint = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      length = 4;
      codePoint = c & 0x07;
    } else {
      return false;
    }
    if (i + length > bytes.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(bytes[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      codePoint = (codePoint << 6) | (next & 0x3F);
    }
    if ((length == 2 && codePoint < 0x80) || (length == 3 && codePoint < 0x800) ||
        (length == 4 && codePoint < 0x10000) || codePoint > 0x10FFFF ||
        (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
      return false;
    }
    i += length;
  }
  return true;
}

}  // namespace orvant::process
