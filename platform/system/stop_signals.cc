#include "platform/system/stop_signals.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace orvant::platform {
namespace {

std::mutex g_mutex;
std::condition_variable g_released;
int g_held = 0;

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

[[noreturn]] void takeStopSignals(sigset_t set) {
  for (;;) {
    int signal = 0;
    if (sigwait(&set, &signal) != 0) continue;
    waitForUninterruptibleSections();
    // Delivered to this thread alone, with whatever disposition the process
    // has: the default ends it here; an ignored signal changes nothing.
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signal);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    pthread_kill(pthread_self(), signal);
    pthread_sigmask(SIG_BLOCK, &one, nullptr);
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
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    --g_held;
  }
  g_released.notify_all();
}

void waitForUninterruptibleSections() {
  std::unique_lock<std::mutex> lock(g_mutex);
  g_released.wait(lock, [] { return g_held == 0; });
}

}  // namespace orvant::platform
