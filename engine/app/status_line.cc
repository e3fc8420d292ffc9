#include "engine/app/status_line.h"

#include <algorithm>
#include <exception>

namespace orvant {

std::string statusLineText(const nlohmann::json& line) {
  return line.dump(/*indent=*/-1, /*indent_char=*/' ', /*ensure_ascii=*/false,
                   nlohmann::json::error_handler_t::replace) +
         "\n";
}

std::string boundedStatusLineText(const nlohmann::json& line, std::size_t maxBytes) {
  std::string whole = statusLineText(line);
  if (whole.size() <= maxBytes || !line.is_object()) return whole;
  const auto detail = line.find("detail");
  if (detail == line.end() || !detail->is_string() || detail->get_ref<const std::string&>().empty()) return whole;
  const std::string& full = detail->get_ref<const std::string&>();

  // The detail is cut as raw text and the line serialised again, so its JSON
  // escapes are made afresh and none of them is split. Serialising never
  // makes a byte of the detail shorter, so no head longer than the line can
  // fit; the search finds the longest head that does.
  nlohmann::json cut = line;
  std::string best;
  std::size_t low = 0;
  std::size_t high = std::min(full.size() - 1, maxBytes);
  while (low <= high) {
    const std::size_t room = low + (high - low) / 2;
    const std::size_t kept = logCutPoint(full, room);
    cut["detail"] = full.substr(0, kept) + logCutNote(full.size() - kept);
    std::string text = statusLineText(cut);
    if (text.size() <= maxBytes) {
      best = std::move(text);
      low = room + 1;
    } else if (room == 0) {
      break;
    } else {
      high = room - 1;
    }
  }
  return best.empty() ? whole : best;
}

void writeStatusLine(std::FILE* stream, const nlohmann::json& line) {
  const std::string text = statusLineText(line);
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

StatusLineSink standardOutputSink() {
  return [](const nlohmann::json& line) { writeStatusLine(stdout, line); };
}

void writeErrorStatusLine(const nlohmann::json& line) { writeWholeLogLine(boundedStatusLineText(line)); }

StatusLineSink standardErrorSink() { return writeErrorStatusLine; }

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
