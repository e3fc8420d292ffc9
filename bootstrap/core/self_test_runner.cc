#include "bootstrap/core/self_test_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/bounded_json.h"
#include "bootstrap/core/child_process.h"
#include "bootstrap/core/unicode_text.h"

extern char** environ;

namespace orvant {
namespace fs = std::filesystem;

namespace {

// The engine's combined output, appended by the collector thread and read by
// the caller once the collector has stopped. Only the last `kMaxOutputBytes`
// (from a line start) are kept.
class OutputBuffer {
 public:
  void append(const char* data, std::size_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    bytes_.append(data, size);
    if (bytes_.size() > 2 * SelfTestRunner::kMaxOutputBytes) trimLocked();
  }

  std::string take() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (bytes_.size() > SelfTestRunner::kMaxOutputBytes) trimLocked();
    return std::move(bytes_);
  }

 private:
  void trimLocked() {
    bytes_.erase(0, bytes_.size() - SelfTestRunner::kMaxOutputBytes);
    const std::size_t lineEnd = bytes_.find('\n');
    bytes_.erase(0, lineEnd == std::string::npos ? bytes_.size() : lineEnd + 1);
  }

  std::mutex mutex_;
  std::string bytes_;
};

// Reads what the pipe holds now; false at its end or on an error.
bool drainAvailable(int fd, OutputBuffer& buffer) {
  char chunk[65536];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got > 0) {
      buffer.append(chunk, static_cast<std::size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

// A path as a plain string without a trailing separator.
std::string plain(const fs::path& path) {
  std::string text = path.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

std::vector<std::string> childEnvironment(const fs::path& resourcesDirectory, std::string_view releaseId) {
  std::vector<std::string> environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    if (text.starts_with("KELVO_RESOURCES_DIR=") || text.starts_with("KELVO_MODEL_RELEASE_ID=")) continue;
    environment.emplace_back(text);
  }
  environment.push_back("KELVO_RESOURCES_DIR=" + plain(resourcesDirectory));
  environment.push_back("KELVO_MODEL_RELEASE_ID=" + std::string(releaseId));
  return environment;
}

bool isExecutableFile(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<int> reapIfExited(pid_t pid) {
  int status = 0;
  for (;;) {
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) return status;
    if (got < 0 && errno == EINTR) continue;
    return std::nullopt;
  }
}

}  // namespace

SelfTestError::SelfTestError(Kind kind, std::string value, std::string description)
    : kind_(kind), value_(std::move(value)), description_(std::move(description)) {}

SelfTestError SelfTestError::engineMissing(std::string path) {
  std::string text = "找不到推理引擎：" + path;
  return {Kind::engineMissing, std::move(path), std::move(text)};
}

SelfTestError SelfTestError::launchFailed(std::string reason) {
  std::string text = "无法启动推理引擎：" + reason;
  return {Kind::launchFailed, std::move(reason), std::move(text)};
}

SelfTestRunner::SelfTestRunner(fs::path enginePath, fs::path resourcesDirectory,
                               std::optional<fs::path> nativeEnginePath, double timeout)
    : onnxEnginePath_(std::move(enginePath)), nativeEnginePath_(std::move(nativeEnginePath)),
      resourcesDirectory_(std::move(resourcesDirectory)), timeout_(timeout) {}

SelfTestResult SelfTestRunner::run(const fs::path& stagedRelease, std::string_view releaseId, ReleaseEngine engine,
                                   std::string_view fixtureDirectory) const {
  fs::path executable;
  if (engine == ReleaseEngine::coreml) {
    if (!nativeEnginePath_) throw SelfTestError::engineMissing(plain(resourcesDirectory_ / "brevix"));
    executable = *nativeEnginePath_;
  } else {
    executable = onnxEnginePath_;
  }
  if (!isExecutableFile(executable)) throw SelfTestError::engineMissing(plain(executable));

  const fs::path fixture = stagedRelease / std::string(fixtureDirectory);
  std::vector<std::string> arguments;
  if (engine == ReleaseEngine::coreml) {
    arguments = {"--selftest",
                 "--resources",
                 plain(resourcesDirectory_),
                 "--encoder",
                 plain(stagedRelease / "v25_mptask_encoder.mlmodelc"),
                 "--head",
                 plain(stagedRelease / "v25_mptask_gru_head.mlmodelc"),
                 "--fixture-dir",
                 plain(fixture)};
  } else {
    arguments = {"--selftest",
                 "--encoder-enc",
                 plain(stagedRelease / "v25_mptask_encoder.onnx.enc"),
                 "--gru-head-enc",
                 plain(stagedRelease / "v25_mptask_gru_head.onnx.enc"),
                 "--runtime-manifest",
                 plain(stagedRelease / "runtime_manifest.yaml"),
                 "--fixture-dir",
                 plain(fixture)};
  }

  child_process::Spawned child;
  try {
    child = child_process::spawn(executable, arguments, childEnvironment(resourcesDirectory_, releaseId));
  } catch (const std::system_error& error) {
    throw SelfTestError::launchFailed(error.code().message());
  }
  ::fcntl(child.outputFd, F_SETFL, ::fcntl(child.outputFd, F_GETFL) | O_NONBLOCK);

  // The collector drains the pipe while the engine runs, so the engine never
  // blocks on a full pipe; a second pipe wakes it when the run is over.
  OutputBuffer buffer;
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) {
    const int error = errno;
    ::kill(child.pid, SIGKILL);
    child_process::waitFor(child.pid);
    ::close(child.outputFd);
    throw SelfTestError::launchFailed(std::system_category().message(error));
  }
  std::thread collector([fd = child.outputFd, wakeFd = wake[0], &buffer] {
    bool open = true;
    while (open) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
      const int ready = ::poll(fds, 2, -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) break;
      if (fds[1].revents != 0) break;
      if (fds[0].revents != 0) open = drainAvailable(fd, buffer);
    }
  });

  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(std::max(0.0, timeout_)));
  std::optional<int> waitStatus = reapIfExited(child.pid);
  while (!waitStatus && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    waitStatus = reapIfExited(child.pid);
  }
  if (!waitStatus) {
    ::kill(child.pid, SIGTERM);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    waitStatus = reapIfExited(child.pid);
    if (!waitStatus) ::kill(child.pid, SIGKILL);
  }
  if (!waitStatus) waitStatus = child_process::waitFor(child.pid);

  // Stop the collector, then take what the engine left in the pipe. A
  // process the engine started may still hold the pipe open, so this reads
  // what is there now and does not wait for the pipe's end.
  const char byte = 1;
  while (::write(wake[1], &byte, 1) < 0 && errno == EINTR) {
  }
  collector.join();
  drainAvailable(child.outputFd, buffer);
  ::close(child.outputFd);
  ::close(wake[0]);
  ::close(wake[1]);

  std::string output = buffer.take();
  if (!child_process::isValidUtf8(output)) output.clear();

  const nlohmann::json summary = parseSummary(output);
  const int status = child_process::terminationStatus(*waitStatus);
  const bool exitedZero = WIFEXITED(*waitStatus) && WEXITSTATUS(*waitStatus) == 0;
  SelfTestResult result;
  auto resultIt = summary.find("result");
  result.passed = exitedZero && resultIt != summary.end() && resultIt->is_string() &&
                  resultIt->get_ref<const std::string&>() == "PASS";
  result.exitCode = status;
  result.detail = tail(output, 8);
  auto errorIt = summary.find("error");
  if (errorIt != summary.end() && errorIt->is_string()) result.error = errorIt->get<std::string>();
  return result;
}

