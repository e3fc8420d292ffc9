#include "vantrel/relay/gaze_relay_server.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/support/test_support.h"
#include "vantrel/relay/tests/test_support.h"

namespace orvant {
namespace {

using namespace std::chrono_literals;
using namespace test_support;
using nlohmann::json;

const json kHelloAck = {{"type", "hello_ack"}, {"status", "ready"}};
const json kPong = {{"type", "pong"}};
const json kNoFace = {{"type", "status"}, {"state", "no_face"}};
const std::string kPing = "{\"type\":\"ping\"}\n";
const std::string kStart = "{\"type\":\"command\",\"name\":\"start_streaming\"}\n";
const std::string kStop = "{\"type\":\"command\",\"name\":\"stop_streaming\"}\n";

json gazeMessage(double x, double y, std::uint64_t seq, std::optional<double> accuracy = std::nullopt) {
  return {{"type", "gaze"},
          {"x", x},
          {"y", y},
          {"status", "tracking"},
          {"accuracy_px", accuracy ? json(*accuracy) : json(nullptr)},
          {"seq", seq}};
}

class GazeRelayServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ensureApplication();
    mainThread_ = std::this_thread::get_id();
    server_ = std::make_unique<GazeRelayServer>(
        0,
        [this]() -> std::optional<ServedGaze> {
          providerCalls_.fetch_add(1);
          if (std::this_thread::get_id() != mainThread_) offMainThread_ = true;
          return provide_ ? provide_() : std::nullopt;
        },
        [this](std::uint64_t id, bool wants) {
          if (std::this_thread::get_id() != mainThread_) offMainThread_ = true;
          demandCalls_.emplace_back(id, wants);
          if (demand_.updateRelayClient(id, wants)) engineWish_.push_back(demand_.hasDemand());
        });
    server_->start();
    ASSERT_TRUE(waitProcessingEvents([&] { return server_->listeningPort().has_value(); }));
    port_ = *server_->listeningPort();
  }

  void TearDown() override {
    server_.reset();
    EXPECT_FALSE(offMainThread_);
  }

  // A client that has received its hello acknowledgement.
  std::unique_ptr<LineSocket> connectClient(int receiveBufferBytes = 0) {
    std::unique_ptr<LineSocket> client = LineSocket::connectTo(port_, receiveBufferBytes);
    EXPECT_NE(client, nullptr);
    if (!client) return nullptr;
    EXPECT_TRUE(client->waitForLines(1));
    EXPECT_EQ(client->messages().at(0), kHelloAck);
    return client;
  }

  // Sends a ping and waits for its pong: every line sent before it has been
  // handled and every message produced before it has arrived.
  static std::size_t pongCount(LineSocket& client) {
    std::size_t count = 0;
    for (const json& message : client.messages()) count += message == kPong;
    return count;
  }

  // Sends a ping and waits for its pong. `pongsBefore` is the count taken
  // before earlier lines whose own `pongsDue` pongs may still be on their way,
  // so that a late answer never passes for the round trip's own.
  void roundTrip(LineSocket& client, std::optional<std::size_t> pongsBefore = std::nullopt,
                 std::size_t pongsDue = 0) {
    const std::size_t before = pongsBefore.value_or(pongCount(client));
    ASSERT_TRUE(client.sendRaw(kPing));
    ASSERT_TRUE(waitProcessingEvents([&] {
      client.pump();
      return pongCount(client) > before + pongsDue;
    }));
  }

  bool waitForDemandCalls(std::size_t count) {
    return waitProcessingEvents([&] { return demandCalls_.size() >= count; });
  }

