/*
 * Turns the command line and an optional JSON configuration file into start-up settings. parseArgs
 * fills Args from the words, loadConfig finds the first readable configuration object, and
 * planCalibration combines both with a storage folder into a CalibrationPlan, using parseRemote
 * for the engine address and resolvePath, through expandTilde, for relative paths. Command-line
 * values take precedence over the configuration, which takes precedence over built-in defaults.
 */
#include "vantrel/app/app_options.h"

#include "base/bounded_json.h"
#include "platform/system/home_directory.h"
#include "vantrel/calibration/calibration_files.h"

namespace orvant {

namespace fs = std::filesystem;

std::string_view displaySelectionText(DisplaySelection selection) {
  switch (selection) {
    case DisplaySelection::builtIn:
      return "built-in";
    case DisplaySelection::external:
      return "external";
    case DisplaySelection::main:
      return "main";
  }
  // Reached only for a value outside the three named members, which then reads as built-in.
  return "built-in";
}

Args parseArgs(const std::vector<std::string>& words, const LogSink& log) {
  Args args;
  // Member pointers let one loop assign any of these options; each takes the next word as its
  // value whatever it looks like, even another option.
  const std::pair<const char*, std::optional<std::string> Args::*> kValueOptions[] = {
      {"--remote", &Args::remote},
      {"--calibration", &Args::calibration},
      {"--calibration-directory", &Args::calibrationDirectory},
      {"--profile", &Args::profile},
      {"--engine", &Args::engine},
      {"--release-id", &Args::releaseId},
      {"--model-id", &Args::modelId},
      {"--accuracy-outbox", &Args::accuracyOutbox},
      {"--accuracy-uploader", &Args::accuracyUploader},
      {"--accuracy-service-url", &Args::accuracyServiceURL},
      {"--config", &Args::configPath},
  };
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    bool matched = false;
    for (const auto& [name, field] : kValueOptions) {
      if (word != name) continue;
      matched = true;
      if (i + 1 >= words.size()) {
        // A value option without its value unsets the option and ends parsing.
        args.*field = std::nullopt;
        return args;
      }
      // Advancing i keeps the value from being read as an option; a repeated option keeps its last
      // value.
      args.*field = words[++i];
      break;
    }
    // Words that match neither a value option nor a flag are skipped without a message.
    if (matched) continue;
    if (word == "--accuracy-allow-insecure-service-url") {
      args.accuracyAllowInsecureService = true;
    } else if (word == "--windowed") {
      args.windowed = true;
    } else if (word == "--pinned-calibration") {
      args.pinnedCalibration = true;
    } else if (word == "--display") {
      std::optional<DisplaySelection> chosen;
      if (i + 1 < words.size()) {
        const std::string& value = words[++i];  // consumed even when it is not a known word
        if (value == "built-in") chosen = DisplaySelection::builtIn;
        if (value == "external") chosen = DisplaySelection::external;
        if (value == "main") chosen = DisplaySelection::main;
      }
      // Both "--display" as the last word and "--display left" log and choose built-in; in the
      // second case "left" is not reread.
      if (!chosen) log("invalid --display; expected built-in, external, or main. Using built-in.");
      args.display = chosen.value_or(DisplaySelection::builtIn);
    }
  }
  return args;
}

EngineAddress parseRemote(std::string_view text) {
  EngineAddress address;
  // Splitting at the last colon keeps colons in the host: "[::1]:80" gives host "[::1]" and port
  // 80.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    address.host = std::string(text);
    return address;
  }
  address.host = std::string(text.substr(0, colon));
  std::string_view port = text.substr(colon + 1);
  // One leading plus is accepted, so "h:+80" gives 80, while "h:" and "h:+" keep the default port.
  if (!port.empty() && port.front() == '+') port.remove_prefix(1);
  if (port.empty()) return address;
  // An unsigned 16-bit decimal of any length: leading zeros add nothing, and
  // the value is checked after every digit so that it cannot wrap.
  uint32_t value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return address;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    // "h:0080" gives 80; "h:65536" passes 65535 after its last digit and returns with the default
    // port, as does any non-digit.
    if (value > 65535) return address;
  }
  address.port = static_cast<uint16_t>(value);
  return address;
}

