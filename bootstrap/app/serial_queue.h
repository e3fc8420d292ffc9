// A serial work queue on one thread of its own: jobs run one after another in
// the order they were queued. The window mode runs the bootstrap state
// machine on one, so the window's thread never waits for the network or the
// engine self-test.
//
// The label names the thread; Linux keeps at most 15 bytes of a thread's
// name, so the system sees the label's first 15 bytes ("kelvo.bootstrap"
// for the worker) while `label()` keeps it whole.
//
// A job that throws is logged ("[bootstrap] job on LABEL failed: TEXT") and
// the queue goes on with the next one.
//
// Thread: `async` and `busy` from any thread; destroy from the thread that
// made the queue, after the last job was queued.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace orvant::doskin {

class SerialQueue {
 public:
  explicit SerialQueue(std::string label);
  // Waits for the job that is running and drops the ones still queued.
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  const std::string& label() const { return label_; }
  void async(std::function<void()> job);
  // True while a job runs or waits.
  bool busy() const;

 private:
  void loop();
  void runGuarded(const std::function<void()>& job) const;

  const std::string label_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool running_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace orvant::doskin
