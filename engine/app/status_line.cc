#include "engine/app/status_line.h"

#include <exception>

namespace orvant {

std::string statusLineText(const nlohmann::json& line) {
  return line.dump(/*indent=*/-1, /*indent_char=*/' ', /*ensure_ascii=*/false,
                   nlohmann::json::error_handler_t::replace) +
         "\n";
}

void writeStatusLine(std::FILE* stream, const nlohmann::json& line) {
  const std::string text = statusLineText(line);
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

StatusLineSink standardOutputSink() {
  return [](const nlohmann::json& line) { writeStatusLine(stdout, line); };
}

StatusLineSink standardErrorSink() {
  return [](const nlohmann::json& line) { writeStatusLine(stderr, line); };
}

std::string currentExceptionText() {
  try {
    throw;
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "unknown error";
  }
}

nlohmann::json statusWithDetail(const std::string& state, const std::string& detail) {
  return {{"type", "status"}, {"state", state}, {"detail", detail}};
}

}  // namespace orvant