  LogCapture log_;
  std::thread::id mainThread_;
  bool offMainThread_ = false;
  // Sends pings from `client`, a streaming client that reads nothing and
  // whose socket buffers are small, until the relay holds it back for good:
  // its output waits at the bound, which the kernel can no longer drain, and
  // the samples it is offered are skipped. Only `client` may stream.
  void floodUntilHeldBack(LineSocket& client) {
    std::string pings;
    for (int i = 0; i < 4096; ++i) pings += kPing;
    std::size_t sent = 0;
    std::size_t unsent = 0;
    int callsAtUnsent = 0;
    ASSERT_TRUE(waitProcessingEvents([&] {
      sent += client.sendSome(std::string_view(pings).substr(sent % pings.size()));
      const int calls = providerCalls_.load();
      if (const std::size_t now = server_->unsentBytes(); now != unsent) {
        unsent = now;
        callsAtUnsent = calls;
      }
      // The relay sends each sample before it asks for the next, so with
      // two asked for since the output last moved, one found no room.
      return unsent + 1024 > GazeRelayServer::kMaxUnsentBytes && calls >= callsAtUnsent + 2;
    })) << server_->unsentBytes() << " bytes unsent";
  }

  std::function<std::optional<ServedGaze>()> provide_;
  std::atomic<int> providerCalls_{0};
  std::vector<std::pair<std::uint64_t, bool>> demandCalls_;
  GazeDemandController demand_;
  std::vector<bool> engineWish_;
  std::unique_ptr<GazeRelayServer> server_;
  std::uint16_t port_ = 0;
};

TEST_F(GazeRelayServerTest, GreetsAClientThatSendsNothingAndCreatesNoDemand) {
  std::unique_ptr<LineSocket> client = connectClient();
  ASSERT_NE(client, nullptr);
  roundTrip(*client);
  EXPECT_EQ(client->messages(), (std::vector<json>{kHelloAck, kPong}));
  EXPECT_TRUE(demandCalls_.empty());
  EXPECT_EQ(providerCalls_.load(), 0);
  EXPECT_TRUE(log_.contains("relay listening on 127.0.0.1:" + std::to_string(port_) + " (point Pellum here)"));
  EXPECT_TRUE(log_.contains("relay: client connected"));
}

TEST_F(GazeRelayServerTest, AnswersHelloAndPingAndIgnoresEverythingElse) {
  struct Case {
    const char* name;
    std::string line;
    std::optional<json> wantReply;
  };
  const Case kCases[] = {
      {"hello", R"({"type":"hello","client":"pellum","version":"2"})", kHelloAck},
      {"ping_t_not_echoed", R"({"type":"ping","t":12.5})", kPong},
      {"unicode_spaces_trimmed", "\xE2\x80\x83\t " R"({"type":"ping"})" " \xE3\x80\x80\xC2\xA0", kPong},
      {"unknown_type", R"({"type":"gaze"})", std::nullopt},
      {"unknown_command", R"({"type":"command","name":"zap"})", std::nullopt},
      {"command_without_name", R"({"type":"command"})", std::nullopt},
      {"command_name_not_text", R"({"type":"command","name":1})", std::nullopt},
      {"type_not_text", R"({"type":["ping"]})", std::nullopt},
      {"not_an_object", R"(["ping"])", std::nullopt},
      {"invalid_json", R"({"type":"ping")", std::nullopt},
      {"empty", "", std::nullopt},
      {"only_spaces", " \t\xE2\x80\x83", std::nullopt},
      {"too_deep", std::string(200, '[') + std::string(200, ']'), std::nullopt},
  };
  std::unique_ptr<LineSocket> client = connectClient();
  ASSERT_NE(client, nullptr);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = client->lines().size();
    const std::size_t pongsBefore = pongCount(*client);
    ASSERT_TRUE(client->sendRaw(c.line + "\n"));
    roundTrip(*client, pongsBefore, /*pongsDue=*/c.wantReply == kPong ? 1 : 0);
    const std::vector<json> all = client->messages();
    const std::vector<json> got(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    std::vector<json> want;
    if (c.wantReply) want.push_back(*c.wantReply);
    want.push_back(kPong);
    EXPECT_EQ(got, want);
  }
  EXPECT_TRUE(demandCalls_.empty());
}