nlohmann::json SelfTestRunner::parseSummary(std::string_view output) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= output.size()) {
    const std::size_t end = output.find('\n', start);
    const std::string_view line = output.substr(start, end == std::string_view::npos ? std::string_view::npos
                                                                                     : end - start);
    if (!line.empty()) lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (it->front() != '{') continue;
    std::optional<nlohmann::json> parsed = readBoundedJson(*it);
    if (!parsed || !parsed->is_object()) continue;
    auto type = parsed->find("type");
    if (type == parsed->end() || !type->is_string() || type->get_ref<const std::string&>() != "selftest") continue;
    return *parsed;
  }
  return nlohmann::json::object();
}

std::string SelfTestRunner::tail(std::string_view output, std::size_t lines) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = output.find('\n', start);
    if (end == std::string_view::npos) {
      pieces.push_back(output.substr(start));
      break;
    }
    pieces.push_back(output.substr(start, end - start));
    start = end + 1;
  }
  const std::size_t first = pieces.size() > lines ? pieces.size() - lines : 0;
  std::string joined;
  for (std::size_t i = first; i < pieces.size(); ++i) {
    if (i > first) joined += '\n';
    joined += pieces[i];
  }
  return unicode_text::trimWhiteSpace(joined);
}

}  // namespace orvant
