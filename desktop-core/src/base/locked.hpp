// A value with the one lock that guards it: readers (the const calls) share it and never
// wait for each other, writers have it alone. Every write raises the value's version.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <type_traits>
#include <utility>

namespace kv {

template <class T>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T v) : v_(std::move(v)) {}

  // Runs f on the value under the lock and returns what f returns. An f that only reads
  // (it takes the value as const) shares the lock with other readers.
  template <class F>
  decltype(auto) with(F&& f) {
    if constexpr (std::is_invocable_v<F&&, const T&>) {
      std::shared_lock lock(m_);
      return std::forward<F>(f)(std::as_const(v_));
    } else {
      std::lock_guard lock(m_);
      const Raise raise{version_};
      return std::forward<F>(f)(v_);
    }
  }
  template <class F>
  decltype(auto) with(F&& f) const {
    std::shared_lock lock(m_);
    return std::forward<F>(f)(v_);
  }
  T get() const {
    std::shared_lock lock(m_);
    return v_;
  }
  void set(T v) {
    std::lock_guard lock(m_);
    const Raise raise{version_};
    v_ = std::move(v);
  }

  // How many writes the value has seen. A write raises it before it lets go of the lock, so
  // a value read between two equal readings of the version is the value of that version.
  uint64_t version() const { return version_.load(std::memory_order_acquire); }

 private:
  // Raises the version when the write ends, still under the lock (also when it throws).
  struct Raise {
    std::atomic<uint64_t>& v;
    ~Raise() { v.fetch_add(1, std::memory_order_acq_rel); }
  };

  mutable std::shared_mutex m_;
  T v_{};
  std::atomic<uint64_t> version_{0};
};

}  // namespace kv
