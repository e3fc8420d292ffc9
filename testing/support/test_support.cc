/*
 * Test helpers for a temporary folder, a deadline-bound polling wait, whole-file I/O, /proc probes
 * and a scoped environment variable. TemporaryFolder makes its folder with mkdtemp and, when
 * destroyed, gives every folder inside it owner permissions again before removing it all,
 * swallowing errors so the destructor never throws. waitUntil polls a predicate against a steady
 * clock. The three /proc probes read this process's resident memory, whether another process is
 * gone or a zombie, and its shared pending-signal mask. ScopedEnv saves a variable's old value and
 * puts it back when destroyed.
 */
#include "testing/support/test_support.h"

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace orvant::test_support {

namespace fs = std::filesystem;

TemporaryFolder::TemporaryFolder() : TemporaryFolder(fs::temp_directory_path()) {}

TemporaryFolder::TemporaryFolder(const fs::path& base) {
  // mkdtemp rewrites the six trailing X's in place, so it needs the string's own writable buffer.
  std::string pattern = (base / "orvant-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("cannot make a temporary folder under " + base.string());
  }
  // Resolves symlinks in the base, so the path matches what the code under test resolves.
  path_ = fs::canonical(pattern);
}

TemporaryFolder::~TemporaryFolder() {
  std::error_code ec;
  // A test may have taken the write or search permission away from a folder,
  // which would leave its entries behind.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  // Iteration stops at the first error. Folders get owner rights first so their entries can be
  // listed and removed.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::error_code ignored;
    // is_directory follows links, so without the is_symlink test a link to an outside folder would
    // have that folder's permissions changed.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
  }
  fs::remove_all(path_, ec);
}

bool waitUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout,
               const std::function<void()>& betweenPolls) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!predicate()) {
    // The predicate is asked once more after the deadline, so a condition that came true during
    // the last pause still counts.
    if (std::chrono::steady_clock::now() >= deadline) return predicate();
    if (betweenPolls) {
      betweenPolls();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return true;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const fs::path& path, const std::string& bytes) {
  // A failing create_directories throws std::filesystem_error, not this function's runtime_error.
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  // Closing first makes a failed final flush show in the stream state checked next.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

long residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string word;
  while (status >> word) {
    if (word == "VmRSS:") {
      long kib = -1;
      status >> kib;
      return kib;
    }
  }
  return -1;
}

bool processGone(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  // No stat file, because the process was reaped or never existed, counts as gone.
  if (!std::getline(stat, text)) return true;
  // The command name in parentheses may hold spaces or ')', so the state letter is found two
  // characters after the last ')': in "7 (a) b) Z 1" it is 'Z'.
  const std::size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

bool signalPending(int pid, int signal) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("ShdPnd:", 0) != 0) continue;
    // ShdPnd holds a hex mask in which bit n-1 stands for signal n, so signal 15 is bit 14.
    const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
    return ((mask >> (signal - 1)) & 1u) != 0;
  }
  return false;
}

ScopedEnv::ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
  // old_ stays empty when the variable was unset, so the destructor unsets it again.
  if (const char* old = std::getenv(name)) old_ = old;
  apply(value);
}

ScopedEnv::~ScopedEnv() { apply(old_); }

void ScopedEnv::apply(const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), /*overwrite=*/1);
  } else {
    ::unsetenv(name_.c_str());
  }
  // tzset makes the C library reread TZ for later local-time conversions.
  if (name_ == "TZ") ::tzset();
}

}  // namespace orvant::test_support
