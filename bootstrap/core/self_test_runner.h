// Proves that an engine can load a staged release and reproduce its fixture:
// starts the engine for the release's kind in self-test mode with a fixed
// nine-word argument list, collects its combined output, enforces a deadline
// and reduces the run to a `SelfTestResult`. It only reports; what a failed
// test means for the release is the caller's decision.
//
// The engine is started through the child process facility: without a
// shell, in a process group of its own, without inheriting any file
// descriptor but the three standard ones; its standard output and standard
// error share one pipe that a collector thread of the run drains, so an
// engine that writes a lot never blocks. Past the deadline the engine's group
// gets SIGTERM, then SIGKILL `kKillGrace` (0.5 s) later; it is always waited
// for, whatever it left running is killed, and it dies with doskin should
// doskin die first.
// A run whose exit status cannot be had (a failed wait) does not pass.
//
// Thread: `run` blocks its caller until the engine has ended (at most
// `timeout` + about `kKillGrace`) and its output is read; one run at a time per
// object. The static helpers are pure.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "bootstrap/core/release_manifest.h"

namespace orvant {

struct SelfTestResult {
  // The engine exited 0 and its last summary line says "result": "PASS".
  bool passed = false;
  // The exit status, or the number of the signal that ended the engine; -1
  // when the wait for it failed.
  std::int32_t exitCode = 0;
  // The last 8 lines of the combined output, trimmed; may be empty.
  std::string detail;
  // The summary line's "error" when it is a string.
  std::optional<std::string> error;

  friend bool operator==(const SelfTestResult&, const SelfTestResult&) = default;
};

class SelfTestError : public std::exception {
 public:
  enum class Kind {
    engineMissing,  // path: "找不到推理引擎：path"
    launchFailed,   // reason: "无法启动推理引擎：reason"
  };

  static SelfTestError engineMissing(std::string path);
  static SelfTestError launchFailed(std::string reason);

  Kind kind() const { return kind_; }
  const std::string& value() const { return value_; }

  std::string description() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

  friend bool operator==(const SelfTestError& a, const SelfTestError& b) {
    return a.kind_ == b.kind_ && a.value_ == b.value_;
  }

 private:
  SelfTestError(Kind kind, std::string value, std::string description);

  Kind kind_;
  std::string value_;
  std::string description_;
};

class SelfTestRunner {
 public:
  // The output kept in memory: an engine that writes more keeps its last
  // this many bytes (cut at a line start), which hold the summary and the tail.
  static constexpr std::size_t kMaxOutputBytes = 1u << 20;
  // Between SIGTERM and SIGKILL once an engine's deadline has passed.
  static constexpr std::chrono::milliseconds kKillGrace{500};

  // Stores the values; nothing is looked at until `run`. `enginePath` is the
  // engine for onnx releases; `nativeEnginePath` is brevix, for coreml ones.
  SelfTestRunner(std::filesystem::path enginePath, std::filesystem::path resourcesDirectory,
                 std::optional<std::filesystem::path> nativeEnginePath, double timeout);

  const std::filesystem::path& onnxEnginePath() const { return onnxEnginePath_; }
  const std::optional<std::filesystem::path>& nativeEnginePath() const { return nativeEnginePath_; }
  const std::filesystem::path& resourcesDirectory() const { return resourcesDirectory_; }
  double timeout() const { return timeout_; }

  // Runs the engine's self-test on the staged release folder. Throws
  // `SelfTestError` when the engine is missing, not executable or cannot be
  // started; everything else is in the result.
  SelfTestResult run(const std::filesystem::path& stagedRelease, std::string_view releaseId, ReleaseEngine engine,
                     std::string_view fixtureDirectory) const;

  // The last line that starts with "{" and parses as an object whose "type"
  // is "selftest"; an empty object when there is none.
  static nlohmann::json parseSummary(std::string_view output);
  // The last `lines` pieces of the output split at line feeds (a final line
  // feed makes an empty last piece), joined and trimmed of white space.
  static std::string tail(std::string_view output, std::size_t lines);

 private:
  // The executable for the release's kind; throws engineMissing.
  std::filesystem::path chooseEngine(ReleaseEngine engine) const;

  std::filesystem::path onnxEnginePath_;
  std::optional<std::filesystem::path> nativeEnginePath_;
  std::filesystem::path resourcesDirectory_;
  double timeout_;
};

}  // namespace orvant
