// Starting a helper program for the model store and the self-test runner:
// no shell, an explicit argument list, standard output and standard error
// into one pipe, and no file descriptor of ours but the standard ones leaking
// into the child.
//
// Thread: any thread; every call owns what it creates.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace orvant::child_process {

struct Spawned {
  pid_t pid = -1;
  int outputFd = -1;  // reading end of the child's stdout+stderr pipe
};

// Starts `program` with `arguments` (argv[1...]). `environment`, when given,
// replaces the process environment ("NAME=value" entries). Throws
// std::system_error with the reason when the pipe or the child cannot be made.
Spawned spawn(const std::filesystem::path& program, const std::vector<std::string>& arguments,
              const std::optional<std::vector<std::string>>& environment = std::nullopt);

// The wait status as the platform's process object reports it: the exit
// status, or the number of the signal that ended the process.
int terminationStatus(int waitStatus);

// Waits for the child, retrying on EINTR; returns the raw wait status.
int waitFor(pid_t pid);

// True when the bytes are well-formed UTF-8.
bool isValidUtf8(std::string_view bytes);

// The first `count` characters (grapheme clusters) of valid UTF-8 text.
std::string prefixCharacters(std::string_view text, std::size_t count);

}  // namespace orvant::child_process
