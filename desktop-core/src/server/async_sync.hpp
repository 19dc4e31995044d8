// Coroutine-friendly synchronisation: a counting semaphore whose waiters are suspended
// rather than blocked, and a value-less change signal (a send raises a version and wakes
// every waiter).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace kv::server {

class AsyncSemaphore {
 public:
  explicit AsyncSemaphore(size_t permits) : permits_(permits) {}

  class Permit {
   public:
    Permit() = default;
    explicit Permit(AsyncSemaphore* s) : s_(s) {}
    Permit(Permit&& o) noexcept : s_(o.s_) { o.s_ = nullptr; }
    Permit& operator=(Permit&& o) noexcept {
      if (this != &o) {
        release();
        s_ = o.s_;
        o.s_ = nullptr;
      }
      return *this;
    }
    ~Permit() { release(); }
    void release();
    explicit operator bool() const { return s_ != nullptr; }

   private:
    AsyncSemaphore* s_ = nullptr;
  };

  // Waits (suspended) until a permit is free.
  boost::asio::awaitable<Permit> acquire();
  // A permit when one is free now, else an empty one.
  Permit try_acquire();
  size_t available() const;

 private:
  void give_back();
  mutable std::mutex m_;
  size_t permits_;
  std::deque<boost::asio::any_completion_handler<void()>> waiters_;
};

class ChangeSignal {
 public:
  // Raises the version and wakes every waiter.
  void send();
  // The sending side is gone (shutdown): every wait, present and future, ends with nothing.
  void close();
  bool closed() const;
  uint64_t version() const;
  // Waits until the version is above `seen` and gives the new version; nothing once the
  // signal is closed.
  boost::asio::awaitable<std::optional<uint64_t>> changed_since(uint64_t seen);
  // The same, but gives `seen` when `deadline` comes first.
  boost::asio::awaitable<std::optional<uint64_t>> changed_since(uint64_t seen,
                                                                std::chrono::steady_clock::time_point deadline);

 private:
  // One waiting task: `wake` is run on its executor (it cancels the task's timer).
  struct Waiter {
    boost::asio::any_io_executor executor;
    const void* id = nullptr;
    std::function<void()> wake;
  };
  static void wake_all(std::vector<Waiter> waiters);
  mutable std::mutex m_;
  uint64_t version_ = 0;
  bool closed_ = false;
  std::vector<Waiter> waiters_;
};

}  // namespace kv::server
