/*
 * Runs the bundle's doskin as a child via fork and execve with exactly the given environment, and
 * collects its standard output and standard error through two pipes. The child puts the pipe write
 * ends on descriptors 1 and 2 and, when asked, shows one parent descriptor under a chosen number.
 * The parent polls both read ends until each reaches end of file or the deadline passes, then
 * kills, reaps and reports the child.
 */
#include "bootstrap/app/tests/doskin_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace orvant::doskin_testing {

std::filesystem::path doskinPath() {
  const char* contents = std::getenv("ORVANT_BUNDLE_CONTENTS");
  // Without the variable the path is relative, so execve resolves it against the current working
  // folder.
  return std::filesystem::path(contents != nullptr ? contents : "Orvant.app/Contents") / "MacOS" / "doskin";
}

DoskinRun runDoskin(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& environment,
                    std::optional<HandedDescriptor> handed, double timeoutSeconds,
                    const std::function<void(const std::string&)>& watchErr) {
  int outPipe[2];
  int errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const std::string program = doskinPath().string();
  std::vector<std::string> envStrings;
  for (const auto& [name, value] : environment) envStrings.push_back(name + "=" + value);
  // The vectors point into program, arguments and envStrings, which must outlive execve; building
  // them before fork leaves the child only dup2, fcntl, execve and _exit.
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    ::dup2(outPipe[1], STDOUT_FILENO);
    ::dup2(errPipe[1], STDERR_FILENO);
    if (handed) {
      // dup2 onto the same number does nothing and would leave close-on-exec set, so the flag is
      // cleared instead.
      if (handed->parentFd == handed->childFd) {
        ::fcntl(handed->childFd, F_SETFD, 0);
      } else {
        ::dup2(handed->parentFd, handed->childFd);
      }
    }
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);

  DoskinRun run;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open = 2;
  while (open > 0) {
    // Under one millisecond left rounds to zero and counts as expired.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      run.timedOut = true;
      ::kill(pid, SIGKILL);
      break;
    }
    const int ready = ::poll(fds, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP alone still leads to a read, which returns 0 and retires that end.
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buffer[4096];
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
        // The callback sees all standard error so far, not just the new chunk.
        if (i == 1 && watchErr) watchErr(run.err);
      } else if (got == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  // Only reached with ends still open after a timeout.
  for (pollfd& p : fds) {
    if (p.fd >= 0) ::close(p.fd);
  }
  int waitStatus = 0;
  while (::waitpid(pid, &waitStatus, 0) < 0 && errno == EINTR) {
  }
  // A child killed at the deadline reports 128 + 9 = 137. If waitpid fails for a reason other than
  // EINTR, waitStatus stays 0, which reads as exit status 0.
  run.status = WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
  return run;
}

}  // namespace orvant::doskin_testing
