/*
 * Each test drives a GazeProtocolState one input line at a time through handle(), then checks the
 * JSON replies it returns and whether isStreaming() changes. helloAcknowledgement() fixes the
 * hello reply, which is built from the three constructor strings. repairUtf8 is checked on its own
 * and also as a step before handle(). Every test but StreamingFollowsTheCommands builds a fresh
 * state per line with makeState, so only that test carries streaming state from one line to the
 * next.
 */
#include "engine/app/gaze_protocol_state.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvant {
namespace {

// The three arguments land in model_id, device and landmark_source of the hello acknowledgement,
// in that order.
GazeProtocolState makeState() { return GazeProtocolState("v25_mptask_coreml", "coreml_cpu", "mediapipe_tasks_c"); }

TEST(GazeProtocolStateTest, HelloAcknowledgementCarriesTheEngineIdentity) {
  const nlohmann::json ack = makeState().helloAcknowledgement();
  // status, server_variant and protocol_version are not taken from the constructor, so they are
  // the same for every state.
  EXPECT_EQ(ack, nlohmann::json::parse(R"({"type":"hello_ack","status":"ready","model_id":"v25_mptask_coreml",
      "device":"coreml_cpu","landmark_source":"mediapipe_tasks_c","server_variant":"local_native_coreml",
      "protocol_version":"0.1"})"));
}

TEST(GazeProtocolStateTest, RepliesToEachLine) {
  struct Case {
    const char* name;
    std::string line;
    nlohmann::json want;
  };
  // Every hello case must equal this acknowledgement, so extra hello fields such as client and
  // version do not change the reply.
  const nlohmann::json ack = makeState().helloAcknowledgement();
  // Spaces around the object and a trailing carriage return are tolerated. A ping echoes "t"
  // whatever JSON type it holds. Any command name, known or not, gets a command_ack that echoes
  // it.
  const Case kCases[] = {
      {"hello", R"({"type":"hello","client":"vantrel-app","version":"0.1"})", ack},
      {"hello_with_cr", "{\"type\":\"hello\"}\r", ack},
      {"hello_with_spaces", "  {\"type\" : \"hello\"}  ", ack},
      {"ping_number", R"({"type":"ping","t":1765700000.25})", {{"type", "pong"}, {"t", 1765700000.25}}},
      {"ping_string", R"({"type":"ping","t":"abc"})", {{"type", "pong"}, {"t", "abc"}}},
      {"ping_null", R"({"type":"ping","t":null})", {{"type", "pong"}, {"t", nullptr}}},
      {"ping_object", R"({"type":"ping","t":{"a":[1]}})", {{"type", "pong"}, {"t", {{"a", {1}}}}}},
      {"unknown_command",
       R"({"type":"command","name":"zap"})",
       {{"type", "status"}, {"state", "command_ack"}, {"command", "zap"}}},
      {"stop_while_idle",
       R"({"type":"command","name":"stop_streaming"})",
       {{"type", "status"}, {"state", "command_ack"}, {"command", "stop_streaming"}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh state starts with streaming off, and the check below shows that none of these lines
    // turns it on.
    GazeProtocolState state = makeState();
    const std::vector<nlohmann::json> replies = state.handle(c.line);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0], c.want);
    EXPECT_FALSE(state.isStreaming());
  }
}

// Without "t", the pong carries a float from secondsSince1970 read during handle(), so it falls
// between the two clock readings taken around the call.
TEST(GazeProtocolStateTest, PingWithoutTimeGetsTheEngineClock) {
  GazeProtocolState state = makeState();
  const double before = secondsSince1970();
  const std::vector<nlohmann::json> replies = state.handle(R"({"type":"ping"})");
  const double after = secondsSince1970();
  ASSERT_EQ(replies.size(), 1u);
  ASSERT_TRUE(replies[0]["t"].is_number_float());
  EXPECT_GE(replies[0]["t"].get<double>(), before);
  EXPECT_LE(replies[0]["t"].get<double>(), after);
}

// Each of these lines gets no reply and leaves streaming off. Even a start_streaming command is
// dropped when trailing text, an out-of-range number, a deeply nested value or a raw invalid byte
// comes with it.
TEST(GazeProtocolStateTest, IgnoresLinesThatAreNotMessages) {
  const char* kLines[] = {
      "",
      "not json",
      "{\"type\":\"hello\"",
      "[1,2]",
      "\"hello\"",
      "{}",
      R"({"client":"x"})",
      R"({"type":5})",
      R"({"type":"bogus"})",
      R"({"type":"command"})",
      R"({"type":"command","name":7})",
      R"({"type":"command","name":"start_streaming"} trailing)",
      R"({"type":"command","name":"start_streaming","x":1e999})",
      R"({"type":"ping","t":[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]})",
      "{\"type\":\"command\",\"name\":\"start_\xff\"}",
  };
  for (const char* line : kLines) {
    SCOPED_TRACE(line);
    GazeProtocolState state = makeState();
    EXPECT_TRUE(state.handle(line).empty());
    EXPECT_FALSE(state.isStreaming());
  }
}

// One state runs through all the steps. Start turns streaming on, a repeated start keeps it on, an
// unknown name leaves it as it is, stop turns it off and a repeated stop keeps it off.
TEST(GazeProtocolStateTest, StreamingFollowsTheCommands) {
  GazeProtocolState state = makeState();
  struct Step {
    const char* name;
    bool wantStreaming;
  };
  const Step kSteps[] = {
      {"start_streaming", true}, {"start_streaming", true}, {"zap", true},
      {"stop_streaming", false}, {"stop_streaming", false}, {"start_streaming", true},
  };
  for (const Step& step : kSteps) {
    SCOPED_TRACE(step.name);
    const auto replies = state.handle(nlohmann::json{{"type", "command"}, {"name", step.name}}.dump());
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0]["command"], step.name);
    EXPECT_EQ(state.isStreaming(), step.wantStreaming);
  }
  // A bad line in the middle changes nothing.
  EXPECT_TRUE(state.handle(R"({"type":"command","name":null})").empty());
  // The ignored line leaves the streaming state set by the last start_streaming step.
  EXPECT_TRUE(state.isStreaming());
}

