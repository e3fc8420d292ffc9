/*
 * Sets up and drives throwaway desktops for keychain tests, and acts on whatever Secret Service
 * the current environment names. The free functions plant items in the session collection, count
 * matching items, lock the default collection, or stop the provider so that it keeps its bus name
 * but answers nothing. A TestDesktop keeps a scratch folder and, for every kind but noBus, runs
 * its own dbus-daemon and possibly a gnome-keyring-daemon there. Children are recorded in start
 * order and stopped in reverse. The keyring's process id is also kept on its own, so that it alone
 * can be restarted, locked or unlocked on a bus that stays up.
 */
#include "platform/keychain/keychain_test_support.h"

// The search for item paths is marked unstable; it is the one search that
// builds no item proxies (which GIO would leak), and only tests use it.
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <stdexcept>

#include "platform/keychain/generic_password_schema.h"
#include "testing/support/test_support.h"

namespace orvant::keychain_testing {
namespace fs = std::filesystem;
using test_support::readFile;
using test_support::waitUntil;
using test_support::writeFile;

// An address that is set but empty counts as none.
bool secretServiceConfigured() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return address != nullptr && *address != '\0';
}

// The random suffix keeps items of separate runs and tests apart in a shared keyring; for example,
// name "find" gives something like com.brackwater.Orvant.test.find.1234.
std::string uniqueService(std::string_view name) {
  std::random_device device;
  std::uniform_int_distribution<unsigned long long> digits;
  return "com.brackwater.Orvant.test." + std::string(name) + "." + std::to_string(digits(device));
}

bool storeInSessionCollection(std::string_view service, std::string_view account, std::string_view data) {
  const std::string serviceText(service);
  const std::string accountText(account);
  SecretValue* value = secret_value_new(data.data(), static_cast<gssize>(data.size()), "application/octet-stream");
  GError* error = nullptr;
  const gboolean stored =
      secret_password_store_binary_sync(genericPasswordSchema(), SECRET_COLLECTION_SESSION, "older copy", value, nullptr,
                                        &error, "service", serviceText.c_str(), "account", accountText.c_str(), nullptr);
  secret_value_unref(value);
  if (error != nullptr) g_error_free(error);
  return stored && error == nullptr;
}

// Returns nullopt when the Secret Service cannot be reached or the search fails, so a returned
// zero is a real answer that no item matches.
std::optional<std::size_t> countItems(std::string_view service, std::string_view account) {
  const SecretSchema& schema = *genericPasswordSchema();
  const std::string serviceText(service);
  const std::string accountText(account);
  GError* error = nullptr;
  SecretService* secretService = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  if (error != nullptr) {
    g_error_free(error);
    return std::nullopt;
  }
  GHashTable* attributes = secret_attributes_build(&schema, "service", serviceText.c_str(), "account",
                                                   accountText.c_str(), nullptr);
  gchar** unlocked = nullptr;
  gchar** locked = nullptr;
  // By service and account alone, as the stand-in searches.
  const gboolean searched = secret_service_search_for_dbus_paths_sync(secretService, /*schema=*/nullptr, attributes,
                                                                      nullptr, &unlocked, &locked, &error);
  g_hash_table_unref(attributes);
  g_object_unref(secretService);
  std::optional<std::size_t> count;
  if (searched && error == nullptr) {
    // A null array from the search counts as zero items.
    count = (unlocked != nullptr ? g_strv_length(unlocked) : 0) + (locked != nullptr ? g_strv_length(locked) : 0);
  }
  if (error != nullptr) g_error_free(error);
  g_strfreev(unlocked);
  g_strfreev(locked);
  return count;
}

