/*
 * Both ends share one mutex-guarded state that leaves pending at most once, in settle, for
 * whichever of fire, reset or destruction comes first. The waker is taken out under that mutex but
 * called after its release, so it may query the receiver without deadlock.
 */
#include "agents/cancel_signal.hpp"

#include <mutex>

namespace kv::agents {

struct CancelShared {
  std::mutex mu;
  CancelState state = CancelState::pending;
  std::function<void(CancelState)> waker;
};

CancelSender& CancelSender::operator=(CancelSender&& o) noexcept {
  if (this != &o) {
    // The signal held so far is closed first; otherwise its receiver would stay pending.
    reset();
    s_ = std::move(o.s_);
  }
  return *this;
}

CancelSender::~CancelSender() { reset(); }

void CancelSender::fire() { settle(CancelState::fired); }
void CancelSender::reset() { settle(CancelState::closed); }

void CancelSender::settle(CancelState to) {
  if (!s_) return;
  std::function<void(CancelState)> waker;
  {
    std::lock_guard lock(s_->mu);
    if (s_->state == CancelState::pending) {
      s_->state = to;
      waker = std::move(s_->waker);
      s_->waker = nullptr;
    }
  }
  // The sender lets go before the waker runs, so the destructor's later reset returns at once.
  s_.reset();
  if (waker) waker(to);
}

CancelState CancelReceiver::state() const {
  if (!s_) return CancelState::closed;
  std::lock_guard lock(s_->mu);
  return s_->state;
}

void CancelReceiver::on_signal(std::function<void(CancelState)> waker) {
  if (!s_) {
    if (waker) waker(CancelState::closed);
    return;
  }
  CancelState now;
  {
    std::lock_guard lock(s_->mu);
    now = s_->state;
    if (now == CancelState::pending) {
      s_->waker = std::move(waker);
      return;
    }
  }
  if (waker) waker(now);
}

std::pair<CancelSender, CancelReceiver> make_cancel_signal() {
  auto s = std::make_shared<CancelShared>();
  return {CancelSender(s), CancelReceiver(s)};
}

}  // namespace kv::agents
