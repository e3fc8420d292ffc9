// Where the current user's own files live: the home folder and the data
// folder that stands in for Application Support.
//
// HOME is taken only when it holds an absolute path; when it is unset, empty
// or relative, the home folder comes from the password database entry of the
// process's real user. There is no fallback beyond that: a shared folder such
// as /tmp could be prepared by another local user, so a process without a
// home gets nothing (or `NoHomeDirectoryError`) and must stop.
//
// Thread: reads the environment and the password database (reentrantly) on
// every call; any thread, as long as nobody changes the environment meanwhile.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>

namespace orvant::platform {

// No home folder could be found for the current user.
class NoHomeDirectoryError : public std::runtime_error {
 public:
  NoHomeDirectoryError();
};

// `homeVariable` is the value of HOME (nullptr when unset).
std::optional<std::filesystem::path> homeDirectory(const char* homeVariable);
// The same with the process's own HOME.
std::optional<std::filesystem::path> homeDirectory();

// `xdgDataHome` when it is an absolute path, else the home folder (as above)
// followed by ".local/share"; nothing without a home folder.
std::optional<std::filesystem::path> userDataDirectory(const char* xdgDataHome, const char* homeVariable);
// The same with the process's own XDG_DATA_HOME and HOME.
std::optional<std::filesystem::path> userDataDirectory();

// `userDataDirectory()`, or throws `NoHomeDirectoryError`.
std::filesystem::path requireUserDataDirectory();

}  // namespace orvant::platform
