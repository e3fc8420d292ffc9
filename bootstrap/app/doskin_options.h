// doskin's command line and process-wide settings: the options read from the
// environment and the arguments, the service address check that comes before
// every mode, the resources folder the program defaults to, and the one way
// diagnostics leave the process (`logErr`).
//
// Thread: `logErr` may be called from any thread (one write per line); the
// rest are pure functions called on the main thread at start-up.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bootstrap/core/delivery_client.h"

namespace orvant::doskin {

using Environment = std::map<std::string, std::string, std::less<>>;

// The model service address when none is configured. It names no real host,
// so an unconfigured machine fails at once as offline.
inline constexpr std::string_view kDefaultServer = DeliveryClient::productionBaseURL;

inline constexpr std::string_view kDefaultAppVersion = "0.3.0";

struct Options {
  std::string server = std::string(kDefaultServer);
  std::optional<std::filesystem::path> engine;
  std::optional<std::filesystem::path> nativeEngine;
  std::optional<std::filesystem::path> resources;
  std::optional<std::filesystem::path> supportDirectory;
  std::string appVersion = std::string(kDefaultAppVersion);
  bool headless = false;
  std::optional<std::string> email;
  bool json = false;
  bool skipSelfTest = false;
  std::optional<std::int32_t> tokenFD;
  std::optional<std::filesystem::path> uploadAccuracyOutbox;
  bool allowInsecureService = false;

  friend bool operator==(const Options&, const Options&) = default;
};

// The six lines printed for "-h" and "--help", each ending in a line feed.
std::string usageText();

// Applies the environment ("KELVO_MODEL_SERVICE_URL", "KELVO_RESOURCES_DIR",
// "KELVO_GAZE_APP_VERSION"), then `arguments` (without the program name) in
// order; later values win. Unknown arguments are logged and skipped. The
// "--support-dir" folder is made absolute against the current working folder
// after its "~" is expanded (`ModelStore::absoluteFolder`). Returns nothing
// when "-h" or "--help" was met: the caller prints the usage and exits 0.
std::optional<Options> parseOptions(const std::vector<std::string>& arguments, const Environment& environment);

// The pieces of a service address that the checks look at. Absent when the
// text cannot be read as an address at all (empty, blanks, control or
// non-ASCII characters, a bad percent escape). A text without a scheme is a
// relative address with an empty scheme.
struct ServiceURL {
  std::string text;
  std::string scheme;  // as written
  std::string host;    // as written, without brackets; empty without an authority
};
std::optional<ServiceURL> readServiceURL(std::string_view text);

// Absent when the address may be used; otherwise the message to log before
// exiting with status 5. Only https, or http to a loopback host when
// `allowInsecure` is set.
std::optional<std::string> validateServiceURL(std::string_view url, bool allowInsecure);

// The resources folder next to the program: "Resources" beside a "MacOS"
// folder, else the program's own folder. `programPath` is argv[0]; a bare
// name (no "/") is taken from /proc/self/exe, since it has no folder of its own.
std::filesystem::path defaultResources(std::string_view programPath);

// Writes "[bootstrap] " + message + "\n" to standard error in one write.
void logErr(std::string_view message);

// Where a window-mode run that finds no usable display takes the invited
// address from, when "--email" gave none: the same variable that gives it to
// a headless run.
inline constexpr std::string_view kAccountEmailEnvironmentKey = "KELVO_ACCOUNT_EMAIL";

// The address a window-mode run uses once it runs headless instead: the
// "--email" option, else a non-empty KELVO_ACCOUNT_EMAIL, else none.
std::optional<std::string> headlessFallbackEmail(const Options& options, const Environment& environment);

// The process environment as a map.
Environment processEnvironment();

// Expands a leading "~" (alone or before "/") to the home folder.
std::filesystem::path expandTilde(std::string_view path, const Environment& environment);

}  // namespace orvant::doskin
