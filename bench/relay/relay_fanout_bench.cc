// Fan-out of the calibrated gaze relay: N clients on loopback ask for gaze
// ("start_streaming") while an engine stand-in makes a new sample every
// 1/60 s. For a few seconds of wall time the benchmark measures:
//   relay_cpu      CPU seconds of the relay thread per wall second
//   main_cpu       CPU seconds of the main thread (which answers every
//                  provider call) per wall second
//   provider_cpu   seconds spent inside the provider itself per wall second
//   provider_calls_s   provider calls per second (ideal: 60 per client)
//   relay_us_per_call, main_us_per_call  CPU of each thread per provider call
//   msgs_per_client_s  gaze lines received per client per second (goal 60)
//   repeats        gaze lines that repeated a sample already received (goal 0)
//   no_face        "no_face" lines received (none expected)
//   delay_p50_ms, delay_p99_ms  from the sample's creation to its receipt
//
//   build/bench/relay/relay_fanout_bench
//
// Clients are read on a thread of their own with epoll; the main thread runs
// the Qt event loop as the application does.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <benchmark/benchmark.h>

#include "vantrel/log/log.h"
#include "vantrel/relay/gaze_relay_server.h"

namespace {

using namespace orvant;
using Clock = std::chrono::steady_clock;

constexpr double kMeasureSeconds = 4.0;
constexpr double kWarmUpSeconds = 1.0;
constexpr std::size_t kMaxSamples = 1 << 16;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "relay_fanout_bench: %s\n", what.c_str());
  std::exit(1);
}

double secondsNow() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

double threadCpuSeconds() {
  timespec spec{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &spec);
  return static_cast<double>(spec.tv_sec) + static_cast<double>(spec.tv_nsec) * 1e-9;
}

// CPU seconds (user + system) of the thread of this process named `name`
// (as the kernel keeps it: at most 15 characters).
double namedThreadCpuSeconds(const std::string& name) {
  const std::string wanted = name.substr(0, 15);
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string threadName;
    std::getline(comm, threadName);
    if (threadName != wanted) continue;
    std::ifstream statFile(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
    // Fields after the parenthesised name: state is field 3, utime 14, stime 15.
    const std::size_t close = stat.rfind(')');
    std::vector<std::string> fields;
    std::size_t at = close + 2;
    while (at < stat.size()) {
      const std::size_t space = stat.find(' ', at);
      fields.push_back(stat.substr(at, space - at));
      if (space == std::string::npos) break;
      at = space + 1;
    }
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    return (std::stod(fields[11]) + std::stod(fields[12])) / ticks;
  }
  fail("no thread named " + name);
}

// The engine stand-in: a new sample every 1/60 s, its creation time kept by
// sequence number.
struct Samples {
  std::vector<std::atomic<double>> createdAt = std::vector<std::atomic<double>>(kMaxSamples);
  std::atomic<std::uint64_t> latest{0};
  std::atomic<bool> running{true};
  std::thread thread;

  void start() {
    thread = std::thread([this] {
      const auto period = std::chrono::nanoseconds(1'000'000'000 / 60);
      auto next = Clock::now();
      std::uint64_t seq = 0;
      while (running.load()) {
        ++seq;
        createdAt[seq % kMaxSamples].store(secondsNow());
        latest.store(seq);
        next += period;
        std::this_thread::sleep_until(next);
      }
    });
  }
  void stop() {
    running.store(false);
    thread.join();
  }
};

struct ClientStats {
  std::string pending;
  std::uint64_t lastSeq = 0;
  std::uint64_t received = 0;
  std::uint64_t repeats = 0;
  std::uint64_t noFace = 0;
};

// Reads every client on one thread; counts only while `measuring` is set.
class Readers {
 public:
  Readers(std::vector<int> fds, Samples& samples) : fds_(std::move(fds)), samples_(samples), stats_(fds_.size()) {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    for (std::size_t i = 0; i < fds_.size(); ++i) {
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.u64 = i;
      epoll_ctl(epoll_, EPOLL_CTL_ADD, fds_[i], &event);
    }
    delays_.reserve(static_cast<std::size_t>(fds_.size() * 60 * (kMeasureSeconds + 1)));
    thread_ = std::thread([this] { run(); });
  }
  ~Readers() {
    running_.store(false);
    thread_.join();
    close(epoll_);
  }
  void setMeasuring(bool on) { measuring_.store(on); }
  const std::vector<ClientStats>& stats() const { return stats_; }
  std::vector<double>& delays() { return delays_; }

 private:
  void run() {
    std::vector<epoll_event> events(256);
    char chunk[65536];
    while (running_.load()) {
      const int count = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 20);
      for (int e = 0; e < count; ++e) {
        const std::size_t index = events[e].data.u64;
        const ssize_t n = recv(fds_[index], chunk, sizeof chunk, MSG_DONTWAIT);
        if (n <= 0) continue;
        const double now = secondsNow();
        ClientStats& client = stats_[index];
        client.pending.append(chunk, static_cast<std::size_t>(n));
        std::size_t feed;
        while ((feed = client.pending.find('\n')) != std::string::npos) {
          handle(client, std::string_view(client.pending).substr(0, feed), now);
          client.pending.erase(0, feed + 1);
        }
      }
    }
  }

