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
  std::string closing;
};

struct State {
  std::mutex mutex;
  // Signalled whenever a section begins or ends or a stop is held.
  std::condition_variable changed;
  std::list<HeldSection> sections;
  // The first stop taken while a section was held, and when it came.
  int pending = 0;
  Clock::time_point stopAt;
  // Threads in waitForUninterruptibleSections: they said what they wait for.
  int waiting = 0;
  // Set once a wait was given up and said so: the process is on its way out.
  bool gaveUp = false;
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

// Says `line` with state().mutex held: what is said and what then happens
// (a stop delivered, a section ended) are one step, in the order said. `say`
// is set once, before the threads that call this start.
void sayHeld(const std::string& line) {
  if (state().say && !line.empty()) state().say(line);
}

// Whether a line about the sections' end is wanted: somebody was told that
// the process waits for them. With state().mutex held.
bool someoneWaits() { return (state().pending != 0 || state().waiting > 0) && !state().gaveUp; }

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

// Gives the sections up: says what the newest one loses and delivers the
// held stop, if any, without letting go of state().mutex in between. With
// the default disposition the process ends here. Without a held stop the
// caller ends it, and until then no section may end.
void giveUp() {
  sayHeld(state().sections.empty() ? std::string() : state().sections.back().givenUp);
  if (state().pending != 0) {
    // Still here only when a handler took the signal: the process goes on.
    deliver(std::exchange(state().pending, 0));
  } else {
    state().gaveUp = true;
  }
  state().changed.notify_all();
}

[[noreturn]] void takeStopSignals(sigset_t set) {
  for (;;) {
    int signal = 0;
    if (sigwait(&set, &signal) != 0) continue;
    std::lock_guard<std::mutex> lock(state().mutex);
    if (ignored(signal)) continue;
    // Outside a section, or once the sections were given up, a stop ends
    // the process as it always would.
    if (state().sections.empty() || state().gaveUp) {
      deliver(signal);
      continue;
    }
    // The first stop stays the one that ends the process.
    if (state().pending != 0) continue;
    state().pending = signal;
    state().stopAt = Clock::now();
    if (state().waiting == 0) sayHeld(newestNotice());
    state().changed.notify_all();
  }
}

// Ends the process with the held stop once it has waited every held
// section's bound.
[[noreturn]] void endStopsThatWaitedTooLong() {
  std::unique_lock<std::mutex> lock(state().mutex);
  for (;;) {
    if (state().pending == 0 || state().sections.empty()) {
      state().changed.wait(lock);
      continue;
    }
    const Clock::time_point deadline = deadlineFor(state().stopAt);
    if (Clock::now() < deadline) {
      state().changed.wait_until(lock, deadline);
      continue;
    }
    giveUp();
  }
}

// Ends the section of `owner`, saying how it ended when someone waits for it
// and delivering the held stop when it was the last. With state().mutex held.
void endSection(std::unique_lock<std::mutex>& lock, const UninterruptibleSection* owner) {
  // After the wait was given up the process is on its way out; whatever this
  // thread would do after its section must not happen.
  while (state().gaveUp) state().changed.wait(lock);
  const auto section = std::find_if(state().sections.begin(), state().sections.end(),
                                    [owner](const HeldSection& held) { return held.owner == owner; });
  if (section == state().sections.end()) return;
  if (someoneWaits()) sayHeld(section->closing);
  state().sections.erase(section);
  // Before anyone waiting for the sections wakes: a process that ends after
  // its last section ends with the held stop, not on its own.
  if (state().sections.empty() && state().pending != 0) deliver(std::exchange(state().pending, 0));
  state().changed.notify_all();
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
  std::lock_guard<std::mutex> lock(state().mutex);
  // A stop already held, or a wait under way, now waits for this section
  // too: say what for.
  if (someoneWaits()) sayHeld(notice);
  state().sections.push_back({this, std::move(notice), stopWaitsAtMost, Clock::now(), std::move(givenUp), {}});
  state().changed.notify_all();
}

UninterruptibleSection::~UninterruptibleSection() {
  std::unique_lock<std::mutex> lock(state().mutex);
  endSection(lock, this);
}

void UninterruptibleSection::setClosingLine(std::string line) {
  std::lock_guard<std::mutex> lock(state().mutex);
  for (HeldSection& section : state().sections) {
    if (section.owner == this) section.closing = std::move(line);
  }
}

void waitForUninterruptibleSections() {
  const Clock::time_point from = Clock::now();
  std::unique_lock<std::mutex> lock(state().mutex);
  if (state().sections.empty() || state().gaveUp) return;
  // A held stop has said what it waits for already.
  if (state().pending == 0 && state().waiting == 0) sayHeld(newestNotice());
  ++state().waiting;
  while (!state().sections.empty() && !state().gaveUp) {
    const Clock::time_point deadline = deadlineFor(from);
    if (Clock::now() >= deadline) {
      giveUp();
      break;
    }
    state().changed.wait_until(lock, deadline);
  }
  --state().waiting;
}

}  // namespace orvant::platform
