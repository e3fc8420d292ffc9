#include "engine/app/gaze_protocol_state.h"

#include <chrono>
#include <utility>

#include "base/bounded_json.h"

namespace orvant {

GazeProtocolState::GazeProtocolState(std::string modelID, std::string device, std::string landmarkSource)
    : modelID_(std::move(modelID)), device_(std::move(device)), landmarkSource_(std::move(landmarkSource)) {}

nlohmann::json GazeProtocolState::helloAcknowledgement() const {
  return {
      {"type", "hello_ack"},
      {"status", "ready"},
      {"model_id", modelID_},
      {"device", device_},
      {"landmark_source", landmarkSource_},
      {"server_variant", kServerVariant},
      {"protocol_version", kProtocolVersion},
  };
}

std::vector<nlohmann::json> GazeProtocolState::handle(std::string_view line) {
  // The parser skips white space around the value, so a CR left before the
  // line feed or spaces around the object do no harm. A line nested too
  // deep is as malformed as any other: the echo below copies "t" whole.
  const std::optional<nlohmann::json> parsed = readBoundedJson(line);
  if (!parsed) return {};
  const nlohmann::json& message = *parsed;
  if (!message.is_object() || message.empty()) return {};
  const auto type = message.find("type");
  if (type == message.end() || !type->is_string()) return {};

  const std::string& kind = type->get_ref<const std::string&>();
  if (kind == "hello") return {helloAcknowledgement()};
  if (kind == "ping") {
    const auto t = message.find("t");
    return {{{"type", "pong"}, {"t", t != message.end() ? *t : nlohmann::json(secondsSince1970())}}};
  }
  if (kind == "command") {
    const auto name = message.find("name");
    if (name == message.end() || !name->is_string()) return {};
    const std::string& command = name->get_ref<const std::string&>();
    if (command == "start_streaming") isStreaming_ = true;
    if (command == "stop_streaming") isStreaming_ = false;
    return {{{"type", "status"}, {"state", "command_ack"}, {"command", command}}};
  }
  return {};
}

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";

bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

std::string repairUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    // Length of the sequence and the allowed range of its second byte; the
    // narrower ranges exclude overlong forms, surrogates and values past U+10FFFF.
    size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    if (length == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    // Take as many valid bytes as follow; a short sequence becomes one
    // replacement and decoding resumes at the byte that broke it.
    size_t taken = 1;
    while (taken < length && i + taken < bytes.size()) {
      const auto next = static_cast<unsigned char>(bytes[i + taken]);
      const bool valid = taken == 1 ? (next >= low && next <= high) : isContinuation(next);
      if (!valid) break;
      ++taken;
    }
    if (taken == length) {
      out.append(bytes.substr(i, length));
    } else {
      out += kReplacement;
    }
    i += taken;
  }
  return out;
}

double secondsSince1970() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace orvant
