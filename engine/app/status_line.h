// Status lines: one compact JSON object and a line feed, written at once.
//
// brevix writes "model_ready", "listening" and the self-test summary on standard
// output and "camera_unavailable", "runtime_error" and "startup_error" on
// standard error; the raw gaze protocol uses the same form on its socket.
// Standard error is shared with the other programs of the bundle, so a line
// there goes out in one atomic write of at most kMaxLogLineBytes
// (base/log_line.h): a longer "detail" is cut inside its string, and the line
// stays one valid JSON object.
//
// Thread: any; each line is written with one call and flushed.
#ifndef ORVANT_ENGINE_APP_STATUS_LINE_H_
#define ORVANT_ENGINE_APP_STATUS_LINE_H_

#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/log_line.h"

namespace orvant {

// Where a status line goes; the server writes through two of these so that a
// test can collect its lines.
using StatusLineSink = std::function<void(const nlohmann::json&)>;

// The line's text with its line feed. Strings that are not valid UTF-8 are
// repaired with U+FFFD, so every JSON value serialises.
std::string statusLineText(const nlohmann::json& line);

// statusLineText, at most `maxBytes` long: when the whole is longer, the
// string "detail" keeps the longest head that fits, followed by the cut note
// of base/log_line.h counting the detail's bytes cut. Only a line whose other
// fields alone are too long comes back whole.
std::string boundedStatusLineText(const nlohmann::json& line, std::size_t maxBytes = kMaxLogLineBytes);

// Writes the line to `stream` and flushes it.
void writeStatusLine(std::FILE* stream, const nlohmann::json& line);

// Writes boundedStatusLineText(line) to standard error in one write.
void writeErrorStatusLine(const nlohmann::json& line);

StatusLineSink standardOutputSink();
StatusLineSink standardErrorSink();

// The text of the exception being handled: its `what()`, or "unknown error"
// for anything that is not a standard exception. Call only inside a catch block.
std::string currentExceptionText();

// {"type":"status","state": state,"detail": detail}
nlohmann::json statusWithDetail(const std::string& state, const std::string& detail);

}  // namespace orvant

#endif  // ORVANT_ENGINE_APP_STATUS_LINE_H_