TEST_F(GazeRelayServerTest, DemandFollowsStreamingClientsAndTheirConnections) {
  std::unique_ptr<LineSocket> first = connectClient();
  std::unique_ptr<LineSocket> second = connectClient();
  ASSERT_TRUE(first && second);

  ASSERT_TRUE(first->sendRaw(kStart));
  ASSERT_TRUE(waitForDemandCalls(1));
  ASSERT_TRUE(second->sendRaw(kStart));
  ASSERT_TRUE(waitForDemandCalls(2));
  EXPECT_EQ(engineWish_, (std::vector<bool>{true}));

  // One of two stops: the engine keeps streaming.
  ASSERT_TRUE(first->sendRaw(kStop));
  ASSERT_TRUE(waitForDemandCalls(3));
  EXPECT_TRUE(demand_.hasDemand());
  // The other goes away while streaming: that releases its demand too.
  second->close();
  ASSERT_TRUE(waitForDemandCalls(4));
  EXPECT_FALSE(demand_.hasDemand());
  EXPECT_EQ(engineWish_, (std::vector<bool>{true, false}));
  ASSERT_TRUE(waitProcessingEvents([&] { return log_.contains("relay: client disconnected"); }));

  // A stop from a client that never streamed is announced but changes nothing.
  std::unique_ptr<LineSocket> third = connectClient();
  ASSERT_TRUE(third);
  ASSERT_TRUE(third->sendRaw(kStop));
  ASSERT_TRUE(waitForDemandCalls(5));
  ASSERT_TRUE(third->sendRaw(kStart));
  ASSERT_TRUE(waitForDemandCalls(6));

  // Ids are handed out in order and never reused.
  const std::vector<std::pair<std::uint64_t, bool>> want = {{1, true},  {2, true},  {1, false},
                                                            {2, false}, {3, false}, {3, true}};
  EXPECT_EQ(demandCalls_, want);
  EXPECT_EQ(engineWish_, (std::vector<bool>{true, false, true}));
}

TEST_F(GazeRelayServerTest, StartingTwiceKeepsOneTimer) {
  std::atomic<std::uint64_t> seq{0};
  provide_ = [&]() -> std::optional<ServedGaze> { return ServedGaze{0.5, 0.5, "tracking", ++seq, std::nullopt}; };
  std::unique_ptr<LineSocket> client = connectClient();
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->sendRaw(kStart));
  ASSERT_TRUE(client->sendRaw(kStart));
  ASSERT_TRUE(client->waitForLines(10));
  ASSERT_TRUE(client->sendRaw(kStop));
  ASSERT_TRUE(waitForDemandCalls(3));
  EXPECT_EQ(demandCalls_, (std::vector<std::pair<std::uint64_t, bool>>{{1, true}, {1, true}, {1, false}}));
  roundTrip(*client);

  // With the only timer gone, nobody asks for gaze any more: a timer left
  // behind would have asked some 15 times meanwhile.
  const int calls = providerCalls_.load();
  runEventsFor(std::chrono::ceil<std::chrono::milliseconds>(15 * GazeRelayServer::kSendPeriod));
  EXPECT_EQ(providerCalls_.load(), calls);
  // Every message was a new sample.
  std::uint64_t previous = 0;
  for (const json& message : client->messages()) {
    if (message["type"] != "gaze") continue;
    EXPECT_GT(message["seq"].get<std::uint64_t>(), previous);
    previous = message["seq"].get<std::uint64_t>();
  }
}