// Looks up the collection behind the "default" alias and locks it. Any error is printed to stderr
// so that the test log shows why the lock failed.
bool lockDefaultCollection() {
  GError* error = nullptr;
  SecretService* secretService = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  if (error != nullptr) {
    g_error_free(error);
    return false;
  }
  gchar* alias = secret_service_read_alias_dbus_path_sync(secretService, "default", nullptr, &error);
  bool locked = false;
  if (error == nullptr && alias != nullptr) {
    const gchar* paths[] = {alias, nullptr};
    gchar** lockedPaths = nullptr;
    // The call returns how many objects it locked; with one path asked, only 1 means the
    // collection was locked.
    locked = secret_service_lock_dbus_paths_sync(secretService, paths, nullptr, &lockedPaths, &error) == 1;
    g_strfreev(lockedPaths);
  }
  if (error != nullptr) {
    std::fprintf(stderr, "lock: %s\n", error->message);
    g_error_free(error);
  }
  g_free(alias);
  g_object_unref(secretService);
  return locked;
}

// Asks the bus for the process id that owns org.freedesktop.secrets and sends it SIGSTOP. The pid
// > 1 check keeps kill away from a process group (0) and from init (1).
bool freezeSecretService() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    if (error != nullptr) g_error_free(error);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetConnectionUnixProcessID",
      g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      &error);
  g_object_unref(bus);
  if (reply == nullptr) {
    if (error != nullptr) g_error_free(error);
    return false;
  }
  guint32 pid = 0;
  g_variant_get(reply, "(u)", &pid);
  g_variant_unref(reply);
  return pid > 1 && ::kill(static_cast<pid_t>(pid), SIGSTOP) == 0;
}

namespace {

// Starts `argv` with the environment changed by `set` (and `unset`), its
// standard input from `input` when given, its output to `log`; returns the
// process id. The child gets a process group of its own.
pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& set,
            const std::optional<std::string>& input, const fs::path& log) {
  int inputPipe[2] = {-1, -1};
  if (input && ::pipe(inputPipe) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::setpgid(0, 0);
    for (const auto& [name, value] : set) ::setenv(name.c_str(), value.c_str(), 1);
    // Without input, standard input reads /dev/null, so the child never waits on the terminal.
    const int in = input ? inputPipe[0] : ::open("/dev/null", O_RDONLY);
    ::dup2(in, STDIN_FILENO);
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    // The child closes its copy of the write end; otherwise its read end would never reach end of
    // file.
    if (input) ::close(inputPipe[1]);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  // The parent writes the whole input and closes the pipe before returning, so the child reads the
  // input and then end of file. A failed write is ignored.
  if (input) {
    ::close(inputPipe[0]);
    (void)!::write(inputPipe[1], input->data(), input->size());
    ::close(inputPipe[1]);
  }
  return pid;
}

}  // namespace

TestDesktop::TestDesktop(Kind kind, const fs::path& folder)
    : kind_(kind), folder_(folder), runtime_(folder / "runtime") {
  fs::create_directories(runtime_);
  // XDG_RUNTIME_DIR must belong to the user alone, so the folder gets owner-only permissions.
  fs::permissions(runtime_, fs::perms::owner_all);
  if (kind_ == Kind::noBus) return;
  startBus();
  if (kind_ == Kind::unlockedKeyring || kind_ == Kind::lockedSinceLogin) startKeyring(/*withPassword=*/true);
  if (kind_ == Kind::noDefaultKeyring) startKeyring(/*withPassword=*/false);
  // The login keyring is made with the password first, as at the user's
  // first login; only a later start of the daemon can leave it locked.
  if (kind_ == Kind::lockedSinceLogin) {
    // kind_ is set to name the keyring that is running now, which was started with its password.
    // restartKeyring then accepts it and leaves kind_ as lockedSinceLogin.
    kind_ = Kind::unlockedKeyring;
    restartKeyring(Kind::lockedSinceLogin);
  }
}

