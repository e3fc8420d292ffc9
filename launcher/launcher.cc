// The bundle's main executable. It finds Resources/Orvant_launcher.sh next to
// its own folder, runs it with /bin/zsh as the leader of a new process group,
// forwards SIGINT, SIGTERM and SIGHUP to that whole group and exits with a
// status derived from the script's: 128 + signal for a killed script, 70 for
// its own failures (and a stopped script), else the script's exit code.
//
// Thread: single-threaded; the signal handler shares only `g_child_pid`.

#include <errno.h>
#include <initializer_list>
#include <libgen.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

constexpr int kLauncherFailure = 70;
constexpr size_t kPathBufferSize = 1024;

// -1 while no child runs; written by the main flow, read by the handler.
volatile sig_atomic_t g_child_pid = -1;

void forward_signal(int signo) {
  const pid_t child = static_cast<pid_t>(g_child_pid);
  if (child <= 0) return;
  const int saved_errno = errno;
  // The script may have left its group; then only the script itself is told.
  if (kill(-child, signo) == -1 && errno == ESRCH) kill(child, signo);
  errno = saved_errno;
}

[[noreturn]] void fail_with_message(const char* message) {
  fprintf(stderr, "Orvant launcher: %s\n", message);
  exit(kLauncherFailure);
}

[[noreturn]] void fail_with_errno(const char* what) {
  const int err = errno;
  fprintf(stderr, "Orvant launcher: %s: %s\n", what, strerror(err));
  exit(kLauncherFailure);
}

[[noreturn]] void fail_with_code(const char* what, int err) {
  fprintf(stderr, "Orvant launcher: %s: %s\n", what, strerror(err));
  exit(kLauncherFailure);
}

// Linux reports the running executable through /proc; the result is not
// terminated and may be cut short, which counts as too long. Returns 0, or
// ENAMETOOLONG for a path that does not fit, or the error of the read
// (no /proc, for one).
int executable_path(char* buffer, size_t size) {
  const ssize_t n = readlink("/proc/self/exe", buffer, size);
  if (n < 0) return errno != 0 ? errno : EIO;
  if (static_cast<size_t>(n) >= size) return ENAMETOOLONG;
  buffer[n] = '\0';
  return 0;
}

// Resources/Orvant_launcher.sh beside the folder of the running executable
// (links resolved), into `script_path`; ends the launcher when it cannot be
// formed or run.
void find_script(char (&script_path)[kPathBufferSize]) {
  char exe_path[kPathBufferSize];
  char resolved[kPathBufferSize];
  char dir_copy[kPathBufferSize];

  const int path_error = executable_path(exe_path, sizeof exe_path);
  if (path_error == ENAMETOOLONG) fail_with_message("executable path is too long");
  if (path_error != 0) fail_with_code("executable path", path_error);
  // realpath writes up to PATH_MAX bytes; the resolved path must still fit the
  // 1024-byte buffers below, which the length check enforces.
  char resolved_full[PATH_MAX];
  if (realpath(exe_path, resolved_full) == nullptr) fail_with_errno("realpath");
  if (strlen(resolved_full) >= sizeof resolved) fail_with_message("executable directory is too long");
  memcpy(resolved, resolved_full, strlen(resolved_full) + 1);

  const int copied = snprintf(dir_copy, sizeof dir_copy, "%s", resolved);
  if (copied < 0 || static_cast<size_t>(copied) >= sizeof dir_copy) {
    fail_with_message("executable directory is too long");
  }
  const int formed =
      snprintf(script_path, sizeof script_path, "%s/../Resources/Orvant_launcher.sh", dirname(dir_copy));
  if (formed < 0 || static_cast<size_t>(formed) >= sizeof script_path) {
    fail_with_message("script path is too long");
  }

  if (access(script_path, R_OK | X_OK) != 0) fail_with_errno("startup script is unavailable");
}

// Holds SIGINT, SIGTERM and SIGHUP back, then installs the forwarding
// handler for them; `previous_mask` receives the mask to restore.
void install_forwarding(sigset_t& previous_mask) {
  // A signal that came before the child's id is stored would find no child
  // and be dropped: once its handler is installed (had it not been held
  // back already) or after the spawn. The forwarded signals are therefore
  // held back first, until the id is stored, and then delivered; the child
  // starts with the mask the launcher had before.
  sigset_t forwarded;
  sigemptyset(&forwarded);
  for (int signo : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&forwarded, signo);
  if (sigprocmask(SIG_BLOCK, &forwarded, &previous_mask) != 0) fail_with_errno("sigprocmask");

  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = forward_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: the wait for the script must see EINTR
  for (int signo : {SIGINT, SIGTERM, SIGHUP}) {
    if (sigaction(signo, &action, nullptr) != 0) fail_with_errno("sigaction");
  }
}

// Runs the script with /bin/zsh as the leader of a new process group, with
// `child_mask` as its signal mask.
pid_t spawn_script(char* script_path, const sigset_t& child_mask) {
  posix_spawnattr_t attributes;
  int rc = posix_spawnattr_init(&attributes);
  if (rc != 0) fail_with_code("posix_spawnattr_init", rc);
  rc = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  if (rc == 0) rc = posix_spawnattr_setpgroup(&attributes, 0);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attributes, &child_mask);
  if (rc != 0) {
    posix_spawnattr_destroy(&attributes);
    fail_with_code("posix_spawn attributes", rc);
  }

  char shell[] = "/bin/zsh";
  char* const argv[] = {shell, script_path, nullptr};
  pid_t child = -1;
  rc = posix_spawn(&child, shell, nullptr, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) fail_with_code("posix_spawn", rc);
  return child;
}

// The launcher's exit status for the script's wait status.
int exit_status_for(int status) {
  if ((status & 0x7f) == 0x7f) return kLauncherFailure;
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

}  // namespace

int main() {
  char script_path[kPathBufferSize];
  find_script(script_path);

  sigset_t previous_mask;
  install_forwarding(previous_mask);
  const pid_t child = spawn_script(script_path, previous_mask);
  g_child_pid = child;
  // What arrived meanwhile is handled (and forwarded) here.
  if (sigprocmask(SIG_SETMASK, &previous_mask, nullptr) != 0) fail_with_errno("sigprocmask");

  int status = 0;
  while (waitpid(child, &status, 0) == -1) {
    if (errno != EINTR) fail_with_errno("waitpid");
  }
  g_child_pid = -1;
  return exit_status_for(status);
}