TEST_F(GazeRelayServerTest, SendsEachSampleOnce) {
  std::optional<ServedGaze> current = ServedGaze{0.25, 0.75, "tracking", 7, std::nullopt};
  provide_ = [&] { return current; };
  std::unique_ptr<LineSocket> client = connectClient();
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->sendRaw(kStart));
  ASSERT_TRUE(client->waitForLines(2));

  // Let the timer tick a number of times on the same sample.
  const auto ticksLater = [&](int ticks) {
    const int target = providerCalls_.load() + ticks;
    ASSERT_TRUE(waitProcessingEvents([&] { return providerCalls_.load() >= target; }));
    roundTrip(*client);
  };
  ticksLater(10);
  current = ServedGaze{1, 0, "tracking", 8, 12.5};
  ticksLater(10);
  // No sample: "no_face"; the same sample afterwards is still not sent again.
  current.reset();
  ticksLater(3);
  current = ServedGaze{1, 0, "tracking", 8, 12.5};
  ticksLater(10);

  std::vector<json> gaze;
  std::size_t noFace = 0;
  for (const json& message : client->messages()) {
    if (message["type"] == "gaze") gaze.push_back(message);
    noFace += message == kNoFace;
  }
  EXPECT_EQ(gaze, (std::vector<json>{gazeMessage(0.25, 0.75, 7), gazeMessage(1.0, 0.0, 8, 12.5)}));
  EXPECT_EQ(noFace, 1u);

  // Streaming anew forgets what was sent.
  ASSERT_TRUE(client->sendRaw(kStop));
  ASSERT_TRUE(client->sendRaw(kStart));
  ticksLater(3);
  EXPECT_EQ(client->messages().back(), kPong);
  std::size_t count = 0;
  for (const json& message : client->messages()) count += message == gazeMessage(1.0, 0.0, 8, 12.5);
  EXPECT_EQ(count, 2u);
}

// Without a sample a streaming client hears "no_face" at the first tick,
// then again each time the interval has passed, never sooner. Both are
// checked without a limit on how fast the machine is: the first line is
// looked for when the provider is asked again (the relay sends what one tick
// found before the next tick asks), and the spacing follows from when the
// lines were read at the earliest, since the relay sends them no sooner.
TEST_F(GazeRelayServerTest, SendsNoFaceTwiceASecondWithoutASample) {
  std::unique_ptr<LineSocket> client = connectClient();
  ASSERT_TRUE(client);
  const auto noFaceCount = [&client] {
    std::size_t count = 0;
    for (const json& message : client->messages()) count += message == kNoFace;
    return count;
  };
  // How many "no_face" lines the client held each time the provider was asked.
  std::vector<std::size_t> noFaceAtCall;
  provide_ = [&]() -> std::optional<ServedGaze> {
    client->pump();
    noFaceAtCall.push_back(noFaceCount());
    return std::nullopt;
  };
  const double startedAt = monotonicSeconds();
  ASSERT_TRUE(client->sendRaw(kStart));
  ASSERT_TRUE(waitProcessingEvents([&] {
    client->pump();
    return noFaceCount() >= 3;
  }));

  // The first tick's line is there before the third tick asks for gaze; a
  // first line held back for the interval would come some 30 ticks later.
  ASSERT_GE(noFaceAtCall.size(), 3u);
  EXPECT_EQ(noFaceAtCall[0], 0u);
  EXPECT_GE(noFaceAtCall[2], 1u) << "the first \"no_face\" waited for the interval";

  const std::vector<json> messages = client->messages();
  const std::vector<double> times = client->lineTimes();
  EXPECT_EQ(messages[0], kHelloAck);
  const double interval = std::chrono::duration<double>(GazeRelayServer::kNoFaceInterval).count();
  for (std::size_t i = 1; i < messages.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(messages[i], kNoFace);
    // The relay sent line i no sooner than (i - 1) intervals after the start.
    EXPECT_GE(times[i] - startedAt, static_cast<double>(i - 1) * interval);
  }
}