  void handle(ClientStats& client, std::string_view line, double now) {
    if (!measuring_.load()) return;
    if (line.find("\"no_face\"") != std::string_view::npos) {
      ++client.noFace;
      return;
    }
    const std::size_t at = line.find("\"seq\":");
    if (at == std::string_view::npos) return;
    const std::uint64_t seq = std::strtoull(line.data() + at + 6, nullptr, 10);
    ++client.received;
    if (seq <= client.lastSeq) ++client.repeats;
    client.lastSeq = seq;
    delays_.push_back(now - samples_.createdAt[seq % kMaxSamples].load());
  }

  std::vector<int> fds_;
  Samples& samples_;
  std::vector<ClientStats> stats_;
  std::vector<double> delays_;
  int epoll_ = -1;
  std::atomic<bool> running_{true};
  std::atomic<bool> measuring_{false};
  std::thread thread_;
};

int connectClient(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("connect failed");
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void runEvents(double seconds) {
  QEventLoop loop;
  QTimer::singleShot(static_cast<int>(seconds * 1000), Qt::PreciseTimer, &loop, [&] { loop.quit(); });
  loop.exec();
}

double percentile(std::vector<double>& values, double p) {
  if (values.empty()) return 0;
  const std::size_t index = std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(index), values.end());
  return values[index];
}

void BM_RelayFanOut(benchmark::State& state) {
  const auto clients = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    Samples samples;
    std::atomic<double> providerSeconds{0};
    std::atomic<std::uint64_t> providerCalls{0};
    GazeRelayServer server(
        0,
        [&]() -> std::optional<ServedGaze> {
          const auto begin = Clock::now();
          const std::uint64_t seq = samples.latest.load();
          std::optional<ServedGaze> gaze;
          if (seq != 0) gaze = ServedGaze{0.5, 0.25, "tracking", seq, 21.5};
          providerSeconds.store(providerSeconds.load() +
                                std::chrono::duration<double>(Clock::now() - begin).count());
          providerCalls.fetch_add(1);
          return gaze;
        },
        [](std::uint64_t, bool) {});
    server.start();
    while (!server.listeningPort()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    samples.start();

    std::vector<int> fds;
    for (std::size_t i = 0; i < clients; ++i) {
      fds.push_back(connectClient(*server.listeningPort()));
      // Keep the listener's backlog short while connecting.
      if (i % 32 == 31) QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
    auto readers = std::make_unique<Readers>(fds, samples);
    const std::string start = "{\"type\":\"command\",\"name\":\"start_streaming\"}\n";
    for (int fd : fds) {
      if (send(fd, start.data(), start.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(start.size())) {
        fail("send failed");
      }
    }
    runEvents(kWarmUpSeconds);

    readers->setMeasuring(true);
    const double relayBefore = namedThreadCpuSeconds("gaze.relay.server");
    const double mainBefore = threadCpuSeconds();
    const double providerBefore = providerSeconds.load();
    const std::uint64_t callsBefore = providerCalls.load();
    const double wallBefore = secondsNow();
    runEvents(kMeasureSeconds);
    const double wall = secondsNow() - wallBefore;
    const double relayCpu = namedThreadCpuSeconds("gaze.relay.server") - relayBefore;
    const double mainCpu = threadCpuSeconds() - mainBefore;
    const double providerCpu = providerSeconds.load() - providerBefore;
    const std::uint64_t calls = providerCalls.load() - callsBefore;
    readers->setMeasuring(false);

    std::uint64_t received = 0, repeats = 0, noFace = 0;
    for (const ClientStats& client : readers->stats()) {
      received += client.received;
      repeats += client.repeats;
      noFace += client.noFace;
    }
    std::vector<double>& delays = readers->delays();
    state.counters["relay_cpu"] = relayCpu / wall;
    state.counters["main_cpu"] = mainCpu / wall;
    state.counters["provider_cpu"] = providerCpu / wall;
    state.counters["provider_calls_s"] = static_cast<double>(calls) / wall;
    // Where the time of one send-timer tick goes: CPU of each thread per call.
    state.counters["relay_us_per_call"] = calls ? relayCpu / static_cast<double>(calls) * 1e6 : 0;
    state.counters["main_us_per_call"] = calls ? mainCpu / static_cast<double>(calls) * 1e6 : 0;
    state.counters["msgs_per_client_s"] = static_cast<double>(received) / static_cast<double>(clients) / wall;
    state.counters["repeats"] = static_cast<double>(repeats);
    state.counters["no_face"] = static_cast<double>(noFace);
    state.counters["delay_p50_ms"] = percentile(delays, 0.5) * 1000;
    state.counters["delay_p99_ms"] = percentile(delays, 0.99) * 1000;
    state.SetIterationTime(wall);

    samples.stop();
    // Readers end before their descriptors are closed.
    readers.reset();
    for (int fd : fds) close(fd);
  }
}

BENCHMARK(BM_RelayFanOut)->Arg(10)->Arg(100)->Arg(1000)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  // Two descriptors per client live in this process.
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  QCoreApplication app(argc, argv);
  // A thousand "client connected" lines would only slow the run down.
  setLogSinkForTesting([](const std::string&) {});
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
