// A network whose run fails reports the failure to its caller and writes
// nothing to standard error: in the engine that stream carries only status
// lines. Networks may be opened from several threads at once (one vision
// stream per thread). The model is one custom operator given an input it
// refuses, written here as ONNX protocol buffer bytes.
#include "platform/face_landmarker/onnx_network.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/face_landmarker/landmarker_error.h"

namespace orvant::face_landmarker {
namespace {

// The few protocol buffer encodings an ONNX model needs.
std::string varint(uint64_t v) {
  std::string out;
  do {
    uint8_t byte = v & 0x7f;
    v >>= 7;
    out.push_back(static_cast<char>(v ? byte | 0x80 : byte));
  } while (v);
  return out;
}
std::string field(int number, uint64_t value) { return varint(static_cast<uint64_t>(number) << 3) + varint(value); }
std::string field(int number, const std::string& bytes) {
  return varint((static_cast<uint64_t>(number) << 3) | 2) + varint(bytes.size()) + bytes;
}

// ValueInfoProto: a float tensor of fixed shape.
std::string floatTensor(const std::string& name, const std::vector<int64_t>& shape) {
  std::string dims;
  for (int64_t d : shape) dims += field(1, field(1, static_cast<uint64_t>(d)));
  const std::string tensorType = field(1, uint64_t{1}) + field(2, dims);  // FLOAT
  return field(1, name) + field(2, field(1, tensorType));
}

// x [1, 4, 4, 3] -> TransformLandmarks(x, x) -> y [1, 4, 4, 3]; the operator
// wants landmarks [1, N, 2 or 3], so every run fails inside its kernel.
std::vector<uint8_t> failingModel() {
  const std::string node = field(1, std::string("x")) + field(1, std::string("x")) + field(2, std::string("y")) +
                           field(4, std::string("TransformLandmarks")) + field(7, std::string("mediapipe"));
  const std::string graph = field(1, node) + field(2, std::string("g")) + field(11, floatTensor("x", {1, 4, 4, 3})) +
                            field(12, floatTensor("y", {1, 4, 4, 3}));
  const std::string model = field(1, uint64_t{8}) + field(7, graph) + field(8, field(2, uint64_t{13})) +
                            field(8, field(1, std::string("mediapipe")) + field(2, uint64_t{1}));
  return {model.begin(), model.end()};
}

// Everything written to file descriptor 2 while `body` runs.
template <class F>
std::string standardErrorOf(F&& body) {
  char path[] = "/tmp/orvant-stderr-XXXXXX";
  const int file = mkstemp(path);
  EXPECT_GE(file, 0);
  std::fflush(stderr);
  const int saved = dup(2);
  dup2(file, 2);
  body();
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  close(file);
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  std::remove(path);
  return text;
}

TEST(OnnxNetworkTest, FailedRunIsReportedToTheCallerOnly) {
  std::string failure;
  const std::string log = standardErrorOf([&] {
    try {
      OnnxNetwork network("failing.onnx", failingModel(), {1, 4, 4, 3}, {"y"});
      network.run();
    } catch (const LandmarkerError& e) {
      failure = e.what();
    }
  });
  EXPECT_THAT(failure, ::testing::StartsWith("failing.onnx failed: "));
  EXPECT_THAT(failure, ::testing::HasSubstr("landmarks must be [1, N, 2 or 3]"));
  EXPECT_EQ(log, "");
}

// Opens `count` networks at the same moment from threads of their own;
// prints each failure and returns how many there were.
int failuresOpeningAtOnce(int count) {
  const std::vector<uint8_t> model = failingModel();
  std::latch start(count);
  std::vector<std::string> failures(count);
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      try {
        OnnxNetwork network("network " + std::to_string(i), model, {1, 4, 4, 3}, {"y"});
      } catch (const LandmarkerError& e) {
        failures[i] = e.what();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  int failed = 0;
  for (const std::string& failure : failures) {
    if (failure.empty()) continue;
    std::fprintf(stderr, "%s\n", failure.c_str());
    ++failed;
  }
  return failed;
}

// The runtime enters the operators' domain in a process-wide table the first
// time a session names it. Each round runs in a process of its own, so that
// every round opens its networks at that first moment. When this is the only
// test of its process (as under CTest), nothing here has opened a network
// yet, so each round's process is a plain fork of this one; otherwise each
// round starts the test program afresh, which costs several times as much.
// A program started afresh for a round is told so and must run that round
// the same way, in place.
TEST(OnnxNetworkTest, NetworksOpenedAtOnceFromSeveralThreadsAllLoad) {
  const bool startedForARound = !GTEST_FLAG_GET(internal_run_death_test).empty();
  const bool onlyTestOfThisProcess = ::testing::UnitTest::GetInstance()->test_to_run_count() == 1;
  GTEST_FLAG_SET(death_test_style, onlyTestOfThisProcess && !startedForARound ? "fast" : "threadsafe");
  for (int round = 0; round < 20; ++round) {
    EXPECT_EXIT(std::exit(failuresOpeningAtOnce(8) == 0 ? 0 : 1), ::testing::ExitedWithCode(0), "")
        << "round " << round;
  }
}

}  // namespace
}  // namespace orvant::face_landmarker
