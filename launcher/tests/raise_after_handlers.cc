// Preloaded into the launcher by its tests: right after the launcher installs
// its SIGHUP handler, the last of its three, the process sends itself SIGTERM,
// as a user's signal arriving between the handlers and the spawn would. Only
// the first such installation counts, and only in the process that was
// started with ORVANT_RAISE_AFTER_HANDLERS set: the variable is removed then,
// so the shell the launcher starts neither inherits it nor raises anything.
#include <dlfcn.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

extern "C" int sigaction(int signo, const struct sigaction* action, struct sigaction* previous) {
  using Sigaction = int (*)(int, const struct sigaction*, struct sigaction*);
  static const Sigaction real = reinterpret_cast<Sigaction>(dlsym(RTLD_NEXT, "sigaction"));
  const int rc = real(signo, action, previous);
  if (rc == 0 && signo == SIGHUP && action != nullptr && action->sa_handler != SIG_DFL &&
      action->sa_handler != SIG_IGN && getenv("ORVANT_RAISE_AFTER_HANDLERS") != nullptr) {
    unsetenv("ORVANT_RAISE_AFTER_HANDLERS");
    kill(getpid(), SIGTERM);
  }
  return rc;
}