// Switches between the two login-keyring kinds on the same bus. For a start without the password,
// it checks over the bus that the default collection came up locked, and throws with the daemon's
// log if it did not.
void TestDesktop::restartKeyring(Kind kind) {
  const auto withKeyring = [](Kind k) { return k == Kind::unlockedKeyring || k == Kind::lockedSinceLogin; };
  if (!withKeyring(kind) || !withKeyring(kind_)) {
    throw std::runtime_error("only a desktop with a login keyring can start its keyring again");
  }
  stopKeyring();
  // Only unlockedKeyring is started with the password; lockedSinceLogin starts without it.
  startKeyring(/*withPassword=*/kind == Kind::unlockedKeyring);
  if (kind == Kind::lockedSinceLogin) {
    waitForDefaultCollection();
    if (!defaultCollectionLocked()) {
      throw std::runtime_error("the login keyring is not locked after a start without its password: " +
                               readFile(folder_ / "keyring.log"));
    }
  }
  kind_ = kind;
}

void TestDesktop::stopKeyring() {
  // Signals the daemon's group and the daemon, reaps it, and removes it from children_. Waiting
  // for its bus name to leave keeps the next startKeyring from taking the old owner for the new
  // one.
  if (keyring_ < 0) return;
  ::kill(-keyring_, SIGTERM);
  ::kill(keyring_, SIGTERM);
  int status = 0;
  ::waitpid(keyring_, &status, 0);
  std::erase(children_, keyring_);
  keyring_ = -1;
  // The next daemon must not meet this one's name on the bus.
  waitForName("org.freedesktop.secrets", /*owned=*/false);
}

TestDesktop::~TestDesktop() {
  // The keyring first: it would otherwise see its bus go and log about it.
  for (auto it = children_.rbegin(); it != children_.rend(); ++it) {
    ::kill(-*it, SIGTERM);
    ::kill(*it, SIGTERM);
    // A keyring a test froze takes the SIGTERM once it runs again.
    ::kill(-*it, SIGCONT);
    int status = 0;
    ::waitpid(*it, &status, 0);
  }
}

void TestDesktop::startBus() {
  // An empty service folder gives the bus nothing to start on demand, so a Secret Service exists
  // only where a test started one.
  const fs::path services = folder_ / "no-services";
  fs::create_directories(services);
  const fs::path config = folder_ / "session.conf";
  writeFile(config,
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig>\n"
            "  <type>session</type>\n"
            "  <listen>unix:path=" + (runtime_ / "bus").string() + "</listen>\n"
            "  <auth>EXTERNAL</auth>\n"
            "  <servicedir>" + services.string() + "</servicedir>\n"
            "  <policy context=\"default\">\n"
            "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
            "    <allow eavesdrop=\"true\"/>\n"
            "    <allow own=\"*\"/>\n"
            "  </policy>\n"
            "</busconfig>\n");
  // The bus is the first child, so the destructor stops it last.
  children_.push_back(spawn({"dbus-daemon", "--nofork", "--config-file=" + config.string()}, {}, std::nullopt,
                            folder_ / "bus.log"));
  // The bus counts as ready once its socket file exists.
  if (!waitUntil([&] { return fs::exists(runtime_ / "bus"); })) {
    throw std::runtime_error("the test bus did not start: " + readFile(folder_ / "bus.log"));
  }
}

void TestDesktop::startKeyring(bool withPassword) {
  // A home and data folder of its own keep the daemon away from the real user's keyrings.
  const fs::path home = folder_ / "keyring-home";
  fs::create_directories(home / "data");
  std::vector<std::string> argv = {"gnome-keyring-daemon", "--foreground", "--components=secrets"};
  if (withPassword) argv.push_back("--unlock");
  std::map<std::string, std::string> set = environment();
  set["HOME"] = home.string();
  set["XDG_DATA_HOME"] = (home / "data").string();
  // With --unlock, the fixed password goes in on standard input; the pipe closes after it.
  keyring_ = spawn(argv, set, withPassword ? std::optional<std::string>("orvant-tests") : std::nullopt,
                   folder_ / "keyring.log");
  children_.push_back(keyring_);
  waitForName("org.freedesktop.secrets");
  if (withPassword) waitForDefaultCollection();
}

