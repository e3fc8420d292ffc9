// Test equipment every test binary links: a private temporary folder per
// test, and a wait for a condition with a deadline instead of a fixed sleep.
//
// Thread: `TemporaryFolder` is made and destroyed on one thread; `waitUntil`
// runs on the calling thread and calls its predicate there.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace orvant::test_support {

// A new, empty folder (mode 0700, so no other user can look in) under the
// system's temporary folder, or under `base`, removed with everything in it
// when the object goes. The path is canonical, so tests may compare it with
// paths the code under test resolved. Folders inside that a test made
// read-only are opened up again before the removal. Throws
// std::runtime_error when no folder can be made.
class TemporaryFolder {
 public:
  TemporaryFolder();
  explicit TemporaryFolder(const std::filesystem::path& base);
  ~TemporaryFolder();
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // path() / name, as a shorthand for the files of a test.
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Long enough for anything a healthy program does within a second, also in
// the sanitizer build on a loaded machine.
inline constexpr std::chrono::milliseconds kDefaultWait = std::chrono::seconds(20);

// Calls `predicate` until it holds or `timeout` has passed, and returns its
// last answer. Between two calls it runs `betweenPolls` when given (a test on
// an event loop passes a call that processes events), else it pauses for a
// millisecond.
bool waitUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout = kDefaultWait,
               const std::function<void()>& betweenPolls = {});

// A whole file's bytes; throws std::runtime_error when it cannot be read.
std::string readFile(const std::filesystem::path& path);
// Writes `bytes` as the whole file, making its parent folders first; throws
// std::runtime_error when it cannot be written.
void writeFile(const std::filesystem::path& path, const std::string& bytes);

// This process's resident memory in KiB (VmRSS), or -1 when it cannot be read.
long residentKiB();

// True once process `pid` is gone, or is only a zombie waiting for its
// parent to collect it.
bool processGone(int pid);

// Whether `signal` was sent to process `pid` and is still waiting there,
// blocked in every thread and not yet taken (by sigwait, say).
bool signalPending(int pid, int signal);

// Sets (or, with no value, unsets) one environment variable and puts the old
// value back when it goes; "TZ" takes effect at once.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void apply(const std::optional<std::string>& value);

  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace orvant::test_support
