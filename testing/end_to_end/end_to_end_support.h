// Equipment for running the whole bundle as a user starts it: a private home
// folder, the real launcher as a child process with its output in files, line
// clients for the two loopback protocols, and a look at the processes of the
// launcher's group.
//
// Thread: one object per test, used from the test's thread.
#ifndef ORVANT_TESTING_END_TO_END_END_TO_END_SUPPORT_H_
#define ORVANT_TESTING_END_TO_END_END_TO_END_SUPPORT_H_

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/support/test_support.h"

namespace orvant::end_to_end {

using Clock = std::chrono::steady_clock;

// Generous deadline for anything a healthy bundle does within a second or two
// (the sanitizer build and a loaded machine are much slower).
inline constexpr std::chrono::seconds kPatience{90};

// The built bundle (build/Orvant.app/Contents).
std::filesystem::path bundleContents();

// A fresh temporary folder, removed with everything in it.
using TempFolder = test_support::TemporaryFolder;

// Copies the built bundle into `folder` (as folder/Orvant.app), so a test
// runs a bundle that was moved away from where it was built.
std::filesystem::path copyBundle(const std::filesystem::path& folder);

// The environment of a user with a fresh home folder under `home`: every
// folder a program of the bundle writes to lies inside it, no display, Qt
// drawing off-screen, no session bus, no model service, the account token in
// a file (none stored). Tests add or remove variables before starting.
std::map<std::string, std::string> freshUserEnvironment(const std::filesystem::path& home);

// A child process with its standard output and error in files.
class Child {
 public:
  // Started in `workingFolder` when given, else in the test's own.
  Child(const std::filesystem::path& program, const std::vector<std::string>& arguments,
        const std::map<std::string, std::string>& environment, const std::filesystem::path& outputFolder,
        const std::optional<std::filesystem::path>& workingFolder = std::nullopt);
  ~Child();  // SIGKILL to the child and every process of its launcher's group, then reaped
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  std::string standardOutput() const;
  std::string standardError() const;
  // Waits until `found` holds for the standard output (or error); false at the deadline.
  bool waitForOutput(const std::function<bool(const std::string&)>& found, bool error = false) const;
  // The first JSON object line of standard output whose "state" is `state`.
  std::optional<nlohmann::json> statusLine(const std::string& state) const;
  void signal(int number) const;
  // Waits for the child's end; the wait status, or nullopt at the deadline.
  std::optional<int> waitForExit();
  // The processes whose process group is the group the launcher made for its
  // script (found from the launcher's child); empty when none.
  std::vector<pid_t> groupMembers() const;
  // The group of the launcher's script, once it runs; 0 before.
  pid_t scriptGroup();

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  pid_t scriptGroup_ = 0;
  std::filesystem::path out_, err_;
};

// Writes camera pictures for the test camera: the test portrait enlarged
// three times into a 1920x1080 frame with the face in the middle, as a webcam
// sees a user at arm's length (portraitFrame), and a black frame of that size
// (blankFrame). Throws std::runtime_error when the portrait is missing.
std::filesystem::path writePortraitFrame(const std::filesystem::path& folder);
std::filesystem::path writeBlankFrame(const std::filesystem::path& folder);

// Every process (by id) whose process group is `group`.
std::vector<pid_t> processesInGroup(pid_t group);
// The command name (/proc/PID/comm) of a process, "" when gone.
std::string commandName(pid_t pid);
// Names of the threads of a process.
std::vector<std::string> threadNames(pid_t pid);

// Every process of this user whose environment names `home` as HOME: what a
// start of the bundle with that home left running, wherever it went.
std::vector<pid_t> processesWithHome(const std::filesystem::path& home);

// An X server of the test's own (Xvfb) on a free display number, for what
// only a real display shows; stopped with the object.
class VirtualDisplay {
 public:
  // Throws std::runtime_error when Xvfb is missing or does not come up.
  VirtualDisplay();
  ~VirtualDisplay();
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;
  const std::string& name() const { return name_; }  // ":N"

  // Asks the top-level window titled `title` to close, as a window manager
  // does when the user clicks its close button (WM_DELETE_WINDOW), until it
  // is gone. Waits for the window to be shown; false at the deadline.
  bool closeWindowTitled(const std::string& title, Clock::time_point deadline) const;
  // Waits until a top-level window titled `title` is shown; false at the
  // deadline.
  bool waitForWindowTitled(const std::string& title, Clock::time_point deadline) const;

 private:
  pid_t pid_ = -1;
  std::string name_;
};

// A newline-delimited JSON client on 127.0.0.1.
class LineClient {
 public:
  // Connects, retrying until the deadline; false when nothing listened.
  bool connect(int port, Clock::time_point deadline);
  ~LineClient();
  void send(const nlohmann::json& message);
  // The next JSON line, or nullopt at the deadline or when the peer closed.
  std::optional<nlohmann::json> next(Clock::time_point deadline);
  // The next line whose "type" is `type`.
  std::optional<nlohmann::json> nextOfType(const std::string& type, Clock::time_point deadline);

 private:
  int fd_ = -1;
  std::string buffer_;
};

}  // namespace orvant::end_to_end

#endif  // ORVANT_TESTING_END_TO_END_END_TO_END_SUPPORT_H_
