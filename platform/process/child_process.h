// Running a helper program to its end: the one way this system starts a
// child process (the archive tool, the engine's self-test).
//
// The child is started without a shell, with an explicit argument list, in a
// process group of its own, with its standard output and standard error on
// one pipe and no other descriptor of ours open; its standard input and
// working directory are inherited. A thread of the run collects the pipe, so
// a child that writes a lot never blocks. The child is asked to end (SIGTERM
// to its group) when its deadline passes and killed (SIGKILL) after a grace
// period; it is always reaped. Whatever the child left running in its group
// is killed once the child has ended, and if this process dies first the
// kernel kills the child (parent-death signal), so no helper outlives the run.
//
// A failure to start (no pipe, no collector thread, no process, a program
// the system cannot execute) throws std::system_error and leaves nothing
// running. A wait that fails (for example while SIGCHLD is ignored, when the
// kernel reaps children by itself) is reported as `WaitOutcome::waitFailed`,
// never as a status the child did not give.
//
// Thread: `run` blocks its caller; any thread may call it, one run per call.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvant::process {

// Which part of a long output is kept in memory.
struct OutputLimit {
  enum class Keep {
    head,  // the first `bytes` bytes
    tail,  // the last `bytes` bytes, starting at a line start
  };
  Keep keep = Keep::head;
  std::size_t bytes = 1u << 20;
};

struct ChildRequest {
  std::filesystem::path program;
  std::vector<std::string> arguments;  // argv[1...]
  // Replaces the process environment ("NAME=value" entries) when given.
  std::optional<std::vector<std::string>> environment;
  // How long the child may run; none for no limit.
  std::optional<std::chrono::duration<double>> timeout;
  // Between SIGTERM and SIGKILL once the deadline has passed.
  std::chrono::duration<double> killGrace = std::chrono::milliseconds(500);
  OutputLimit outputLimit;
};

enum class WaitOutcome {
  exited,      // `status` holds the raw wait status
  waitFailed,  // the status could not be had; `waitError` says why
};

struct ChildResult {
  WaitOutcome outcome = WaitOutcome::waitFailed;
  int status = 0;     // raw wait status when exited
  int waitError = 0;  // errno of the failed wait
  bool timedOut = false;
  std::string output;  // the kept part of standard output and standard error
  bool outputCut = false;

  bool exitedZero() const;
  // The exit status when the child exited on its own (not by a signal).
  std::optional<int> exitStatus() const;
  // The exit status, or the number of the signal that ended the child; -1
  // when the wait failed.
  int terminationStatus() const;
  // The signal that ended the child, when one did.
  std::optional<int> terminatingSignal() const;
};

// Starts the program and waits for its end as described above. Throws
// std::system_error when it cannot be started.
ChildResult run(const ChildRequest& request);

// Gives SIGCHLD its default disposition and unblocks every signal of the
// calling thread. A program that starts children calls it first thing in
// `main`: whatever started it may have left SIGCHLD ignored (so the kernel
// reaps the children and their statuses are lost) or signals blocked (which
// its children would inherit). Returns 0, or the errno of the failure.
int resetInheritedSignals();

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or
// values past U+10FFFF).
bool isValidUtf8(std::string_view bytes);

}  // namespace orvant::process