TEST_F(GazeRelayServerTest, DiscardsAnOverlongLineAndKeepsTheConnection) {
  std::unique_ptr<LineSocket> client = connectClient();
  ASSERT_TRUE(client);
  const std::string junk(2 * 1024 * 1024, 'x');
  // The over-long line ends at its line feed; the ping after it is answered.
  ASSERT_TRUE(client->sendRaw(junk + "\n" + kPing));
  ASSERT_TRUE(client->waitForLines(2));
  // A ping without a line feed of its own before it belongs to the junk.
  ASSERT_TRUE(client->sendRaw(junk + kPing + kPing));
  ASSERT_TRUE(client->waitForLines(3));
  roundTrip(*client);
  EXPECT_EQ(client->messages(), (std::vector<json>{kHelloAck, kPong, kPong, kPong}));
  EXPECT_FALSE(log_.contains("relay: client disconnected"));
}

// A client that sends pings without reading the pongs: once its unsent
// pongs come near the bound, the relay reads no more of its input, so the
// pings wait in the kernel, the client's sends stall, and the relay holds no
// more than the bound for it. When the client reads again, every ping is
// answered: no pong is lost.
TEST_F(GazeRelayServerTest, StopsReadingAClientThatDoesNotTakeItsAnswers) {
  std::unique_ptr<LineSocket> client = connectClient();
  ASSERT_TRUE(client);
  client->limitSendBuffer(64 << 10);
  std::string pings;
  for (int i = 0; i < 4096; ++i) pings += kPing;
  // Far more than the kernel's buffers at both ends hold.
  constexpr std::size_t kMostSent = std::size_t{4} << 20;
  std::size_t sent = 0;
  std::size_t mostUnsent = 0;
  int refusals = 0;
  // Sends pings without reading while the kernel takes them, until the relay
  // holds back its answers and the kernel has refused more many times in a
  // row, or `kMostSent` went out.
  ASSERT_TRUE(waitProcessingEvents(
      [&] {
        mostUnsent = std::max(mostUnsent, server_->unsentBytes());
        const std::size_t taken = client->sendSome(std::string_view(pings).substr(sent % pings.size()));
        sent += taken;
        refusals = taken == 0 ? refusals + 1 : 0;
        return (refusals >= 200 && server_->unsentBytes() > GazeRelayServer::kMaxUnsentBytes / 2) ||
               sent >= kMostSent;
      },
      60s));
  EXPECT_LT(sent, kMostSent);
  EXPECT_LE(mostUnsent, GazeRelayServer::kMaxUnsentBytes);
  // What the relay has not read waits in the kernel.
  EXPECT_LT(server_->receivedBytes(), sent);

  // Reading again, the client gets a pong for every ping it sent (the last
  // one, if the kernel took it in part, is finished now).
  std::string rest = kPing.substr(sent % kPing.size());
  if (rest.size() == kPing.size()) rest.clear();
  const std::size_t pingsSent = (sent + rest.size()) / kPing.size();
  ASSERT_TRUE(waitProcessingEvents(
      [&] {
        client->pump();
        rest.erase(0, client->sendSome(rest));
        mostUnsent = std::max(mostUnsent, server_->unsentBytes());
        return pongCount(*client) >= pingsSent;
      },
      60s))
      << pongCount(*client) << " of " << pingsSent;
  roundTrip(*client);
  EXPECT_EQ(pongCount(*client), pingsSent + 1);
  EXPECT_LE(mostUnsent, GazeRelayServer::kMaxUnsentBytes);
  EXPECT_FALSE(log_.contains("relay: client disconnected"));
}

