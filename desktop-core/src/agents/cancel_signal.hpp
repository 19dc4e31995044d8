// A one-shot cancellation signal between the registry, which holds the sending end of a
// live task, and the task's run, which holds the receiving end.
//
// The signal is "fired" by CancelSender::fire and "closed" when the sender is destroyed
// or reset without firing. A receiver can poll it or register one waker, which is called
// exactly once, on the thread that fires or closes the sender (or at once, when that has
// already happened). The waker must not block or take locks the sender's holder holds:
// the registry fires under the state lock, so a run's waker only posts to its executor.
#pragma once

#include <functional>
#include <memory>
#include <utility>

namespace kv::agents {

enum class CancelState { pending, fired, closed };

struct CancelShared;

class CancelSender {
 public:
  CancelSender() = default;
  explicit CancelSender(std::shared_ptr<CancelShared> s) : s_(std::move(s)) {}
  CancelSender(CancelSender&&) noexcept = default;
  CancelSender& operator=(CancelSender&& o) noexcept;
  CancelSender(const CancelSender&) = delete;
  CancelSender& operator=(const CancelSender&) = delete;
  ~CancelSender();

  // Fires the signal; the sender is spent afterwards.
  void fire();
  // Drops the sending end without firing: the receiver sees the signal closed.
  void reset();
  bool valid() const { return s_ != nullptr; }

 private:
  void settle(CancelState to);
  std::shared_ptr<CancelShared> s_;
};

class CancelReceiver {
 public:
  CancelReceiver() = default;
  explicit CancelReceiver(std::shared_ptr<CancelShared> s) : s_(std::move(s)) {}

  CancelState state() const;
  // Registers the waker (replacing an earlier one that has not run yet).
  void on_signal(std::function<void(CancelState)> waker);

 private:
  std::shared_ptr<CancelShared> s_;
};

std::pair<CancelSender, CancelReceiver> make_cancel_signal();

}  // namespace kv::agents
