// A value with the one lock that guards it: readers (the const calls) share it and never
// wait for each other, writers have it alone.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace kv {

template <class T>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T v) : v_(std::move(v)) {}

  // Runs f on the value under the lock and returns what f returns.
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(m_);
    return std::forward<F>(f)(v_);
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