// At the limit, a new client is admitted by closing the connection idle
// longest among those that do not stream or do not read; the client that
// streams and reads, although it has said nothing for longer than any idle
// client, stays and keeps receiving gaze.
TEST_F(GazeRelayServerTest, AtTheLimitANewClientTakesTheLongestIdleClientsPlace) {
  constexpr std::size_t kLimit = GazeRelayServer::kMaxConnections;
  std::atomic<std::uint64_t> seq{0};
  provide_ = [&]() -> std::optional<ServedGaze> { return ServedGaze{0.5, 0.5, "tracking", ++seq, std::nullopt}; };
  const auto gazeCount = [](LineSocket& client) {
    client.pump();
    std::size_t count = 0;
    for (const json& message : client.messages()) count += message["type"] == "gaze";
    return count;
  };
  std::unique_ptr<LineSocket> reader = connectClient();
  ASSERT_TRUE(reader);
  // A client that streams but does not read.
  std::unique_ptr<LineSocket> stalled = connectClient(4 << 10);
  ASSERT_TRUE(stalled);
  stalled->limitSendBuffer(64 << 10);
  ASSERT_TRUE(stalled->sendRaw(kStart));
  ASSERT_TRUE(waitForDemandCalls(1));
  floodUntilHeldBack(*stalled);
  ASSERT_TRUE(reader->sendRaw(kStart));
  ASSERT_TRUE(waitProcessingEvents([&] { return gazeCount(*reader) > 0; }));
  // A program holding the rest of the connections and doing nothing.
  std::vector<std::unique_ptr<LineSocket>> idle;
  while (idle.size() + 2 < kLimit) {
    std::unique_ptr<LineSocket> client = connectClient();
    ASSERT_TRUE(client);
    idle.push_back(std::move(client));
  }
  ASSERT_EQ(server_->connectionCount(), kLimit);

  // Two new clients are greeted; the stalled client and the first idle one
  // make room for them.
  std::vector<std::unique_ptr<LineSocket>> newcomers;
  for (int i = 0; i < 2; ++i) {
    std::unique_ptr<LineSocket> client = connectClient();
    ASSERT_TRUE(client);
    newcomers.push_back(std::move(client));
  }
  EXPECT_TRUE(waitProcessingEvents([&] { return !stalled->pump(); }));
  EXPECT_TRUE(waitProcessingEvents([&] { return !idle[0]->pump(); }));
  for (std::size_t i = 1; i < idle.size(); ++i) EXPECT_TRUE(idle[i]->pump()) << i;
  EXPECT_EQ(server_->connectionCount(), kLimit);
  // The stalled client's demand went with it.
  const std::pair<std::uint64_t, bool> stalledLeft{2, false};
  EXPECT_TRUE(waitProcessingEvents([&] {
    return std::find(demandCalls_.begin(), demandCalls_.end(), stalledLeft) != demandCalls_.end();
  }));

  // The reader still receives gaze, and a newcomer can stream.
  const std::size_t readerGaze = gazeCount(*reader);
  ASSERT_TRUE(newcomers[1]->sendRaw(kStart));
  EXPECT_TRUE(waitProcessingEvents([&] { return gazeCount(*reader) > readerGaze && gazeCount(*newcomers[1]) > 0; }));
  EXPECT_EQ(log_.startingWith("relay: 256 clients connected").size(), 1u);
  EXPECT_TRUE(log_.contains("relay: 256 clients connected — closing the longest idle client for each new one"));
}

// Clients that hold unfinished lines as long as the per-line bound use up
// the shared part of the bound on pending input; another client's line that
// arrives in two pieces still fits the room each client has to itself.
TEST_F(GazeRelayServerTest, ALineInTwoPiecesIsAnsweredWhileOthersHoldTheSharedBound) {
  constexpr std::size_t kHostile = GazeRelayServer::kMaxPendingInputBytes / GazeRelayServer::kMaxLineBytes;
  const std::string unfinished = "{\"type\":\"ping\",\"t\":\"" + std::string(GazeRelayServer::kMaxLineBytes - 20, 'x');
  ASSERT_EQ(unfinished.size(), GazeRelayServer::kMaxLineBytes);
  std::vector<std::unique_ptr<LineSocket>> hostile;
  for (std::size_t i = 0; i < kHostile; ++i) {
    std::unique_ptr<LineSocket> client = connectClient();
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->sendRaw(unfinished));
    hostile.push_back(std::move(client));
  }
  ASSERT_TRUE(waitProcessingEvents([&] { return server_->receivedBytes() >= kHostile * unfinished.size(); }, 60s));
  EXPECT_LE(server_->pendingInputBytes(), GazeRelayServer::kMaxPendingInputBytes);

  std::unique_ptr<LineSocket> client = connectClient();
  ASSERT_TRUE(client);
  const std::string first = "{\"type\":";
  const std::uint64_t before = server_->receivedBytes();
  ASSERT_TRUE(client->sendRaw(first));
  // The relay has read the first piece before the second is sent.
  ASSERT_TRUE(waitProcessingEvents([&] { return server_->receivedBytes() >= before + first.size(); }));
  ASSERT_TRUE(client->sendRaw("\"ping\"}\n"));
  ASSERT_TRUE(client->waitForLines(2));
  EXPECT_EQ(client->messages(), (std::vector<json>{kHelloAck, kPong}));
}


