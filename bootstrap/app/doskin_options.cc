/*
 * Turns the environment and the command line into `Options`, checks the service address, finds the
 * default resources folder and writes diagnostics. `parseOptions` reads three environment
 * variables first and then the arguments in order, so later values win. Service addresses go
 * through `readServiceURL` before they are kept, and `validateServiceURL` applies the https rule
 * to the pieces it returns. Paths given with a leading "~" are expanded by `expandTilde`, which
 * throws `platform::NoHomeDirectoryError` when no home folder can be found.
 */
#include "bootstrap/app/doskin_options.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <system_error>

#include "base/log_line.h"
#include "base/outside_text.h"
#include "bootstrap/core/model_store.h"
#include "platform/system/home_directory.h"

// POSIX leaves the declaration of `environ` to the program; `processEnvironment` walks it.
extern char** environ;

namespace orvant::doskin {
namespace {

// Only the bytes 'A' to 'Z' change, so non-ASCII bytes pass through untouched and scheme or host
// comparisons stay byte-exact otherwise.
std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The digit check comes before `from_chars`, so "+7" and "-3" parse but "7 ", "0x3" or "" give
// nothing. A value too long for 64 bits fails in `from_chars`; the 32-bit range is checked after
// the sign, so "-2147483648" is accepted and "2147483648" is not.
std::optional<std::int32_t> readDescriptor(std::string_view text) {
  // A decimal 32-bit integer with an optional sign, nothing around it.
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (negative) value = -value;
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

// An unset HOME is passed on as a null pointer, and the lookup decides what to do with it. The
// result is never an empty path: if there is no home folder, this throws.
std::string homeFolder(const Environment& environment) {
  const auto it = environment.find("HOME");
  const std::optional<std::filesystem::path> home =
      platform::homeDirectory(it != environment.end() ? it->second.c_str() : nullptr);
  if (!home) throw platform::NoHomeDirectoryError();
  return home->string();
}

}  // namespace

// The seven-space indent is the length of "usage: ", so the second and third forms line up under
// the first "doskin".
std::string usageText() {
  const std::string indent28(28, ' ');
  const std::string indent7(7, ' ');
  return "usage: doskin [--json] [--headless --email ADDR]\n" + indent28 +
         "[--server URL] [--engine PATH] [--native-engine PATH]\n" + indent28 +
         "[--resources DIR] [--support-dir DIR]\n" + indent28 + "[--app-version V] [--skip-selftest]\n" + indent7 +
         "doskin --token-fd N   (N >= 3, must be a pipe)\n" + indent7 +
         "doskin --upload-accuracy-outbox DIR [--server URL]\n";
}

// Only "~" and "~/..." are expanded; "~name", "a/~" and every other path come back unchanged, and
// a relative path stays relative. With HOME "/home/a", "~/x" gives "/home/a/x". The home folder is
// looked up only in these two cases, so a missing HOME matters only then.
std::filesystem::path expandTilde(std::string_view path, const Environment& environment) {
  if (path == "~") return homeFolder(environment);
  if (path.size() >= 2 && path[0] == '~' && path[1] == '/') {
    // Put in front as text: joined as paths, "~//x" would lose the home
    // folder to the absolute "/x".
    return std::filesystem::path(homeFolder(environment) + std::string(path.substr(1)));
  }
  return std::filesystem::path(std::string(path));
}

// The first pass rejects spaces, control bytes, DEL, non-ASCII bytes and the listed characters. It
// also rejects a "%" that is not followed by two hex digits, so "a%2" fails because the second
// digit is missing.
std::optional<ServiceURL> readServiceURL(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c <= 0x20 || c >= 0x7f) return std::nullopt;
    if (std::string_view("\"<>\\^`{|}").find(static_cast<char>(c)) != std::string_view::npos) return std::nullopt;
    if (c == '%' && (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2]))) return std::nullopt;
  }
  ServiceURL url;
  url.text = std::string(text);
  std::string_view rest = text;
  // A scheme is a letter followed by letters, digits, "+", "-" or "." before
  // the first ":"; without one the address is relative.
  if (const std::size_t colon = text.find(':'); colon != std::string_view::npos && colon > 0 && isAlpha(text[0])) {
    bool schemeShaped = true;
    for (char c : text.substr(0, colon)) {
      if (!isAlpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') schemeShaped = false;
    }
    if (schemeShaped) {
      url.scheme = std::string(text.substr(0, colon));
      rest = text.substr(colon + 1);
    }
  }
  if (rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    if (authority.starts_with("[")) {
      const std::size_t close = authority.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      url.host = std::string(authority.substr(1, close - 1));
    } else {
      url.host = std::string(authority.substr(0, authority.find(':')));
    }
  }
  return url;
}

std::optional<std::string> validateServiceURL(std::string_view text, bool allowInsecure) {
  const std::optional<ServiceURL> url = readServiceURL(text);
  const std::string scheme = url ? lowerAscii(url->scheme) : std::string();
  if (scheme == "https") return std::nullopt;
  if (scheme == "http") {
    const std::string host = lowerAscii(url->host);
    if (allowInsecure && (host == "127.0.0.1" || host == "localhost" || host == "::1")) return std::nullopt;
    return std::string(
        "模型服务地址必须是 https://；http:// 只允许本地回环地址，且必须显式加 --allow-insecure-service-url");
  }
  return "模型服务地址必须是 https://（收到 " + scheme + "://）";
}

