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
//   the thread that ends the last section, as the section ends, or, once
//   every section still held has made it wait its bound, by whichever thread
//   sees that first: the one that ends such stops or one waiting in
//   `waitForUninterruptibleSections`. A stop that meets a section says the
//   section's notice once.
// - How a section ends, or that it was given up, is said once: a section
//   that ends while a stop is held (or while a wait for the sections is under
//   way) says its closing line, and a wait that runs out says the newest
//   section's `givenUp`. Saying that line and delivering the stop are one
//   step under the sections' lock: no section begins or ends between them,
//   so what was said stays true. A slow reader of the line delays the end;
//   it never changes what happens.
// The default disposition ends the process with the held stop's signal.
// Without `holdStopSignals` sections only count, and
// `waitForUninterruptibleSections` still waits.
//
// Thread: `holdStopSignals` once, from main, before any other thread starts;
// sections and the wait from any thread. `say` is called with the sections'
// lock held, on the signal thread, on the thread that ends a stop that waited
// too long, on a thread that begins or ends a section or on the waiting
// thread; it must not begin or end a section.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace orvant::platform {

// Returns 0, or the errno of the failure (the signals then stop the process
// as they always did). `say` gets a section's notice when a stop (or a wait
// for the sections) first meets it, and the line that says how it ended.
int holdStopSignals(std::function<void(std::string_view)> say = nullptr);

// Holds back a stop while it lives, at most `stopWaitsAtMost` from the later
// of the stop and the section's start. `notice` says what the stop waits for
// and for how long; it is said when a stop meets the section. `givenUp`, when
// not empty, says what is lost when the bound ends the wait before the
// section does; it is said once, just before the process ends.
class UninterruptibleSection {
 public:
  UninterruptibleSection(std::string notice, std::chrono::milliseconds stopWaitsAtMost, std::string givenUp = {});
  // Once a wait for the sections has given up, a section can no longer end:
  // the thread that ends it waits here until the process ends, so nothing
  // it would do next happens after a line that said it was lost.
  ~UninterruptibleSection();
  UninterruptibleSection(const UninterruptibleSection&) = delete;
  UninterruptibleSection& operator=(const UninterruptibleSection&) = delete;

  // What to say of how the section's work ended when it ends while a stop is
  // held or a wait for the sections is under way; said just before the held
  // stop is delivered, and not at all after the wait was given up.
  void setClosingLine(std::string line);
};

// Returns once no section is held, or once every section held has waited its
// bound from this call, for a process about to end on its own. Says the
// newest section's notice when it has to wait, unless a held stop said it
// already, and its `givenUp` when it gives up at the bound; a stop held by
// then is delivered there and then, so the process ends with its signal.
void waitForUninterruptibleSections();

}  // namespace orvant::platform