// Valid bytes pass through unchanged. A lone continuation byte or an invalid lead byte becomes one
// replacement sequence. A truncated sequence becomes a single replacement for all its bytes,
// whether ASCII or the end follows. Overlong, surrogate and past-maximum sequences get one
// replacement per byte.
TEST(RepairUtf8Test, ReplacesEachBrokenSequence) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;
  };
  const Case kCases[] = {
      {"ascii", "abc", "abc"},
      {"valid_multibyte", "\xE4\xB8\xAD\xF0\x9F\x98\x80", "\xE4\xB8\xAD\xF0\x9F\x98\x80"},
      {"lone_continuation", "a\x80z", "a\xEF\xBF\xBDz"},
      {"invalid_lead", "\xFF\xC0", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"truncated_then_ascii", "\xE4\xB8z", "\xEF\xBF\xBDz"},
      {"truncated_at_end", "a\xF0\x9F\x98", "a\xEF\xBF\xBD"},
      {"overlong", "\xE0\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"past_max", "\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(repairUtf8(c.bytes), c.want);
  }
}

// handle() ignores a line holding a raw invalid byte. After repairUtf8 the same line parses, and
// the command name carries the replacement sequence in place of that byte.
TEST(GazeProtocolStateTest, RepairedLineIsHandled) {
  GazeProtocolState state = makeState();
  const auto replies = state.handle(repairUtf8("{\"type\":\"command\",\"name\":\"z\xFF\"}"));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0]["command"], "z\xEF\xBF\xBD");
}

}  // namespace
}  // namespace orvant
