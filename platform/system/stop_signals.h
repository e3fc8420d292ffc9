// Work that a stop must not cut short: between a one-time request to a
// service and the moment its answer is kept, SIGINT, SIGTERM and SIGHUP wait.
//
// `holdStopSignals` blocks the three signals in the calling thread (and so in
// every thread started afterwards) and starts one thread that takes them with
// sigwait; no signal handler is installed. Taken outside a section, a signal
// is raised again at once with the process's disposition for it (the default
// ends the process, an ignored one stays ignored); taken while a section is
// held, the thread that ends the last section raises it as the section ends.
// Without `holdStopSignals` sections only count, and
// `waitForUninterruptibleSections` still waits.
//
// Thread: `holdStopSignals` once, from main, before any other thread starts;
// sections and the wait from any thread.
#pragma once

namespace orvant::platform {

// Returns 0, or the errno of the failure (the signals then stop the process
// as they always did).
int holdStopSignals();

// Holds back a stop while it lives.
class UninterruptibleSection {
 public:
  UninterruptibleSection();
  ~UninterruptibleSection();
  UninterruptibleSection(const UninterruptibleSection&) = delete;
  UninterruptibleSection& operator=(const UninterruptibleSection&) = delete;
};

// Returns once no section is held, for a process about to end on its own.
void waitForUninterruptibleSections();

}  // namespace orvant::platform
