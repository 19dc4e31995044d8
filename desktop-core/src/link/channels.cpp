/*
 * Hands messages and frames from producers to a coroutine that waits for them. PairingChannel and
 * DeckQueue store an item under their own lock and notify the WakeEvent after releasing it; the
 * woken side then drains with try_pop. The event parks one waiter and folds repeated notifications
 * into one flag, so a wake says that something may be ready, not how much. DeckQueue limits its
 * load by handing out places before the frames exist.
 */
#include "link/channels.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kv::link {

namespace asio = boost::asio;

namespace {

// Resumes a parked waiter later on its own strand, never inside the caller.
void resume(asio::any_completion_handler<void()> h) {
  auto ex = asio::get_associated_executor(h);
  asio::prefer(ex, asio::execution::blocking.never).execute([h = std::move(h)]() mutable { std::move(h)(); });
}

}  // namespace

// ---- WakeEvent ---------------------------------------------------------------------------------

void WakeEvent::notify() {
  std::optional<asio::any_completion_handler<void()>> h;
  {
    std::lock_guard lock(m_);
    // With nobody parked the wake is remembered and the next wait returns at once; two
    // notifications before that wait still count as one.
    if (waiter_) h.swap(waiter_);
    else pending_ = true;
  }
  if (h) resume(std::move(*h));
}

void WakeEvent::close() {
  std::optional<asio::any_completion_handler<void()>> h;
  {
    std::lock_guard lock(m_);
    // Unlike pending_, this flag is not consumed by a wait, so later waits return at once too.
    closed_ = true;
    h.swap(waiter_);
  }
  if (h) resume(std::move(*h));
}

bool WakeEvent::closed() const {
  std::lock_guard lock(m_);
  return closed_;
}

bool WakeEvent::cancelled() const {
  std::lock_guard lock(m_);
  return cancelled_;
}

void WakeEvent::cancel() {
  std::optional<asio::any_completion_handler<void()>> h;
  {
    std::lock_guard lock(m_);
    cancelled_ = true;
    h.swap(waiter_);
  }
  if (h) resume(std::move(*h));
}

asio::awaitable<void> WakeEvent::wait() {
  // A cancellation that arrived while the task was busy elsewhere reached no wait; it is
  // only recorded in the task's state, so look there before waiting.
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
    cancel();
    co_return;
  }
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
      [this](auto handler) {
        // Fetched before the handler is moved into waiter_, since the moved-from handler could no
        // longer supply it.
        auto slot = asio::get_associated_cancellation_slot(handler);
        std::unique_lock lock(m_);
        // Checking the flags and parking happen under one lock; otherwise a notify between the two
        // would find no waiter and the coroutine would sleep through it.
        if (pending_ || closed_ || cancelled_) {
          pending_ = false;
          lock.unlock();
          resume(asio::any_completion_handler<void()>(std::move(handler)));
          return;
        }
        waiter_.emplace(std::move(handler));
        if (slot.is_connected()) slot.assign([this](asio::cancellation_type) { cancel(); });
      },
      asio::use_awaitable);
  // The slot must not call back into this event once the wait is over.
  (co_await asio::this_coro::cancellation_state).slot().clear();
}

// ---- PairingChannel ------------------------------------------------------------------------------

bool PairingChannel::send(PairConfirmed message) {
  {
    std::lock_guard lock(m_);
    // Once closed, the message is dropped and nobody is woken. A true result means queued, not
    // received, because close() clears what is still waiting.
    if (!open_) return false;
    queue_.push_back(std::move(message));
  }
  wake_->notify();
  return true;
}

bool PairingChannel::is_open() const {
  std::lock_guard lock(m_);
  return open_;
}

std::optional<PairConfirmed> PairingChannel::try_pop() {
  std::lock_guard lock(m_);
  if (queue_.empty()) return std::nullopt;
  PairConfirmed m = std::move(queue_.front());
  queue_.pop_front();
  return m;
}

void PairingChannel::close() {
  std::lock_guard lock(m_);
  open_ = false;
  queue_.clear();
}

// ---- DeckQueue ---------------------------------------------------------------------------------------

DeckQueue::Reservation& DeckQueue::Reservation::operator=(Reservation&& o) noexcept {
  if (this != &o) {
    // Assigning over a live reservation gives its place back first, or that place would stay
    // counted for good.
    if (q_) q_->release_place();
    q_ = std::move(o.q_);
  }
  return *this;
}

DeckQueue::Reservation::~Reservation() {
  if (q_) q_->release_place();
}

void DeckQueue::Reservation::put(std::string frame) {
  if (!q_) return;
  // Emptying q_ first passes the place on to the frame: the destructor then releases nothing, and
  // a second put does nothing.
  auto q = std::move(q_);
  q->deliver(std::move(frame));
}

std::shared_ptr<DeckQueue> DeckQueue::create(std::shared_ptr<WakeEvent> wake, size_t capacity) {
  return std::shared_ptr<DeckQueue>(new DeckQueue(std::move(wake), capacity));
}

std::optional<DeckQueue::Reservation> DeckQueue::try_reserve() {
  {
    std::lock_guard lock(m_);
    // taken_ counts open reservations and undelivered frames together: with capacity 2, one
    // reservation plus one ready frame refuses the next request.
    if (!open_ || taken_ >= capacity_) return std::nullopt;
    ++taken_;
  }
  // shared_from_this needs the queue to be owned by a shared_ptr, which create() provides; the
  // reservation then keeps the queue alive.
  return Reservation(shared_from_this());
}

std::optional<std::string> DeckQueue::try_pop() {
  std::lock_guard lock(m_);
  if (ready_.empty()) return std::nullopt;
  std::string m = std::move(ready_.front());
  ready_.pop_front();
  // The place reserved for this frame becomes free only now, when the frame leaves the queue.
  if (taken_ > 0) --taken_;
  return m;
}

void DeckQueue::close() {
  std::lock_guard lock(m_);
  open_ = false;
  ready_.clear();
}

size_t DeckQueue::taken() const {
  std::lock_guard lock(m_);
  return taken_;
}

void DeckQueue::release_place() {
  std::lock_guard lock(m_);
  if (taken_ > 0) --taken_;
}

void DeckQueue::deliver(std::string frame) {
  {
    std::lock_guard lock(m_);
    if (!open_) {
      // The queue closed after the place was reserved: the frame is discarded, its place returned
      // and nobody woken.
      if (taken_ > 0) --taken_;
      return;
    }
    ready_.push_back(std::move(frame));
  }
  wake_->notify();
}

}  // namespace kv::link
