// Where the current user's application data lives: the Application Support
// folder on macOS, $XDG_DATA_HOME (default ~/.local/share) on Linux.
//
// Thread: reads the environment on every call; any thread.
#pragma once

#include <filesystem>
#include <optional>

namespace orvant {

// $XDG_DATA_HOME when it is an absolute path, else the home folder followed by
// ".local/share"; the home folder is $HOME when it is an absolute path, else
// the one the password database gives the user. Nothing when there is no
// home at all (vantrel then refuses to start rather than use a shared folder).
std::optional<std::filesystem::path> applicationSupportDirectory();

// The process's temporary folder ($TMPDIR, else /tmp).
std::filesystem::path temporaryDirectory();

}  // namespace orvant