// A local program that opens 2,000 connections, each sending an unfinished
// line of almost the per-line bound, holds them all and later closes them:
// the relay greets every one, keeps the newest 256 by closing the longest
// idle (logging that once), holds no more than the bound on unfinished input,
// gives its memory back when the clients leave, and serves the next client.
// Each client waits for its greeting before the next one connects, so that
// the test never overflows the listener's queue.
TEST_F(GazeRelayServerTest, ManyClientsWithUnfinishedLinesHoldBoundedMemory) {
  constexpr std::size_t kClients = 2000;
  constexpr std::size_t kKept = GazeRelayServer::kMaxConnections;
  // Every client's descriptor in this process, the relay's for those it
  // keeps, and a margin for the rest of the process.
  const DescriptorLimit descriptors(kClients + kKept + 128);
  if (descriptors.shortBy()) GTEST_SKIP() << *descriptors.shortBy();
  const std::string unfinished = "{\"type\":\"ping\",\"t\":\"" + std::string(GazeRelayServer::kMaxLineBytes - 64, 'x');
  const long baseline = test_support::residentKiB();
  ASSERT_GT(baseline, 0);

  std::vector<std::unique_ptr<LineSocket>> clients;
  for (std::size_t i = 0; i < kClients; ++i) {
    SCOPED_TRACE(i);
    std::unique_ptr<LineSocket> client = LineSocket::connectTo(port_);
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(client->waitForLines(1));
    ASSERT_TRUE(client->sendRaw(unfinished));
    clients.push_back(std::move(client));
  }
  // The relay has read everything the kept clients sent.
  ASSERT_TRUE(waitProcessingEvents([&] { return server_->receivedBytes() >= kKept * unfinished.size(); }, 60s))
      << server_->receivedBytes();
  const long during = test_support::residentKiB();
  EXPECT_EQ(server_->connectionCount(), kKept);
  EXPECT_LE(server_->pendingInputBytes(), GazeRelayServer::kMaxPendingInputBytes);
  EXPECT_EQ(log_.startingWith("relay: 256 clients connected").size(), 1u);

  clients.clear();
  ASSERT_TRUE(waitProcessingEvents([&] { return server_->connectionCount() == 0; }, 60s));
  EXPECT_EQ(server_->pendingInputBytes(), 0u);
  EXPECT_EQ(server_->unsentBytes(), 0u);
  const long after = test_support::residentKiB();
  std::printf("relay resident memory: %ld KiB before, %ld KiB with %zu clients holding unfinished lines, %ld KiB "
              "after they closed\n",
              baseline, during, kClients, after);
#if !defined(__SANITIZE_ADDRESS__)
  // Under AddressSanitizer freed memory stays in its quarantine; elsewhere
  // the bounds keep the relay small and what it took goes back.
  EXPECT_LT(during - baseline, 64 * 1024);
  EXPECT_LT(after - baseline, 32 * 1024);
#endif

  // The next client is served as usual.
  std::unique_ptr<LineSocket> next = connectClient();
  ASSERT_TRUE(next);
  roundTrip(*next);
}

