/*
 * Starts helper programs through posix_spawn with their combined output on one pipe, waits for
 * them and turns wait statuses into plain numbers. spawn returns the child's pid and the pipe's
 * reading end; the caller reads that descriptor to its end and closes it, then passes the pid to
 * waitFor and the result to terminationStatus. The UTF-8 helpers share no state with spawning.
 */
#include "bootstrap/core/child_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "bootstrap/core/unicode_text.h"

extern char** environ;

namespace orvant::child_process {

Spawned spawn(const std::filesystem::path& program, const std::vector<std::string>& arguments,
              const std::optional<std::vector<std::string>>& environment) {
  // Both ends are close-on-exec, so only the dup2 copies on descriptors 1 and 2 reach the child.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  // Whatever descriptor of this process lacks close-on-exec stays out of the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  std::vector<char*> argv;
  const std::string programText = program.string();
  argv.push_back(const_cast<char*>(programText.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  std::vector<char*> envp;
  // With an explicit but empty list, envp holds just the terminating null, so the child starts
  // with no variables at all rather than inheriting environ.
  if (environment) {
    for (const std::string& entry : *environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
  }

  pid_t pid = -1;
  const int status = ::posix_spawn(&pid, programText.c_str(), &actions, nullptr, argv.data(),
                                   environment ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (status != 0) {
    ::close(fds[0]);
    throw std::system_error(status, std::generic_category(), "posix_spawn");
  }
  return Spawned{pid, fds[0]};
}

// A child that called exit(3) gives 3 and one ended by SIGKILL gives 9, so the result alone cannot
// tell an exit code from a signal number.
int terminationStatus(int waitStatus) {
  if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
  if (WIFSIGNALED(waitStatus)) return WTERMSIG(waitStatus);
  return waitStatus;
}

int waitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return status;
  }
  return status;
}

bool isValidUtf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    std::size_t length = 0;
    std::uint32_t codePoint = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      length = 2;
      codePoint = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3;
      codePoint = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      length = 4;
      codePoint = c & 0x07;
    } else {
      return false;
    }
    if (i + length > bytes.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(bytes[i + k]);
      // Each continuation byte adds six bits: for E4 B8 AD the lead gives 0x04, then 0x138, then
      // 0x4E2D.
      if ((next & 0xC0) != 0x80) return false;
      codePoint = (codePoint << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((length == 2 && codePoint < 0x80) || (length == 3 && codePoint < 0x800) ||
        (length == 4 && codePoint < 0x10000) || codePoint > 0x10FFFF ||
        (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
      return false;
    }
    i += length;
  }
  return true;
}

std::string prefixCharacters(std::string_view text, std::size_t count) {
  // A character takes at least one byte, so text of at most count bytes is returned whole without
  // segmenting it.
  if (text.size() <= count) return std::string(text);
  const std::vector<std::string> characters = unicode_text::graphemeClusters(text);
  std::string prefix;
  for (std::size_t i = 0; i < characters.size() && i < count; ++i) prefix += characters[i];
  return prefix;
}

}  // namespace orvant::child_process