std::optional<Options> parseOptions(const std::vector<std::string>& arguments, const Environment& environment) {
  Options options;
  // An environment address is kept only if it is readable. Whether it is allowed is left to
  // `validateServiceURL`.
  if (auto it = environment.find("KELVO_MODEL_SERVICE_URL"); it != environment.end() && readServiceURL(it->second)) {
    options.server = it->second;
  }
  if (auto it = environment.find("KELVO_RESOURCES_DIR"); it != environment.end() && !it->second.empty()) {
    options.resources = std::filesystem::path(it->second);
  }
  if (auto it = environment.find("KELVO_GAZE_APP_VERSION"); it != environment.end() && !it->second.empty()) {
    options.appVersion = it->second;
  }

  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    const bool hasValue = i + 1 < arguments.size();
    // Advancing `i` here makes the loop skip the value, so "--email -h" takes "-h" as the address
    // instead of asking for help.
    const auto takeValue = [&]() -> const std::string& { return arguments[++i]; };
    // Help wins at the point it is met: options read before it are dropped together with the
    // result.
    if (argument == "-h" || argument == "--help") return std::nullopt;
    if (argument == "--headless") {
      options.headless = true;
    } else if (argument == "--json") {
      options.json = true;
    } else if (argument == "--skip-selftest") {
      options.skipSelfTest = true;
    } else if (argument == "--allow-insecure-service-url") {
      options.allowInsecureService = true;
    } else if (argument == "--server" || argument == "--engine" || argument == "--native-engine" ||
               argument == "--resources" || argument == "--support-dir" || argument == "--app-version" ||
               argument == "--email" || argument == "--token-fd" || argument == "--upload-accuracy-outbox") {
      if (!hasValue) {
        // A value option at the end stops the parsing; the address and the
        // descriptor are then dropped, the others keep what they had.
        if (argument == "--email") options.email.reset();
        if (argument == "--token-fd") options.tokenFD.reset();
        break;
      }
      const std::string& value = takeValue();
      if (argument == "--server") {
        // An unreadable "--server" value is ignored, and the earlier address (the default or the
        // environment one) stays.
        if (readServiceURL(value)) options.server = value;
      } else if (argument == "--engine") {
        options.engine = std::filesystem::path(value);
      } else if (argument == "--native-engine") {
        options.nativeEngine = std::filesystem::path(value);
      } else if (argument == "--resources") {
        options.resources = std::filesystem::path(value);
      } else if (argument == "--support-dir") {
        // "--support-dir" is expanded and made absolute, while "--upload-accuracy-outbox" is only
        // expanded.
        options.supportDirectory = ModelStore::absoluteFolder(expandTilde(value, environment));
      } else if (argument == "--app-version") {
        options.appVersion = value;
      } else if (argument == "--email") {
        options.email = value;
      } else if (argument == "--token-fd") {
        // A malformed descriptor clears any earlier "--token-fd" instead of keeping it.
        options.tokenFD = readDescriptor(value);
      } else {
        options.uploadAccuracyOutbox = expandTilde(value, environment);
      }
    } else {
      logErr("ignoring unknown argument " + escapeOutsideText(argument));
    }
  }
  return options;
}

// If the path cannot be resolved, the folder is built from whatever path was read. If
// /proc/self/exe cannot be read, `program` is empty and so is the result. If `canonical` fails,
// the absolute, unresolved path is used.
std::filesystem::path defaultResources(std::string_view programPath) {
  std::error_code ec;
  std::filesystem::path program;
  if (programPath.find('/') == std::string_view::npos) {
    program = std::filesystem::read_symlink("/proc/self/exe", ec);
  } else {
    program = std::filesystem::absolute(std::filesystem::path(std::string(programPath)), ec);
    if (!ec) {
      std::filesystem::path resolved = std::filesystem::canonical(program, ec);
      if (!ec) program = resolved;
    }
  }
  const std::filesystem::path folder = program.parent_path();
  // For "/opt/A/Contents/MacOS/doskin", this returns "/opt/A/Contents/Resources".
  if (folder.filename() == "MacOS") return folder.parent_path() / "Resources";
  return folder;
}

void logErr(std::string_view message) { writeLogLine("[bootstrap] ", message); }

std::optional<std::string> headlessFallbackEmail(const Options& options, const Environment& environment) {
  // An address given with "--email" is returned even when it is empty; only the environment value
  // must be non-empty.
  if (options.email) return options.email;
  const auto it = environment.find(kAccountEmailEnvironmentKey);
  if (it == environment.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

Environment processEnvironment() {
  Environment environment;
  // A null `environ` yields an empty map. Entries without "=" are skipped. Each entry is split at
  // its first "=", so the value may itself contain "=". Because `emplace` keeps the first entry
  // with a given name, the first of any duplicates wins.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view item(*entry);
    const std::size_t equals = item.find('=');
    if (equals == std::string_view::npos) continue;
    environment.emplace(std::string(item.substr(0, equals)), std::string(item.substr(equals + 1)));
  }
  return environment;
}

}  // namespace orvant::doskin
