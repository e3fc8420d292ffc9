/*
 * Turns an argument vector into `EngineOptions`. `resources` defaults to the folder of the
 * executable (or of the first argument), and five file paths are derived beneath it from one
 * table. Arguments after the first are then read as flags, most of them followed by a value, and
 * every problem is thrown as an `EngineOptionsError` (including a help request, whose message is
 * the usage text). After the loop, a named `--resources` re-derives every path that was not itself
 * named, so the order of flags does not matter.
 */
#include "engine/app/engine_options.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <type_traits>
#include <utility>

namespace orvant {
namespace {

namespace fs = std::filesystem;

std::string describe(EngineOptionsError::Kind kind, const std::string& payload) {
  switch (kind) {
    case EngineOptionsError::Kind::missingValue:
      return payload + " needs a value";
    case EngineOptionsError::Kind::invalidValue:
      return payload + " has an invalid value";
    case EngineOptionsError::Kind::unknownArgument:
      return "unknown argument: " + payload;
    case EngineOptionsError::Kind::help:
      return EngineOptions::usage();
  }
  return payload;
}

// A path from the command line: relative paths resolve against the current
// directory, and so does an empty one (the current directory itself), so a
// path handed on to a loader is never left to its search path.
fs::path filePath(const std::string& value) {
  // If the current directory cannot be read, an empty value becomes "." and a value that cannot be
  // made absolute is returned as given.
  std::error_code error;
  const fs::path base = fs::current_path(error);
  if (value.empty()) return error ? fs::path(".") : base;
  fs::path absolute = fs::absolute(fs::path(value), error);
  return error ? fs::path(value) : absolute;
}

// Decimal digits with an optional leading sign, nothing else; the whole text
// must be used and the value must fit.
template <typename Integer>
std::optional<Integer> parseDecimal(const std::string& text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // The characters are checked here, so `from_chars` only ever sees plain digits.
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  uint64_t magnitude = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // Values past the 64-bit unsigned range fail here, whatever the target type.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (negative) {
    // "-0" gives 0 even for unsigned types.
    if (magnitude == 0) return Integer{0};
    if constexpr (std::is_unsigned_v<Integer>) {
      return std::nullopt;
    } else {
      const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<Integer>::max()) + 1;
      if (magnitude > limit) return std::nullopt;
      // Built as -(m-1)-1 so the lowest value never needs negating; "-9223372036854775808" gives
      // m-1 = max, and then -max-1 = min.
      return static_cast<Integer>(-static_cast<int64_t>(magnitude - 1) - 1);
    }
  }
  // For `uint16_t`, "65535" passes and "65536" fails.
  if (magnitude > static_cast<uint64_t>(std::numeric_limits<Integer>::max())) return std::nullopt;
  return static_cast<Integer>(magnitude);
}

// The flag, the member it fills, and the file name relative to `resources`.
struct DerivedPath {
  const char* option;
  fs::path EngineOptions::*field;
  const char* name;
};

// This one table drives the defaults, the check for flags that take a value, the assignment, and
// the re-derivation after the loop.
const DerivedPath kDerivedPaths[] = {
    {"--vision-lib", &EngineOptions::visionLibrary, kVisionLibraryFileName},
    {"--task-model", &EngineOptions::taskModel, "face_landmarker.task"},
    {"--encoder", &EngineOptions::encoder, "models/coreml/v25_mptask_encoder.mlmodelc"},
    {"--head", &EngineOptions::head, "models/coreml/v25_mptask_gru_head.mlmodelc"},
    {"--fixture-dir", &EngineOptions::fixtureDirectory, "fixtures/selftest_synthetic"},
};

}  // namespace

EngineOptionsError::EngineOptionsError(Kind kind, std::string payload)
    : std::runtime_error(describe(kind, payload)), kind_(kind), payload_(std::move(payload)) {}

