// Preloaded into the launcher by its tests: right after a successful
// posix_spawn, before the caller can store the child's id, the process sends
// itself SIGTERM, as a user's signal arriving at the worst moment would.
#include <dlfcn.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

extern "C" int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                           const posix_spawnattr_t* attributes, char* const argv[], char* const envp[]) {
  using Spawn = int (*)(pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*,
                        char* const[], char* const[]);
  static const Spawn real = reinterpret_cast<Spawn>(dlsym(RTLD_NEXT, "posix_spawn"));
  const int rc = real(pid, path, actions, attributes, argv, envp);
  if (rc == 0) kill(getpid(), SIGTERM);
  return rc;
}
