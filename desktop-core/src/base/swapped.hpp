// An immutable value behind an atomically swapped pointer, for values that many threads
// read far more often than one writer replaces them. Each reading thread keeps the last
// pointer it loaded, with the number of the store it came from, and loads the shared
// pointer again only after a newer store: readers then neither take the atomic's lock nor
// touch the shared reference count, both of which every reader would otherwise contend for.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace kv {

template <class T>
class Swapped {
 public:
  explicit Swapped(std::shared_ptr<const T> v) : ptr_(std::move(v)) {}
  Swapped(const Swapped&) = delete;
  Swapped& operator=(const Swapped&) = delete;

  // The current value. A reader that saw the number of a store sees that store's value
  // or a later one.
  std::shared_ptr<const T> load() const {
    thread_local Slot slot;
    const uint64_t stored = stores_.load(std::memory_order_acquire);
    if (slot.owner == id_ && slot.stores == stored) return slot.value;
    slot.value = ptr_.load(std::memory_order_acquire);
    slot.owner = id_;
    slot.stores = stored;
    return slot.value;
  }

  void store(std::shared_ptr<const T> v) {
    ptr_.store(std::move(v), std::memory_order_release);
    stores_.fetch_add(1, std::memory_order_acq_rel);
  }

 private:
  struct Slot {
    uint64_t owner = 0;
    uint64_t stores = 0;
    std::shared_ptr<const T> value;
  };
  static uint64_t next_id() {
    static std::atomic<uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
  }

  std::atomic<std::shared_ptr<const T>> ptr_;
  std::atomic<uint64_t> stores_{0};
  // Unique for the process, never reused: a thread's slot can only match this instance.
  const uint64_t id_ = next_id();
};

}  // namespace kv