void TestDesktop::waitForName(const std::string& name, bool owned) {
  const std::string command = "DBUS_SESSION_BUS_ADDRESS='unix:path=" + (runtime_ / "bus").string() +
                              "' dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                              "org.freedesktop.DBus.NameHasOwner string:" + name +
                              " 2>/dev/null | grep -q 'boolean " + (owned ? "true" : "false") + "'";
  // Polls NameHasOwner through dbus-send until the reply matches `owned`; grep's exit status
  // carries the answer.
  if (!waitUntil([&] { return std::system(command.c_str()) == 0; })) {
    throw std::runtime_error(name + (owned ? " did not appear on" : " did not leave") +
                             " the test bus: " + readFile(folder_ / "keyring.log"));
  }
}

// Runs two dbus-send calls in one shell: the default alias gives the collection path, then that
// collection's Locked property is read. Any failure along the way, including a missing alias,
// answers false.
bool TestDesktop::defaultCollectionLocked() {
  const std::string bus = "DBUS_SESSION_BUS_ADDRESS='unix:path=" + (runtime_ / "bus").string() + "' ";
  const std::string command =
      "collection=$(" + bus +
      "dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets "
      "org.freedesktop.Secret.Service.ReadAlias string:default 2>/dev/null | "
      "grep -o '/org/freedesktop/secrets/collection/[A-Za-z0-9_]*') && " + bus +
      "dbus-send --session --print-reply --dest=org.freedesktop.secrets \"$collection\" "
      "org.freedesktop.DBus.Properties.Get string:org.freedesktop.Secret.Collection string:Locked 2>/dev/null | "
      "grep -q 'boolean true'";
  return std::system(command.c_str()) == 0;
}

void TestDesktop::waitForDefaultCollection() {
  // The daemon makes the login keyring after it took its name.
  const std::string command = "DBUS_SESSION_BUS_ADDRESS='unix:path=" + (runtime_ / "bus").string() +
                              "' dbus-send --session --print-reply --dest=org.freedesktop.secrets "
                              "/org/freedesktop/secrets org.freedesktop.Secret.Service.ReadAlias string:default "
                              "2>/dev/null | grep -q /collection/";
  if (!waitUntil([&] { return std::system(command.c_str()) == 0; })) {
    throw std::runtime_error("the test keyring made no login keyring: " + readFile(folder_ / "keyring.log"));
  }
}

TestDesktop& TestDesktops::on(TestDesktop::Kind kind, const fs::path& folderIfNew) {
  using Kind = TestDesktop::Kind;
  // lockedSinceLogin shares the slot of unlockedKeyring, since both are one desktop whose keyring
  // restarts to switch between them. `folderIfNew` is used only when the slot is still empty.
  std::unique_ptr<TestDesktop>& desktop = desktops_[kind == Kind::lockedSinceLogin ? Kind::unlockedKeyring : kind];
  if (!desktop) {
    desktop = std::make_unique<TestDesktop>(kind, folderIfNew);
  } else if (desktop->kind() != kind) {
    desktop->restartKeyring(kind);
  }
  return *desktop;
}

// XDG_RUNTIME_DIR always points at the desktop's own folder; the bus address is added only when
// the desktop has a bus.
std::map<std::string, std::string> TestDesktop::environment() const {
  std::map<std::string, std::string> env = {{"XDG_RUNTIME_DIR", runtime_.string()}};
  if (kind_ != Kind::noBus) env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (runtime_ / "bus").string();
  return env;
}

std::vector<std::string> TestDesktop::unsetVariables() const {
  // With no bus, the caller's own session address must be removed too, or a child would reach the
  // real session bus.
  if (kind_ == Kind::noBus) return {"DBUS_SESSION_BUS_ADDRESS"};
  return {};
}

}  // namespace orvant::keychain_testing
