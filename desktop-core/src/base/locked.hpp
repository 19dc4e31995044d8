// A value with the one lock that guards it: readers (the const calls) share it and never
// wait for each other, writers have it alone.
#pragma once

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
    v_ = std::move(v);
  }

 private:
  mutable std::shared_mutex m_;
  T v_{};
};

}  // namespace kv
