// The worker queue runs jobs in order on its own thread and outlives a job
// that throws.
#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "bootstrap/app/serial_queue.h"

namespace orvant::doskin {
namespace {

TEST(SerialQueueTest, AJobThatThrowsIsLoggedAndTheNextJobStillRuns) {
  struct Case {
    const char* name;
    std::function<void()> job;
    std::string wantLog;
  };
  const Case kCases[] = {
      {"standard_exception", [] { throw std::runtime_error("disk full\n[bootstrap] forged"); },
       "[bootstrap] job on kelvo.bootstrap.worker failed: disk full\\n[bootstrap] forged\n"},
      {"anything_else", [] { throw 7; },
       "[bootstrap] job on kelvo.bootstrap.worker failed: unknown exception\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> nextRan{false};
    testing::internal::CaptureStderr();
    {
      SerialQueue queue("kelvo.bootstrap.worker");
      queue.async(c.job);
      queue.async([&] { nextRan = true; });
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (queue.busy() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.wantLog);
    EXPECT_TRUE(nextRan);
  }
}

}  // namespace
}  // namespace orvant::doskin
