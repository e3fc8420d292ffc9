/*
 * Builds and runs one engine self-test. `run` picks the executable for the release's kind through
 * `chooseEngine`, builds the nine argument words and an environment that replaces two release
 * variables, and hands them to the child process facility with the timeout and output bound.
 * `resultOf` then reduces the finished child to a `SelfTestResult` with `parseSummary` and `tail`.
 * A missing engine or a launch failure leaves as `SelfTestError`, and every other outcome, a
 * failed wait included, comes back as a result. The helpers keep no state, so runs share only the
 * runner's stored paths and timeout.
 */
#include "bootstrap/core/self_test_runner.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <utility>
#include <vector>

#include "base/bounded_json.h"
#include "bootstrap/core/unicode_text.h"
#include "platform/process/child_process.h"

// The parent's environment, which the child receives in full except for the two release variables.
extern char** environ;

namespace orvant {
namespace fs = std::filesystem;

namespace {

// A path as a plain string without a trailing separator.
std::string plain(const fs::path& path) {
  std::string text = path.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

std::vector<std::string> childEnvironment(const fs::path& resourcesDirectory, std::string_view releaseId) {
  std::vector<std::string> environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    // Inherited values of the two release variables are dropped so the child sees exactly one of
    // each, the ones appended below.
    if (text.starts_with("KELVO_RESOURCES_DIR=") || text.starts_with("KELVO_MODEL_RELEASE_ID=")) continue;
    environment.emplace_back(text);
  }
  // Appended after all inherited entries, so these two always end the list.
  environment.push_back("KELVO_RESOURCES_DIR=" + plain(resourcesDirectory));
  environment.push_back("KELVO_MODEL_RELEASE_ID=" + std::string(releaseId));
  return environment;
}

bool isExecutableFile(const fs::path& path) {
  std::error_code ec;
  // Both checks must hold. A directory with its execute bit set passes `access` but fails
  // `is_regular_file`, and the error code turns a failed status lookup into "not executable"
  // instead of an exception.
  return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

// The nine words of the self-test command line for the release's kind.
std::vector<std::string> selfTestArguments(ReleaseEngine engine, const fs::path& stagedRelease,
                                           const fs::path& resourcesDirectory, std::string_view fixtureDirectory) {
  // The fixture folder is resolved inside the staged release and is the last argument of both
  // lists.
  const std::string fixture = plain(stagedRelease / std::string(fixtureDirectory));
  // coreml releases get the resources folder and the compiled model bundles. Every other kind gets
  // the encrypted onnx files and the runtime manifest.
  if (engine == ReleaseEngine::coreml) {
    return {"--selftest",
            "--resources",
            plain(resourcesDirectory),
            "--encoder",
            plain(stagedRelease / "v25_mptask_encoder.mlmodelc"),
            "--head",
            plain(stagedRelease / "v25_mptask_gru_head.mlmodelc"),
            "--fixture-dir",
            fixture};
  }
  return {"--selftest",
          "--encoder-enc",
          plain(stagedRelease / "v25_mptask_encoder.onnx.enc"),
          "--gru-head-enc",
          plain(stagedRelease / "v25_mptask_gru_head.onnx.enc"),
          "--runtime-manifest",
          plain(stagedRelease / "runtime_manifest.yaml"),
          "--fixture-dir",
          fixture};
}

// What a finished engine run says: passed only with exit status 0 and a
// "PASS" summary. A run whose status could not be had never passes.
SelfTestResult resultOf(const process::ChildResult& child) {
  std::string output = child.output;
  // Output that is not valid UTF-8 is dropped whole, so neither the summary nor the detail holds
  // any of it and the run cannot pass.
  if (!process::isValidUtf8(output)) output.clear();
  const nlohmann::json summary = SelfTestRunner::parseSummary(output);
  SelfTestResult result;
  auto resultIt = summary.find("result");
  // Both conditions are required: a PASS line followed by a non-zero exit fails, and so does exit
  // 0 with no summary or with a non-string result.
  result.passed = child.exitedZero() && resultIt != summary.end() && resultIt->is_string() &&
                  resultIt->get_ref<const std::string&>() == "PASS";
  result.exitCode = child.terminationStatus();
  result.detail = SelfTestRunner::tail(output, 8);
  if (child.outcome == process::WaitOutcome::waitFailed) {
    // Nothing else tells the user why the run failed.
    const std::string reason = "waitpid: " + std::generic_category().message(child.waitError);
    // The wait error follows the output tail on its own line, or stands alone when the tail is
    // empty.
    result.detail = result.detail.empty() ? reason : result.detail + "\n" + reason;
  }
  auto errorIt = summary.find("error");
  if (errorIt != summary.end() && errorIt->is_string()) result.error = errorIt->get<std::string>();
  return result;
}

}  // namespace

SelfTestError::SelfTestError(Kind kind, std::string value, std::string description)
    : kind_(kind), value_(std::move(value)), description_(std::move(description)) {}

SelfTestError SelfTestError::engineMissing(std::string path) {
  std::string text = "找不到推理引擎：" + path;
  return {Kind::engineMissing, std::move(path), std::move(text)};
}

SelfTestError SelfTestError::launchFailed(std::string reason) {
  std::string text = "无法启动推理引擎：" + reason;
  return {Kind::launchFailed, std::move(reason), std::move(text)};
}

SelfTestRunner::SelfTestRunner(fs::path enginePath, fs::path resourcesDirectory,
                               std::optional<fs::path> nativeEnginePath, double timeout)
    : onnxEnginePath_(std::move(enginePath)), nativeEnginePath_(std::move(nativeEnginePath)),
      resourcesDirectory_(std::move(resourcesDirectory)), timeout_(timeout) {}

SelfTestResult SelfTestRunner::run(const fs::path& stagedRelease, std::string_view releaseId, ReleaseEngine engine,
                                   std::string_view fixtureDirectory) const {
  const fs::path executable = chooseEngine(engine);
  process::ChildRequest request;
  request.program = executable;
  request.arguments = selfTestArguments(engine, stagedRelease, resourcesDirectory_, fixtureDirectory);
  request.environment = childEnvironment(resourcesDirectory_, releaseId);
  // A negative timeout is clamped to zero.
  request.timeout = std::chrono::duration<double>(std::max(0.0, timeout_));
  request.killGrace = kKillGrace;
  request.outputLimit = {process::OutputLimit::Keep::tail, kMaxOutputBytes};
  process::ChildResult child;
  try {
    child = process::run(request);
  } catch (const std::system_error& error) {
    throw SelfTestError::launchFailed(error.code().message());
  }
  return resultOf(child);
}

fs::path SelfTestRunner::chooseEngine(ReleaseEngine engine) const {
  fs::path executable;
  if (engine == ReleaseEngine::coreml) {
    // Without a configured native engine, the error names a path under the resources folder;
    // nothing there is checked.
    if (!nativeEnginePath_) throw SelfTestError::engineMissing(plain(resourcesDirectory_ / "brevix"));
    executable = *nativeEnginePath_;
  } else {
    executable = onnxEnginePath_;
  }
  // The check runs on every call, so an engine that was removed or lost its execute bit after
  // construction is reported as missing.
  if (!isExecutableFile(executable)) throw SelfTestError::engineMissing(plain(executable));
  return executable;
}

nlohmann::json SelfTestRunner::parseSummary(std::string_view output) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // The `<=` lets output that ends in a line feed reach one final empty line, which is skipped.
  // Empty lines are never kept, so `front()` below always has a character.
  while (start <= output.size()) {
    const std::size_t end = output.find('\n', start);
    const std::string_view line = output.substr(start, end == std::string_view::npos ? std::string_view::npos
                                                                                     : end - start);
    if (!line.empty()) lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // The search runs from the last line back, so the latest selftest summary wins. With a FAIL
  // summary followed by a PASS summary, the PASS one is returned.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (it->front() != '{') continue;
    std::optional<nlohmann::json> parsed = readBoundedJson(*it);
    if (!parsed || !parsed->is_object()) continue;
    auto type = parsed->find("type");
    if (type == parsed->end() || !type->is_string() || type->get_ref<const std::string&>() != "selftest") continue;
    return *parsed;
  }
  return nlohmann::json::object();
}

std::string SelfTestRunner::tail(std::string_view output, std::size_t lines) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = output.find('\n', start);
    if (end == std::string_view::npos) {
      pieces.push_back(output.substr(start));
      break;
    }
    pieces.push_back(output.substr(start, end - start));
    start = end + 1;
  }
  // With 10 pieces and `lines` 8, pieces 2 through 9 are joined; with 3 pieces, all are kept.
  // "a\nb\n" splits into "a", "b" and "", and that empty piece counts toward the limit.
  const std::size_t first = pieces.size() > lines ? pieces.size() - lines : 0;
  std::string joined;
  for (std::size_t i = first; i < pieces.size(); ++i) {
    if (i > first) joined += '\n';
    joined += pieces[i];
  }
  // Trimming removes the blank edges that leading or trailing line feeds leave behind.
  return unicode_text::trimWhiteSpace(joined);
}

}  // namespace orvant
