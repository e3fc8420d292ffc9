// The calibration application's start-up inputs: its command line, the
// optional configuration file and the rules that turn them into the engine
// address, the calibration file in force and the folder new calibrations go
// to.
//
// Nothing here fails: unreadable or malformed input falls back to the
// defaults. Messages go through the `LogSink` the caller hands in.
//
// Thread: no shared state; the calibration application calls it on its main
// thread at start-up.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvant {

// Receives one log message without prefix or line feed.
using LogSink = std::function<void(const std::string&)>;

enum class DisplaySelection { builtIn, external, main };

// "built-in", "external" or "main".
std::string_view displaySelectionText(DisplaySelection selection);

struct Args {
  std::optional<std::string> remote;
  std::optional<std::string> calibration;
  std::optional<std::string> calibrationDirectory;
  std::optional<std::string> profile;
  std::optional<std::string> engine;
  std::optional<std::string> releaseId;
  std::optional<std::string> modelId;
  std::optional<std::string> accuracyOutbox;
  std::optional<std::string> accuracyUploader;
  std::optional<std::string> accuracyServiceURL;
  bool accuracyAllowInsecureService = false;
  std::optional<std::string> configPath;
  bool windowed = false;
  DisplaySelection display = DisplaySelection::builtIn;
  bool pinnedCalibration = false;

  friend bool operator==(const Args&, const Args&) = default;
};

// Reads the words after the program name. Never fails: unknown words are
// skipped one at a time, a value option that is the last word is unset, and
// a bad "--display" value is consumed, logged and replaced by built-in.
Args parseArgs(const std::vector<std::string>& words, const LogSink& log);

struct EngineAddress {
  std::string host;
  uint16_t port = 5077;

  friend bool operator==(const EngineAddress&, const EngineAddress&) = default;
};

// Splits host:port at the last colon; a missing, empty, unreadable or too
// large port gives 5077. The host is not checked and may be empty.
EngineAddress parseRemote(std::string_view text);

struct LoadedConfig {
  std::optional<std::string> remote;
  std::optional<std::string> calibration;
  std::filesystem::path folder;  // the folder that holds the file
};

// "~" and "~/..." expanded with $HOME; anything else unchanged.
std::string expandTilde(std::string_view path);

// Tilde expanded; an absolute result unchanged, any other appended to `base`.
std::filesystem::path resolvePath(std::string_view path, const std::filesystem::path& base);

// Tries the explicit path, then "config.json" beside the executable, then in
// the working folder; the first readable JSON object wins and is logged as
// "loaded config <path>". Candidates that are absent (an empty folder) are
// left out.
std::optional<LoadedConfig> loadConfig(const std::optional<std::string>& explicitPath,
                                       const std::optional<std::filesystem::path>& executableFolder,
                                       const std::filesystem::path& workingFolder, const LogSink& log);

// Where calibrations come from and go to, worked out from the options and
// the configuration before any file is read.
struct CalibrationPlan {
  EngineAddress engine;
  std::filesystem::path baseDir;
  std::filesystem::path calibrationPath;
  std::filesystem::path storageDirectory;
  std::optional<std::string> profileName;
};

CalibrationPlan planCalibration(const Args& args, const std::optional<LoadedConfig>& config,
                                const std::filesystem::path& storeFolder);

}  // namespace orvant
