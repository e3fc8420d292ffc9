#include "platform/system/stop_signals.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace orvant::platform {
namespace {

std::mutex g_mutex;
std::condition_variable g_released;
int g_held = 0;
// A stop taken while a section was held, delivered when the last one ends.
int g_pending = 0;

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

// Delivers `signal` to the calling thread alone, with whatever disposition
// the process has: the default ends the process here and now; an ignored
// signal changes nothing.
void deliver(int signal) {
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signal);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  pthread_kill(pthread_self(), signal);
  pthread_sigmask(SIG_BLOCK, &one, nullptr);
}

[[noreturn]] void takeStopSignals(sigset_t set) {
  for (;;) {
    int signal = 0;
    if (sigwait(&set, &signal) != 0) continue;
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      if (g_held > 0) {
        // The thread that ends the last section delivers it, before it
        // does anything else.
        g_pending = signal;
        continue;
      }
    }
    deliver(signal);
  }
}

}  // namespace

int holdStopSignals() {
  const sigset_t set = stopSignals();
  if (const int error = pthread_sigmask(SIG_BLOCK, &set, nullptr); error != 0) return error;
  try {
    std::thread(takeStopSignals, set).detach();
  } catch (const std::system_error& error) {
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return error.code().value();
  }
  return 0;
}

UninterruptibleSection::UninterruptibleSection() {
  std::lock_guard<std::mutex> lock(g_mutex);
  ++g_held;
}

UninterruptibleSection::~UninterruptibleSection() {
  int pending = 0;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (--g_held == 0) pending = std::exchange(g_pending, 0);
  }
  g_released.notify_all();
  if (pending != 0) deliver(pending);
}

void waitForUninterruptibleSections() {
  std::unique_lock<std::mutex> lock(g_mutex);
  g_released.wait(lock, [] { return g_held == 0; });
}

}  // namespace orvant::platform
