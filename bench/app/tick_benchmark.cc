// One 60 Hz tick of the calibration application's controller with 100
// calibration profiles in the storage folder, both windows visible, an open
// accuracy run, an engine streaming gaze and a relay client streaming
// calibrated gaze. Ticks are paced at 60 Hz in real time so that the status
// page refresh (every 0.25 s) and the profile rescan (every 2 s) come at
// their real rate; only the tick itself is timed.
//
//   build/bench/app/vantrel_tick_benchmark
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <benchmark/benchmark.h>

#include "vantrel/app/app_delegate.h"
#include "vantrel/app/tests/app_test_support.h"
#include "vantrel/calibration/gaze_calibration_store.h"
#include "vantrel/ui/keyable_window.h"
#include "vantrel/ui/status_page.h"

namespace orvant {
namespace {

namespace fs = std::filesystem;
using namespace test_support;

fs::path makeHome() {
  char pattern[] = "/tmp/vantrel-tick-bench-XXXXXX";
  const char* made = mkdtemp(pattern);
  return made ? fs::path(made) : fs::path("/tmp/vantrel-tick-bench");
}

void BM_Tick(benchmark::State& state) {
  static const fs::path home = makeHome();
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  ensureQApplication();
  const fs::path store = GazeCalibrationStore::directory();
  fs::create_directories(store);
  for (int i = 0; i < 100; ++i) {
    std::ofstream(store / ("calibration_profile" + std::to_string(i) + ".json"))
        << R"({"accuracyMeanPx": 25, "ax": 1.1, "ay": 0.9, "bx": 0.01, "by": -0.02})";
  }

  ScriptedEngine engine("bench-model");
  AppEnvironment env;
  env.arguments = {"--remote", "127.0.0.1:" + std::to_string(engine.port()), "--windowed"};
  env.workingFolder = home;
  env.relayPort = 0;
  env.startTimer = false;
  AppDelegate app(env);
  app.applicationDidFinishLaunching();
  waitProcessingEvents([&] { return engine.connected() && app.relay()->listeningPort().has_value(); });
  RelayClient client(*app.relay()->listeningPort());
  waitProcessingEvents([&] { return client.connected(); });
  client.send({{"type", "command"}, {"name", "start_streaming"}});
  waitProcessingEvents([&] { return app.demand().hasDemand(); });
  app.showWindow();
  app.statusPage()->show();
  app.handleKey(CalibrationView::Key::accuracy);

  std::vector<double> micros;
  QElapsedTimer pace;
  pace.start();
  double x = 0.1;
  for (auto _ : state) {
    // Outside the timing: the engine's next sample and 1/60 s of events.
    x = x > 0.9 ? 0.1 : x + 0.01;
    engine.sendGaze(x, 0.5);
    const qint64 next = pace.elapsed() + 16;
    while (pace.elapsed() < next) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    auto start = std::chrono::steady_clock::now();
    app.tick();
    auto end = std::chrono::steady_clock::now();
    double seconds = std::chrono::duration<double>(end - start).count();
    micros.push_back(seconds * 1e6);
    state.SetIterationTime(seconds);
  }
  // Which ticks were slow: the first ones build the status page's picker,
  // every 2 s a profile rescan reads the 100 files again.
  size_t over1ms = 0;
  size_t worstIndex = 0;
  for (size_t i = 0; i < micros.size(); ++i) {
    over1ms += micros[i] > 1000 ? 1 : 0;
    if (micros[i] > micros[worstIndex]) worstIndex = i;
  }
  state.counters["ticks_over_1ms"] = static_cast<double>(over1ms);
  state.counters["worst_tick_index"] = static_cast<double>(worstIndex);
  std::sort(micros.begin(), micros.end());
  if (!micros.empty()) {
    state.counters["median_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
    state.counters["worst_us"] = micros.back();
  }
  size_t gaze = 0;
  for (const auto& m : client.messages()) gaze += m.is_object() && m.value("type", "") == "gaze" ? 1 : 0;
  state.counters["relay_gaze_lines"] = static_cast<double>(gaze);
  state.counters["profiles"] = static_cast<double>(app.profiles().size());
}

BENCHMARK(BM_Tick)->UseManualTime()->Iterations(900)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace orvant

BENCHMARK_MAIN();
