// Where the current user's application data lives: the Application Support
// folder on macOS, $XDG_DATA_HOME (default ~/.local/share) on Linux.
//
// Thread: reads the environment on every call; any thread.
#pragma once

#include <filesystem>
#include <optional>

namespace orvant {

// $XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share when
// $HOME is an absolute path; nothing when neither is usable.
std::optional<std::filesystem::path> applicationSupportDirectory();

// The process's temporary folder ($TMPDIR, else /tmp).
std::filesystem::path temporaryDirectory();

}  // namespace orvant
