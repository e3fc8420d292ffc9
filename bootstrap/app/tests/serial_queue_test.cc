// The worker queue runs jobs in order on its own thread and outlives a job
// that throws.
#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "bootstrap/app/serial_queue.h"
#include "testing/support/test_support.h"

namespace orvant::doskin {
namespace {

// Each row throws a different value. The queue must log one prefixed line naming the queue: for a
// std::exception its what() with the line feed escaped, for anything else "unknown exception". The
// next job must still run.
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
      // The queue is destroyed when this scope ends, before the captured output is read and
      // nextRan is checked.
      SerialQueue queue("kelvo.bootstrap.worker");
      queue.async(c.job);
      queue.async([&] { nextRan = true; });
      // Polls until the queue reports it is no longer busy, so both jobs have been taken before
      // the queue is destroyed.
      EXPECT_TRUE(test_support::waitUntil([&] { return !queue.busy(); }));
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.wantLog);
    EXPECT_TRUE(nextRan);
  }
}

}  // namespace
}  // namespace orvant::doskin