std::string expandTilde(std::string_view path) {
  // Only "~" alone or "~/..." expand; "~user/x" is returned unchanged.
  if (path.empty() || path.front() != '~') return std::string(path);
  if (path.size() > 1 && path[1] != '/') return std::string(path);
  // HOME unset or relative: the password database's home, as for every
  // other folder of the user's.
  const std::optional<fs::path> home = platform::homeDirectory();
  if (!home) return std::string(path);
  std::string expanded = home->string();
  std::string_view rest = path.substr(1);
  // "~/x" with HOME "/" must not give "//x".
  if (!rest.empty() && !expanded.empty() && expanded.back() == '/') rest.remove_prefix(1);
  expanded += rest;
  return expanded;
}

fs::path resolvePath(std::string_view path, const fs::path& base) {
  std::string expanded = expandTilde(path);
  if (!expanded.empty() && expanded.front() == '/') return fs::path(expanded);
  return base / expanded;
}

namespace {

std::optional<std::string> textValue(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::optional<LoadedConfig> loadConfig(const std::optional<std::string>& explicitPath,
                                       const std::optional<fs::path>& executableFolder, const fs::path& workingFolder,
                                       const LogSink& log) {
  std::vector<fs::path> candidates;
  // The explicit path is only tilde-expanded, so a relative one is read from the process's current
  // directory.
  if (explicitPath) candidates.push_back(fs::path(expandTilde(*explicitPath)));
  if (executableFolder && !executableFolder->empty()) candidates.push_back(*executableFolder / "config.json");
  if (!workingFolder.empty()) candidates.push_back(workingFolder / "config.json");
  for (const fs::path& candidate : candidates) {
    std::optional<std::string> bytes = calibration_files::readAll(candidate);
    // Unreadable or non-object candidates are skipped silently; only the file that wins is logged.
    if (!bytes) continue;
    std::optional<nlohmann::json> json = readBoundedJson(*bytes);
    if (!json || !json->is_object()) continue;
    log("loaded config " + candidate.string());
    LoadedConfig config;
    config.remote = textValue(*json, "remote");
    config.calibration = textValue(*json, "calibration");
    std::error_code ec;
    fs::path absolute = fs::absolute(candidate, ec);
    // If making the path absolute fails, the candidate as given supplies the folder, which may
    // then be relative.
    config.folder = (ec ? candidate : absolute).parent_path();
    return config;
  }
  return std::nullopt;
}

CalibrationPlan planCalibration(const Args& args, const std::optional<LoadedConfig>& config,
                                const fs::path& storeFolder) {
  CalibrationPlan plan;
  // Relative paths from the command line and the configuration resolve against the configuration's
  // folder when one was loaded, else the store folder.
  plan.baseDir = config ? config->folder : storeFolder;
  std::string remote = "127.0.0.1:5077";
  if (args.remote) {
    remote = *args.remote;
  } else if (config && config->remote) {
    remote = *config->remote;
  }
  plan.engine = parseRemote(remote);
  // The profile name comes only from the command line, never from the configuration.
  plan.profileName = args.profile;
  if (args.calibration) {
    plan.calibrationPath = resolvePath(*args.calibration, plan.baseDir);
  } else if (args.profile) {
    // "--profile desk" gives baseDir/calibration_desk.json, but an explicit --calibration wins
    // over it.
    plan.calibrationPath = plan.baseDir / ("calibration_" + *args.profile + ".json");
  } else if (config && config->calibration) {
    plan.calibrationPath = resolvePath(*config->calibration, plan.baseDir);
  } else {
    plan.calibrationPath = storeFolder / "remote_calibration.json";
  }
  // Without --calibration-directory, new calibrations go to the folder of the file in force.
  plan.storageDirectory = args.calibrationDirectory ? resolvePath(*args.calibrationDirectory, plan.baseDir)
                                                    : plan.calibrationPath.parent_path();
  return plan;
}

}  // namespace orvant