TEST_F(GazeRelayServerTest, StopsWhileAProviderCallWaitsForTheMainThread) {
  provide_ = [] { return std::optional<ServedGaze>(ServedGaze{0.5, 0.5, "tracking", 1, std::nullopt}); };
  std::unique_ptr<LineSocket> client = connectClient();
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->sendRaw(kStart));
  ASSERT_TRUE(waitProcessingEvents([&] { return providerCalls_.load() >= 2; }));
  // The main thread stops running events: the next tick's call waits for it.
  ASSERT_TRUE(test_support::waitUntil([&] { return server_->waitingProviderCalls() == 1; }));
  const int calls = providerCalls_.load();
  server_.reset();  // must not deadlock, and must not call the provider again
  EXPECT_EQ(providerCalls_.load(), calls);
}

TEST(GazeRelayServerListenerTest, ReportsAPortThatCannotBeTaken) {
  ensureApplication();
  LogCapture log;
  FakeEngine occupant;
  GazeRelayServer server(occupant.port(), [] { return std::optional<ServedGaze>(); }, [](std::uint64_t, bool) {});
  server.start();
  const std::string prefix = "relay listener could not start on " + std::to_string(occupant.port()) + ": ";
  ASSERT_TRUE(waitProcessingEvents([&] { return !log.startingWith(prefix).empty(); }));
  EXPECT_GT(log.startingWith(prefix)[0].message.size(), prefix.size());
  EXPECT_FALSE(server.listeningPort().has_value());
}

// The whole road: engine line -> client -> demand -> calibrated relay line.
TEST(GazeRelayChainTest, RelaysCalibratedEngineGazeOnDemand) {
  ensureApplication();
  LogCapture log;
  FakeEngine engine;
  RemoteGazeClient client("127.0.0.1", engine.port());
  GazeDemandController demand;
  const LinearGazeCalibration fitted{2, -0.25, 1, 0, std::nullopt, std::nullopt, std::nullopt};
  GazeRelayServer relay(
      0, [&] { return currentServedGaze(client.latest(), fitted); },
      [&](std::uint64_t id, bool wants) {
        if (demand.updateRelayClient(id, wants)) client.setStreamingDesired(demand.hasDemand());
      });
  client.start();
  relay.start();
  ASSERT_TRUE(engine.waitForLines(1));
  ASSERT_TRUE(waitProcessingEvents([&] { return relay.listeningPort().has_value(); }));

  std::unique_ptr<LineSocket> app = LineSocket::connectTo(*relay.listeningPort());
  ASSERT_TRUE(app);
  // The engine client's pings may come in between.
  const auto commands = [&] {
    std::vector<json> found;
    for (const json& message : engine.client()->messages()) {
      if (message["type"] == "command") found.push_back(message["name"]);
    }
    return found;
  };
  ASSERT_TRUE(app->sendRaw(kStart));
  ASSERT_TRUE(waitProcessingEvents([&] {
    engine.pump();
    return commands().size() == 1;
  }));
  EXPECT_EQ(commands(), (std::vector<json>{"start_streaming"}));
  ASSERT_TRUE(engine.send("{\"type\":\"gaze\",\"seq\":40,\"x\":0.5,\"y\":0.5,\"status\":\"tracking\"}\n"));
  ASSERT_TRUE(waitProcessingEvents([&] {
    app->pump();
    for (const json& message : app->messages()) {
      if (message["type"] == "gaze") return true;
    }
    return false;
  }));
  json gaze;
  for (const json& message : app->messages()) {
    if (message["type"] == "gaze") gaze = message;
  }
  EXPECT_EQ(gaze, gazeMessage(0.75, 0.5, 1));

  app->close();
  ASSERT_TRUE(waitProcessingEvents([&] {
    engine.pump();
    return commands().size() == 2;
  }));
  EXPECT_EQ(commands(), (std::vector<json>{"start_streaming", "stop_streaming"}));
}

}  // namespace
}  // namespace orvant