std::string EngineOptions::usage() {
  struct Line {
    const char* option;
    const char* description;
  };
  static const Line kLines[] = {
      {"--host HOST", "loopback host (default 127.0.0.1)"},
      {"--port PORT", "raw gaze service (default 5077)"},
      {"--camera INDEX", "camera index (default 0)"},
      {"--resources DIR", "packaged Resources directory"},
      {"--vision-lib PATH", kVisionLibraryFileName},
      {"--task-model PATH", "face_landmarker.task"},
      {"--encoder PATH", "compiled encoder .mlmodelc"},
      {"--head PATH", "compiled GRU head .mlmodelc"},
      {"--fixture-dir DIR", "synthetic self-test fixture"},
      {"--selftest", "model + native ABI headless check, then exit"},
  };
  std::string text = "brevix [options]";
  for (const Line& line : kLines) {
    std::string option = line.option;
    // Pads each option to 24 columns; "--host HOST" (11 characters) gets 13 spaces, and a longer
    // option is left unpadded.
    option.resize(std::max<size_t>(option.size(), 24), ' ');
    text += "\n  " + option + line.description;
  }
  return text;
}

EngineOptions EngineOptions::parse(const std::vector<std::string>& arguments,
                                   const std::optional<fs::path>& executable) {
  using Kind = EngineOptionsError::Kind;
  EngineOptions options;
  // The program path is made absolute and normalized; its parent folder is the default resources
  // folder.
  const fs::path program = executable ? *executable : fs::path(arguments.empty() ? "" : arguments.front());
  options.resources = filePath(program.string()).lexically_normal().parent_path();
  for (const DerivedPath& derived : kDerivedPaths) options.*derived.field = options.resources / derived.name;

  // Starts at 1 to skip the program name.
  for (size_t i = 1; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "--selftest") {
      options.selfTest = true;
      continue;
    }
    // Help is thrown as soon as it is met; arguments after it are not checked.
    if (argument == "--help" || argument == "-h") throw EngineOptionsError(Kind::help, "");

    // `--model-id` is accepted here although the usage text does not list it.
    const bool takesValue = argument == "--host" || argument == "--model-id" || argument == "--port" ||
                            argument == "--camera" || argument == "--resources" ||
                            std::any_of(std::begin(kDerivedPaths), std::end(kDerivedPaths),
                                        [&](const DerivedPath& d) { return argument == d.option; });
    if (!takesValue) throw EngineOptionsError(Kind::unknownArgument, argument);
    // A flag in last place is missing its value. The next argument is taken verbatim, so "--host
    // --port" sets the host to "--port".
    if (i + 1 >= arguments.size()) throw EngineOptionsError(Kind::missingValue, argument);
    const std::string& value = arguments[++i];

    if (argument == "--host") {
      options.host = value;
    } else if (argument == "--model-id") {
      options.modelID = value;
    } else if (argument == "--port") {
      const auto port = parseDecimal<uint16_t>(value);
      // Only ports 1 to 65535 are accepted.
      if (!port || *port == 0) throw EngineOptionsError(Kind::invalidValue, argument);
      options.port = *port;
    } else if (argument == "--camera") {
      const auto camera = parseDecimal<int64_t>(value);
      // Negative indices are refused, but "-0" parses to 0 and is accepted.
      if (!camera || *camera < 0) throw EngineOptionsError(Kind::invalidValue, argument);
      options.cameraIndex = *camera;
    } else if (argument == "--resources") {
      options.resources = filePath(value);
    } else {
      for (const DerivedPath& derived : kDerivedPaths) {
        // A repeated flag keeps its last value.
        if (argument == derived.option) options.*derived.field = filePath(value);
      }
    }
  }

  // With a resources folder on the command line, every path not given by name
  // follows it.
  const auto mentions = [&](const char* word) {
    // Scans the whole vector, values included; "--host --resources" therefore counts as naming
    // `--resources`.
    return std::find(arguments.begin(), arguments.end(), word) != arguments.end();
  };
  if (mentions("--resources")) {
    for (const DerivedPath& derived : kDerivedPaths) {
      // For example, "--resources /r --encoder e" keeps the encoder at the absolute form of e,
      // while the other four paths move under /r.
      if (!mentions(derived.option)) options.*derived.field = options.resources / derived.name;
    }
  }
  return options;
}

}  // namespace orvant
