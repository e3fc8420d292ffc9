#include "platform/system/stop_signals.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace orvant::platform {
namespace {

using Clock = std::chrono::steady_clock;

struct HeldSection {
  const UninterruptibleSection* owner;
  std::string notice;
  std::chrono::milliseconds bound;
  Clock::time_point began;
  std::string givenUp;
};

struct State {
  std::mutex mutex;
  // Signalled whenever a section begins or ends or a stop is held.
  std::condition_variable changed;
  std::list<HeldSection> sections;
  // The first stop taken while a section was held, and when it came.
  int pending = 0;
  Clock::time_point stopAt;
  // Set once a held stop has waited its bound and is on its way out: a
  // section that begins meanwhile no longer holds it back.
  bool givingUp = false;
  std::function<void(std::string_view)> say;
};

// Never destroyed: the signal threads wait on it until the process ends,
// and a condition variable destroyed at exit under a waiting thread would
// hold the exit up.
State& state() {
  static State* const kState = new State;
  return *kState;
}

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

bool ignored(int signal) {
  struct sigaction action {};
  return ::sigaction(signal, nullptr, &action) == 0 && !(action.sa_flags & SA_SIGINFO) &&
         action.sa_handler == SIG_IGN;
}

// Delivers `signal` to the calling thread alone, with whatever disposition
// the process has: the default ends the process here and now.
void deliver(int signal) {
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signal);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  pthread_kill(pthread_self(), signal);
  pthread_sigmask(SIG_BLOCK, &one, nullptr);
}

// The notice of the section begun last, "" when none is held. With
// state().mutex held.
std::string newestNotice() { return state().sections.empty() ? std::string() : state().sections.back().notice; }

// What the section begun last loses when its wait is given up. With
// state().mutex held.
std::string newestGivenUp() { return state().sections.empty() ? std::string() : state().sections.back().givenUp; }

// Says `notice` without the lock held, so that a slow reader of the line
// never holds up a section's end or a stop's delivery. `say` is set once,
// before the threads that call this start.
void say(const std::string& notice) {
  if (state().say && !notice.empty()) state().say(notice);
}

// When a wait that began at `from` has waited every held section's bound:
// each section counts from the later of `from` and its own start. With
// state().mutex held.
Clock::time_point deadlineFor(Clock::time_point from) {
  Clock::time_point deadline = from;
  for (const HeldSection& section : state().sections) {
    deadline = std::max(deadline, std::max(from, section.began) + section.bound);
  }
  return deadline;
}

[[noreturn]] void takeStopSignals(sigset_t set) {
  for (;;) {
    int signal = 0;
    if (sigwait(&set, &signal) != 0) continue;
    std::string notice;
    {
      std::lock_guard<std::mutex> lock(state().mutex);
      if (ignored(signal)) continue;
      if (state().sections.empty()) {
        deliver(signal);
        continue;
      }
      // The first stop stays the one that ends the process.
      if (state().pending != 0) continue;
      state().pending = signal;
      state().stopAt = Clock::now();
      notice = newestNotice();
      state().changed.notify_all();
    }
    say(notice);
  }
}

// Ends the process with the held stop once it has waited every held
// section's bound, after saying what is given up. The line is said without
// the lock; a section that ends meanwhile delivers the stop itself, and one
// that begins meanwhile (a save after an answer that came too late) does not
// hold it back again, so what was said stays true.
[[noreturn]] void endStopsThatWaitedTooLong() {
  std::unique_lock<std::mutex> lock(state().mutex);
  for (;;) {
    if (state().pending == 0 || (state().sections.empty() && !state().givingUp)) {
      state().changed.wait(lock);
      continue;
    }
    if (!state().givingUp) {
      const Clock::time_point deadline = deadlineFor(state().stopAt);
      if (Clock::now() < deadline) {
        state().changed.wait_until(lock, deadline);
        continue;
      }
      state().givingUp = true;
      const std::string givenUp = newestGivenUp();
      lock.unlock();
      say(givenUp);
      lock.lock();
      continue;
    }
    state().givingUp = false;
    deliver(std::exchange(state().pending, 0));
    state().changed.notify_all();
  }
}

}  // namespace

int holdStopSignals(std::function<void(std::string_view)> say) {
  const sigset_t set = stopSignals();
  if (const int error = pthread_sigmask(SIG_BLOCK, &set, nullptr); error != 0) return error;
  {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().say = std::move(say);
  }
  try {
    std::thread(endStopsThatWaitedTooLong).detach();
    std::thread(takeStopSignals, set).detach();
  } catch (const std::system_error& error) {
    // Held stops could not end the process in time (or at all): the signals
    // stop it as they always did.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return error.code().value();
  }
  return 0;
}

UninterruptibleSection::UninterruptibleSection(std::string notice, std::chrono::milliseconds stopWaitsAtMost,
                                               std::string givenUp) {
  std::string heldFor;
  {
    std::lock_guard<std::mutex> lock(state().mutex);
    // A stop already held now waits for this section too: say what for.
    if (state().pending != 0 && !state().givingUp) heldFor = notice;
    state().sections.push_back({this, std::move(notice), stopWaitsAtMost, Clock::now(), std::move(givenUp)});
    state().changed.notify_all();
  }
  say(heldFor);
}

UninterruptibleSection::~UninterruptibleSection() {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().sections.remove_if([this](const HeldSection& section) { return section.owner == this; });
  // Before anyone waiting for the sections wakes: a process that ends after
  // its last section ends with the held stop, not on its own.
  if (state().sections.empty() && state().pending != 0) {
    state().givingUp = false;
    deliver(std::exchange(state().pending, 0));
  }
  state().changed.notify_all();
}

void waitForUninterruptibleSections() {
  const Clock::time_point from = Clock::now();
  std::unique_lock<std::mutex> lock(state().mutex);
  if (state().sections.empty() && !state().givingUp) return;
  const std::string notice = newestNotice();
  lock.unlock();
  say(notice);
  lock.lock();
  // A held stop that is on its way out ends the process with its signal, not
  // this wait with the caller's status.
  while (!state().sections.empty() || state().givingUp) {
    const Clock::time_point deadline = deadlineFor(from);
    if (Clock::now() >= deadline && !state().givingUp) {
      const std::string givenUp = newestGivenUp();
      lock.unlock();
      say(givenUp);
      return;
    }
    if (state().givingUp) {
      state().changed.wait(lock);
    } else {
      state().changed.wait_until(lock, deadline);
    }
  }
}

}  // namespace orvant::platform
