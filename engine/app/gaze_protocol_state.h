// The raw gaze protocol, one connection's side of it inside the engine.
//
// Every message is one compact JSON object followed by a line feed. A client
// sends "hello", "ping" and "command" lines; the engine answers each with at
// most one reply and keeps one flag per connection: whether the client asked for
// gaze ("start_streaming") and has not stopped it ("stop_streaming"). Lines that
// are not JSON objects with a string "type", unknown types and commands without
// a string "name" are ignored without a reply.
//
// Thread: one state belongs to one connection on brevix's main thread.
#ifndef ORVANT_ENGINE_APP_GAZE_PROTOCOL_STATE_H_
#define ORVANT_ENGINE_APP_GAZE_PROTOCOL_STATE_H_

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvant {

// The engine's variant name in the hello acknowledgement and "model_ready".
inline constexpr const char* kServerVariant = "local_native_coreml";
inline constexpr const char* kProtocolVersion = "0.1";

class GazeProtocolState {
 public:
  GazeProtocolState(std::string modelID, std::string device, std::string landmarkSource);

  bool isStreaming() const { return isStreaming_; }

  // "hello_ack", sent unsolicited after accept and again for every "hello".
  nlohmann::json helloAcknowledgement() const;

  // Handles one received line (already decoded as UTF-8, line feed removed) and
  // returns its replies: none or one. Never fails.
  std::vector<nlohmann::json> handle(std::string_view line);

 private:
  bool isStreaming_ = false;
  std::string modelID_;
  std::string device_;
  std::string landmarkSource_;
};

// Decodes received bytes as UTF-8, replacing every ill-formed sequence (each
// maximal invalid subpart) by U+FFFD, so that one bad byte spoils one character
// and not the whole line.
std::string repairUtf8(std::string_view bytes);

// Seconds since 1970 as a double, the clock of "source_t" and of the pong.
double secondsSince1970();

}  // namespace orvant

#endif  // ORVANT_ENGINE_APP_GAZE_PROTOCOL_STATE_H_
