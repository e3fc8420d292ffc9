#include "bootstrap/app/serial_queue.h"

#include <pthread.h>

#include <exception>

#include "base/outside_text.h"
#include "bootstrap/app/doskin_options.h"

namespace orvant::doskin {

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)) {
  thread_ = std::thread([this] { loop(); });
}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    jobs_.clear();
  }
  wake_.notify_all();
  thread_.join();
}

void SerialQueue::async(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

bool SerialQueue::busy() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_ || !jobs_.empty();
}

void SerialQueue::loop() {
  pthread_setname_np(pthread_self(), label_.substr(0, 15).c_str());
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    if (stopping_) return;
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    running_ = true;
    lock.unlock();
    runGuarded(job);
    lock.lock();
    running_ = false;
  }
}

void SerialQueue::runGuarded(const std::function<void()>& job) const {
  // Jobs turn their own errors into states, so an exception here is a fault;
  // it must still not end the thread (and with it the process), and it must
  // leave a line in the log.
  try {
    job();
  } catch (const std::exception& error) {
    logErr("job on " + label_ + " failed: " + escapeOutsideText(error.what()));
  } catch (...) {
    logErr("job on " + label_ + " failed: unknown exception");
  }
}

}  // namespace orvant::doskin
