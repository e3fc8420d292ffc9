/*
 * Builds the JSON object that reports how a bootstrap ended, serialises it as one line, maps the
 * state to a process exit status, and emits both. `resultObject` picks one of three shapes: ready,
 * failure, or a fallback error when neither holds. `resultLine` dumps that object strictly and
 * escapes every slash. `emitResult` writes the line only when `options.json` is set, and it always
 * returns `exitStatus`.
 */
#include "bootstrap/app/result_line.h"

#include <cstdio>

namespace orvant::doskin {

nlohmann::json resultObject(const BootstrapState& state) {
  nlohmann::json object = nlohmann::json::object();
  object["type"] = "bootstrap";
  // Ready is checked before failure, so a state that answers both reports "ok".
  if (const ReadySummary* ready = state.ready()) {
    const ActiveRelease& release = ready->release;
    object["result"] = "ok";
    object["origin"] = std::string(rawValue(ready->origin));
    object["masked_email"] = ready->maskedEmail;
    object["release_id"] = release.releaseId;
    object["model_id"] = release.modelId;
    object["profile"] = release.profileName();
    object["release_dir"] = release.directory.string();
    object["engine"] = std::string(rawValue(release.engine));
    object["encoder_enc"] = release.encoderEnc().string();
    object["gru_head_enc"] = release.gruHeadEnc().string();
    object["coreml_encoder"] = release.coremlEncoder().string();
    object["coreml_gru_head"] = release.coremlGruHead().string();
    object["runtime_manifest"] = release.runtimeManifest().string();
    object["fixture_dir"] = release.fixtureDirectory().string();
    object["calibration_path"] = ready->calibrationPath.string();
    object["needs_calibration"] = ready->needsCalibration;
    // Absent optionals become empty strings rather than null, so these keys are always present as
    // strings.
    object["previous_release_id"] = release.previousReleaseId.value_or("");
    object["warning"] = ready->warning.value_or("");
  } else if (const BootstrapFailure* failure = state.failure()) {
    object["result"] = "error";
    object["kind"] = std::string(rawValue(failure->kind));
    object["message"] = failure->message;
    object["detail"] = failure->detail.value_or("");
    object["recoverable"] = failure->recoverable();
  } else {
    object["result"] = "error";
    object["kind"] = "incomplete";
    object["message"] = "bootstrap 未走到终态";
  }
  return object;
}

std::optional<std::string> resultLine(const BootstrapState& state) {
  std::string compact;
  try {
    // Indent -1 gives compact text, and the default object map keeps the keys sorted. With
    // ensure_ascii off, non-ASCII stays UTF-8. The strict handler throws on invalid UTF-8, which
    // is caught below and yields no line.
    compact = resultObject(state).dump(-1, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  // "/" occurs only inside strings in JSON text, so escaping every one of
  // them keeps the document intact.
  std::string line;
  line.reserve(compact.size() + 16);
  for (char c : compact) {
    // For example "/a/b" becomes "\/a\/b", a valid JSON escape for the same string.
    if (c == '/') line.push_back('\\');
    line.push_back(c);
  }
  return line;
}

int exitStatus(const BootstrapState& state) {
  if (state.ready() != nullptr) return 0;
  // Cancelled failures give 3; other failures and the incomplete state give 1.
  if (const BootstrapFailure* failure = state.failure(); failure && failure->kind == BootstrapFailure::Kind::cancelled) {
    return 3;
  }
  return 1;
}

int emitResult(const BootstrapState& state, const Options& options) {
  if (options.json) {
    // When serialisation fails nothing is written, but the exit status is still returned.
    if (std::optional<std::string> line = resultLine(state)) {
      line->push_back('\n');
      std::fwrite(line->data(), 1, line->size(), stdout);
      // Flushed so a reader of the pipe gets the whole line before the process exits.
      std::fflush(stdout);
    }
  }
  return exitStatus(state);
}

}  // namespace orvant::doskin
