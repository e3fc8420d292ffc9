// Memory of the calibrated gaze relay under clients that flood it with pings
// and never read the pongs. The relay runs in this process as it does in
// vantrel (its own thread, the main thread running the Qt event loop); N
// clients on loopback write pings as fast as the kernel takes them for a
// number of seconds, then close. Reported, in MiB:
//   rss_start       resident memory (VmRSS) with the relay listening
//   rss_peak        the highest resident memory seen during the flood
//   rss_flood_end   resident memory at the end of the flood
//   rss_closed      resident memory once every client has gone and a second
//                   has passed
//   kernel_queued   bytes waiting in the kernel at the end of the flood on
//                   the clients' side: pongs they did not read and pings the
//                   relay did not take
//   relay_read      bytes of pings the relay read
//
//   build/bench/relay/relay_memory_bench                 (64 clients, 10 s)
//
// One run per process: memory that one run leaves behind would count in the
// next one's figures.
//
// Only the relay's public counters are used, so the same file measures any
// version of the relay.
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QEventLoop>
#include <benchmark/benchmark.h>

#include "vantrel/relay/gaze_relay_server.h"
#include "vantrel/relay/log.h"

namespace {

using namespace orvant;
using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "relay_memory_bench: %s\n", what.c_str());
  std::exit(1);
}

// Resident memory of this process in MiB, from /proc/self/status.
double residentMiB() {
  std::ifstream status("/proc/self/status");
  std::string word;
  while (status >> word) {
    if (word == "VmRSS:") {
      long kib = -1;
      status >> kib;
      return static_cast<double>(kib) / 1024.0;
    }
  }
  fail("no VmRSS in /proc/self/status");
}

void runEventsFor(std::chrono::milliseconds duration) {
  const auto deadline = Clock::now() + duration;
  while (Clock::now() < deadline) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

template <typename Predicate>
void runEventsUntil(Predicate done, std::chrono::seconds timeout, const char* what) {
  const auto deadline = Clock::now() + timeout;
  while (!done()) {
    if (Clock::now() > deadline) fail(std::string("timed out waiting for ") + what);
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

int connectTo(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("cannot connect");
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

// Writes pings to every client as fast as the kernel takes them, never
// reading, until stopped.
class Flood {
 public:
  explicit Flood(const std::vector<int>& fds) : fds_(fds) {
    std::string pings;
    for (int i = 0; i < 4096; ++i) pings += "{\"type\":\"ping\"}\n";
    thread_ = std::thread([this, pings] {
      std::vector<std::size_t> offsets(fds_.size(), 0);
      std::vector<pollfd> polls(fds_.size());
      while (running_.load()) {
        for (std::size_t i = 0; i < fds_.size(); ++i) polls[i] = {fds_[i], POLLOUT, 0};
        if (poll(polls.data(), polls.size(), 20) <= 0) continue;
        for (std::size_t i = 0; i < fds_.size(); ++i) {
          if ((polls[i].revents & POLLOUT) == 0) continue;
          const std::size_t at = offsets[i] % pings.size();
          const ssize_t n = send(fds_[i], pings.data() + at, pings.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
          if (n > 0) offsets[i] += static_cast<std::size_t>(n);
        }
      }
    });
  }
  ~Flood() { stop(); }
  void stop() {
    running_.store(false);
    if (thread_.joinable()) thread_.join();
  }

 private:
  const std::vector<int>& fds_;
  std::atomic<bool> running_{true};
  std::thread thread_;
};

// Bytes waiting in the kernel on the clients' side of their connections.
double kernelQueuedMiB(const std::vector<int>& fds) {
  std::size_t total = 0;
  for (int fd : fds) {
    int unread = 0;
    int unsent = 0;
    if (ioctl(fd, SIOCINQ, &unread) == 0) total += static_cast<std::size_t>(unread);
    if (ioctl(fd, SIOCOUTQ, &unsent) == 0) total += static_cast<std::size_t>(unsent);
  }
  return static_cast<double>(total) / (1024.0 * 1024.0);
}

void BM_RelayPingFlood(benchmark::State& state) {
  const auto clients = static_cast<std::size_t>(state.range(0));
  const auto floodFor = std::chrono::seconds(state.range(1));
  for (auto _ : state) {
    std::optional<GazeRelayServer> relay;
    relay.emplace(0, [] { return std::optional<ServedGaze>(); }, [](std::uint64_t, bool) {});
    relay->start();
    runEventsUntil([&] { return relay->listeningPort().has_value(); }, std::chrono::seconds(10), "the listener");
    runEventsFor(std::chrono::milliseconds(200));
    const double start = residentMiB();

    std::vector<int> fds;
    for (std::size_t i = 0; i < clients; ++i) fds.push_back(connectTo(*relay->listeningPort()));
    runEventsUntil([&] { return relay->connectionCount() == clients; }, std::chrono::seconds(30), "the clients");

    double peak = start;
    {
      Flood flood(fds);
      const auto end = Clock::now() + floodFor;
      while (Clock::now() < end) {
        runEventsFor(std::chrono::milliseconds(100));
        peak = std::max(peak, residentMiB());
      }
      flood.stop();
    }
    const double floodEnd = residentMiB();
    peak = std::max(peak, floodEnd);
    const double queued = kernelQueuedMiB(fds);
    const double read = static_cast<double>(relay->receivedBytes()) / (1024.0 * 1024.0);

    for (int fd : fds) close(fd);
    runEventsUntil([&] { return relay->connectionCount() == 0; }, std::chrono::seconds(60), "the clients to go");
    runEventsFor(std::chrono::seconds(1));
    const double closed = residentMiB();
    relay.reset();

    state.SetIterationTime(std::chrono::duration<double>(floodFor).count());
    state.counters["rss_start"] = start;
    state.counters["rss_peak"] = peak;
    state.counters["rss_flood_end"] = floodEnd;
    state.counters["rss_closed"] = closed;
    state.counters["kernel_queued"] = queued;
    state.counters["relay_read"] = read;
  }
}

BENCHMARK(BM_RelayPingFlood)
    ->Args({64, 10})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  QCoreApplication app(argc, argv);
  // "client connected" lines would only clutter the report.
  setLogSinkForTesting([](const std::string&) {});
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
