// Work that a stop must not cut short: between a one-time request to a
// service and the moment its answer is kept, SIGINT, SIGTERM and SIGHUP wait,
// for a bounded time.
//
// `holdStopSignals` blocks the three signals in the calling thread (and so in
// every thread started afterwards) and starts one thread that takes them with
// sigwait, and one that ends a stop that waited too long; no signal handler is
// installed.
// - A signal whose disposition is "ignore" is taken and dropped: it is never
//   the stop that is held.
// - Taken outside a section, a signal is raised again at once with the
//   process's disposition for it (the default ends the process).
// - Taken while a section is held, it is held: the first such stop is the one
//   delivered later, and a later signal never replaces it. It is delivered by
//   the thread that ends the last section, as the section ends, or, when
//   every section still held has made it wait its bound, by the process
//   itself then. A stop that meets a section says the section's notice once;
//   one that runs out of time says the newest section's `givenUp` first, and
//   is then delivered whatever begins or ends meanwhile.
// Delivery happens with the sections' lock held, so no section begins
// between the decision and the end of the process. The default disposition
// ends the process there and then.
// Without `holdStopSignals` sections only count, and
// `waitForUninterruptibleSections` still waits.
//
// Thread: `holdStopSignals` once, from main, before any other thread starts;
// sections and the wait from any thread. `say` is called on the signal
// thread, on the thread that ends a stop that waited too long, on a thread
// that begins a section or on the waiting thread, without the sections'
// lock.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace orvant::platform {

// Returns 0, or the errno of the failure (the signals then stop the process
// as they always did). `say` gets a section's notice when a stop (or a wait
// for the sections) first meets it.
int holdStopSignals(std::function<void(std::string_view)> say = nullptr);

// Holds back a stop while it lives, at most `stopWaitsAtMost` from the later
// of the stop and the section's start. `notice` says what the stop waits for
// and for how long; it is said when a stop meets the section. `givenUp`, when
// not empty, says what is lost when the bound ends the wait before the
// section does; it is said once, just before the process ends.
class UninterruptibleSection {
 public:
  UninterruptibleSection(std::string notice, std::chrono::milliseconds stopWaitsAtMost, std::string givenUp = {});
  ~UninterruptibleSection();
  UninterruptibleSection(const UninterruptibleSection&) = delete;
  UninterruptibleSection& operator=(const UninterruptibleSection&) = delete;
};

// Returns once no section is held, or once every section held has waited its
// bound from this call, for a process about to end on its own. Says the
// newest section's notice when it has to wait, and its `givenUp` when it
// returns at the bound.
void waitForUninterruptibleSections();

}  // namespace orvant::platform
