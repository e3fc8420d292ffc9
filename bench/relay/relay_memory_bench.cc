// Memory of the calibrated gaze relay under clients that flood it with pings
// and never read the pongs. The relay runs in this process as it does in
// vantrel (its own thread, the main thread running the Qt event loop); 64
// clients on loopback write pings as fast as the kernel takes them until the
// relay has read 4 MiB from each, or has read nothing for 5 s, or 120 s have
// passed; then they close. Reported (MiB; the time is the flood's):
//   rss_start            resident memory (VmRSS) with the relay listening
//   rss_peak             the highest resident memory seen during the flood
//   rss_flood_end        resident memory at the end of the flood
//   rss_closed           resident memory once every client has gone and a
//                        second has passed
//   relay_kernel_queued  bytes in the kernel's queues of the relay's side of
//                        the connections at the end of the flood
//   relay_read           bytes of pings the relay read
//
//   build/bench/relay/relay_memory_bench
//
// Only the relay's public counters are used, so the same file measures any
// version of the relay. One run per process: memory that one run leaves
// behind would count in the next one's figures.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QEventLoop>
#include <benchmark/benchmark.h>

#include "testing/support/test_support.h"
#include "vantrel/log/log.h"
#include "vantrel/relay/gaze_relay_server.h"

namespace {

using namespace orvant;
using Clock = std::chrono::steady_clock;

// Far more than the kernel's buffers and the relay's bound on unsent output
// hold for one client.
constexpr std::uint64_t kReadPerClient = std::uint64_t{4} << 20;
constexpr auto kQuiet = std::chrono::seconds(5);
constexpr auto kLongest = std::chrono::seconds(120);

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "relay_memory_bench: %s\n", what.c_str());
  std::exit(1);
}

// Resident memory of this process in MiB, from /proc/self/status.
double residentMiB() {
  const long kib = test_support::residentKiB();
  if (kib < 0) fail("no VmRSS in /proc/self/status");
  return static_cast<double>(kib) / 1024.0;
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

// Bytes waiting in the kernel on the relay's side of its connections (its
// answers not yet taken, and requests it has not read), from the process's
// view of /proc/net/tcp.
double relayKernelQueuedMiB(std::uint16_t port) {
  std::ifstream table("/proc/self/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  std::size_t total = 0;
  while (std::getline(table, line)) {
    // "  sl  local_address rem_address   st tx_queue:rx_queue ..."
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    if (!(fields >> slot >> local >> remote >> state >> queues)) continue;
    const std::size_t colon = local.find(':');
    if (colon == std::string::npos || std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
    const std::size_t split = queues.find(':');
    if (split == std::string::npos) continue;
    total += std::stoul(queues.substr(0, split), nullptr, 16) + std::stoul(queues.substr(split + 1), nullptr, 16);
  }
  return static_cast<double>(total) / (1024.0 * 1024.0);
}

void BM_RelayPingFlood(benchmark::State& state) {
  const auto clients = static_cast<std::size_t>(state.range(0));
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

    // The flood goes on until the relay has read `kReadPerClient` from
    // every client, or has read nothing for `kQuiet`, or `kLongest` passed.
    double peak = start;
    double queued = 0;
    const auto began = Clock::now();
    {
      Flood flood(fds);
      std::uint64_t lastRead = 0;
      auto lastGrowth = Clock::now();
      while (relay->receivedBytes() < kReadPerClient * clients && Clock::now() - lastGrowth < kQuiet &&
             Clock::now() - began < kLongest) {
        runEventsFor(std::chrono::milliseconds(100));
        peak = std::max(peak, residentMiB());
        if (relay->receivedBytes() != lastRead) {
          lastRead = relay->receivedBytes();
          lastGrowth = Clock::now();
        }
      }
      queued = relayKernelQueuedMiB(*relay->listeningPort());
      flood.stop();
    }
    const double floodSeconds = std::chrono::duration<double>(Clock::now() - began).count();
    const double floodEnd = residentMiB();
    peak = std::max(peak, floodEnd);
    const double read = static_cast<double>(relay->receivedBytes()) / (1024.0 * 1024.0);

    for (int fd : fds) close(fd);
    runEventsUntil([&] { return relay->connectionCount() == 0; }, std::chrono::seconds(60), "the clients to go");
    runEventsFor(std::chrono::seconds(1));
    const double closed = residentMiB();
    relay.reset();

    state.SetIterationTime(floodSeconds);
    state.counters["rss_start"] = start;
    state.counters["rss_peak"] = peak;
    state.counters["rss_flood_end"] = floodEnd;
    state.counters["rss_closed"] = closed;
    state.counters["relay_kernel_queued"] = queued;
    state.counters["relay_read"] = read;
  }
}

BENCHMARK(BM_RelayPingFlood)
    ->Arg(64)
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
