// The stop request of a background loop: a flag any thread may raise, and a sleep that
// ends as soon as it is raised, so that a loop waiting for its next round stops at once
// instead of at its next deadline.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace kv::server {

class StopSignal {
 public:
  bool requested() const { return requested_.load(); }
  // Raises the flag and ends every sleep in progress (each on its own executor).
  void request();
  // Sleeps on the calling task's executor until `deadline`, or until the flag is raised
  // or the task is cancelled. True when the deadline was reached with the flag down.
  boost::asio::awaitable<bool> sleep_until(std::chrono::steady_clock::time_point deadline);

 private:
  struct Sleeper {
    uint64_t id = 0;
    std::function<void()> wake;  // posts the end of the sleep to the sleeper's executor
  };

  std::mutex m_;
  std::atomic<bool> requested_{false};
  uint64_t nextId_ = 0;
  std::vector<Sleeper> sleepers_;
};

}  // namespace kv::server
