// Helpers for tests that use the keychain stand-in: whether a secret store can
// be reached at all, a service name of one's own, a count of the items that
// the stand-in's interface does not offer, and the desktops a user may have,
// each with a real session bus and a real gnome-keyring of its own.
//
// Thread: test code only; any thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvant::keychain_testing {

// False when the process has no session bus to find a Secret Service on; the
// test runner script provides one with an unlocked keyring.
bool secretServiceConfigured();

// "com.brackwater.Orvant.test.", the name and a random suffix: one service per
// test keeps parallel test processes apart.
std::string uniqueService(std::string_view name);

// Stores an item like the stand-in's, but in the Secret Service's session
// collection rather than the default one, as another program might have.
bool storeInSessionCollection(std::string_view service, std::string_view account, std::string_view data);

// How many items carry this service and account; none when the store fails.
std::optional<std::size_t> countItems(std::string_view service, std::string_view account);

// Locks the Secret Service's default collection, as a desktop does when the
// screen locks or the user logs in without the keyring's password.
bool lockDefaultCollection();

// Stops (SIGSTOP) the process that provides the Secret Service on the
// session bus, as a provider that hangs: every call to it waits for the
// bus's time limit. TestDesktop lets it go on again before it ends it.
bool freezeSecretService();

// One desktop for one test, in `folder`: a session bus of its own whose
// socket is "runtime/bus" there (so XDG_RUNTIME_DIR finds it too), started
// from a configuration that activates no service, so no prompter runs and
// every prompt is refused; and, where the desktop has one, a
// gnome-keyring-daemon on it with its keyrings in the folder. Everything it
// started ends with the object.
class TestDesktop {
 public:
  enum class Kind {
    unlockedKeyring,   // a login keyring, unlocked
    // The same login keyring after the keyring daemon started again without
    // its password (autologin, a window manager that starts gnome-keyring
    // on demand, a restart of the daemon): loaded from disk, locked, never
    // unlocked since. A Lock call leaves a keyring otherwise.
    lockedSinceLogin,
    noDefaultKeyring,  // gnome-keyring runs, but no keyring was ever made
    noSecretService,   // a bus on which nothing provides the Secret Service
    noBus,             // no session bus at all
  };

  // Throws std::runtime_error when the desktop cannot be made.
  TestDesktop(Kind kind, const std::filesystem::path& folder);
  ~TestDesktop();
  TestDesktop(const TestDesktop&) = delete;
  TestDesktop& operator=(const TestDesktop&) = delete;

  Kind kind() const { return kind_; }

  // Stops the keyring daemon of an unlockedKeyring or lockedSinceLogin
  // desktop and starts it again over the same keyring folder, with its
  // password for unlockedKeyring and without it for lockedSinceLogin, as a
  // log-out and a login of that kind would. Throws std::runtime_error when
  // the keyring does not come back in that state.
  void restartKeyring(Kind kind);

  // The variables a program on this desktop sees: XDG_RUNTIME_DIR, and
  // DBUS_SESSION_BUS_ADDRESS where there is a bus. Merge over the rest.
  std::map<std::string, std::string> environment() const;
  // The same, with these variables removed where the desktop has no bus.
  std::vector<std::string> unsetVariables() const;

 private:
  void startBus();
  void startKeyring(bool withPassword);
  void stopKeyring();
  void waitForName(const std::string& name, bool owned = true);
  void waitForDefaultCollection();
  bool defaultCollectionLocked();

  Kind kind_;
  std::filesystem::path folder_;
  std::filesystem::path runtime_;
  std::vector<pid_t> children_;
  pid_t keyring_ = -1;
};

// The desktops of one sequence of starts: one of each kind, made in the
// folder given when it is first needed and kept for the later starts. A
// lockedSinceLogin start runs on the unlockedKeyring desktop's keyring, its
// daemon started again without the password (and with it again for a later
// unlockedKeyring start), so it finds what the unlocked starts stored.
class TestDesktops {
 public:
  TestDesktop& on(TestDesktop::Kind kind, const std::filesystem::path& folderIfNew);

 private:
  std::map<TestDesktop::Kind, std::unique_ptr<TestDesktop>> desktops_;
};

}  // namespace orvant::keychain_testing
