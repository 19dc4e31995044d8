/*
 * Delivers messages through a numbered ring: send appends under the exclusive lock and gathers
 * whom to wake, then wakes them after unlocking. A wake-up carries no message; the subscriber
 * comes back through take_locked, which compares its own cursor with next_seq_ and the ring's
 * size. Awaiting receivers are resumed one by one, watched ones through a shared post per context.
 * Receivers keep the channel alive, while the channel holds them as bare pointers that their
 * destructor removes.
 */
#include "server/broadcast.hpp"

// GCC 12 reports a false "maybe uninitialized" for the variant moved out of the coroutine
// frame in recv(); the value is always constructed before it is read.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <algorithm>

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kv::server {

namespace asio = boost::asio;

std::shared_ptr<BroadcastChannel> BroadcastChannel::create(size_t capacity) {
  // With capacity 0 a message would leave the ring as soon as it was pushed, and receivers would
  // see Lagged in its place.
  return std::shared_ptr<BroadcastChannel>(new BroadcastChannel(capacity == 0 ? 1 : capacity));
}

static void wake(asio::any_completion_handler<void()> h) {
  auto ex = asio::get_associated_executor(h);
  asio::prefer(ex, asio::execution::blocking.never).execute([h = std::move(h)]() mutable { std::move(h)(); });
}

bool BroadcastChannel::send(MessagePtr msg) {
  std::vector<asio::any_completion_handler<void()>> to_wake;
  std::vector<BroadcastGroup*> to_post;
  {
    std::lock_guard lock(m_);
    // Neither the ring nor next_seq_ moves here, so a refused message takes no number.
    if (receivers_.empty()) return false;
    ring_.push_back(std::move(msg));
    ++next_seq_;
    if (ring_.size() > capacity_) ring_.pop_front();
    for (BroadcastReceiver* r : receivers_) {
      if (r->waiter_) {
        to_wake.push_back(std::move(*r->waiter_));
        r->waiter_.reset();
      }
    }
    for (auto& [key, g] : groups_) {
      if (g->members.empty() || g->wakePosted) continue;
      g->wakePosted = true;
      to_post.push_back(g.get());
    }
  }
  for (auto& h : to_wake) wake(std::move(h));
  // Groups live as long as the channel, which the posted function keeps.
  for (BroadcastGroup* g : to_post) asio::post(g->ex, [self = shared_from_this(), g] { self->wake_group(*g); });
  return true;
}

void BroadcastChannel::wake_group(BroadcastGroup& g) {
  std::vector<std::shared_ptr<const std::function<void()>>> notify;
  {
    std::lock_guard lock(m_);
    // Cleared before the functions run: a send from now on posts again, so a message arriving
    // while they run still gets a wake-up.
    g.wakePosted = false;
    notify.reserve(g.members.size());
    // Sharing the pointer keeps the function alive without the lock, even if its receiver is
    // destroyed before the call.
    for (BroadcastReceiver* r : g.members) notify.push_back(r->notify_);
  }
  for (auto& n : notify) (*n)();
}

std::shared_ptr<BroadcastReceiver> BroadcastChannel::subscribe() {
  std::lock_guard lock(m_);
  // The cursor starts at the next number, so messages already on the ring are not delivered.
  auto r = std::shared_ptr<BroadcastReceiver>(new BroadcastReceiver(shared_from_this(), next_seq_));
  receivers_.push_back(r.get());
  return r;
}

std::shared_ptr<BroadcastReceiver> BroadcastChannel::subscribe(const asio::any_io_executor& ex,
                                                               std::function<void()> notify) {
  // The context's address is the key, so different executors of one context share a group and its
  // post.
  const void* key = &asio::query(ex, asio::execution::context);
  std::lock_guard lock(m_);
  auto r = std::shared_ptr<BroadcastReceiver>(new BroadcastReceiver(shared_from_this(), next_seq_));
  auto& g = groups_[key];
  if (!g) {
    g = std::make_unique<BroadcastGroup>();
    g->ex = ex;
  }
  r->notify_ = std::make_shared<const std::function<void()>>(std::move(notify));
  r->group_ = g.get();
  g->members.push_back(r.get());
  receivers_.push_back(r.get());
  return r;
}

size_t BroadcastChannel::receiver_count() const {
  std::shared_lock lock(m_);
  return receivers_.size();
}

BroadcastReceiver::~BroadcastReceiver() {
  std::lock_guard lock(ch_->m_);
  auto& rs = ch_->receivers_;
  rs.erase(std::remove(rs.begin(), rs.end(), this), rs.end());
  if (group_ != nullptr) {
    auto& ms = group_->members;
    ms.erase(std::remove(ms.begin(), ms.end(), this), ms.end());
  }
}

std::optional<BroadcastReceiver::Item> BroadcastReceiver::take_locked() {
  // Closing wins over unread messages, which are no longer delivered.
  if (closed_) return Item{Closed{}};
  const uint64_t end = ch_->next_seq_;
  if (next_ >= end) return std::nullopt;
  // With next_seq_ 10 and 4 kept messages the oldest is 6: a cursor at 3 gives Lagged{3} and moves
  // to 6, a cursor at 8 reads ring_[2].
  const uint64_t oldest = end - ch_->ring_.size();
  if (next_ < oldest) {
    const uint64_t missed = oldest - next_;
    next_ = oldest;
    return Item{Lagged{missed}};
  }
  MessagePtr m = ch_->ring_[static_cast<size_t>(next_ - oldest)];
  ++next_;
  return Item{std::move(m)};
}

std::optional<BroadcastReceiver::Item> BroadcastReceiver::try_recv() {
  // Only this receiver's own cursor changes: the subscribers of a send read it side by side.
  std::shared_lock lock(ch_->m_);
  return take_locked();
}

void BroadcastReceiver::close() {
  std::optional<asio::any_completion_handler<void()>> h;
  {
    std::lock_guard lock(ch_->m_);
    closed_ = true;
    // Taking the handler out under the lock leaves it to either close or a send, so it is resumed
    // once.
    h.swap(waiter_);
  }
  if (h) wake(std::move(*h));
}

asio::awaitable<BroadcastReceiver::Item> BroadcastReceiver::recv() {
  for (;;) {
    if (auto item = try_recv()) co_return std::move(*item);
    // Park until the next send (or close). The check and the parking happen under the
    // channel's lock, so a message sent in between cannot be missed.
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
        [this](auto handler) {
          std::unique_lock lock(ch_->m_);
          if (closed_ || next_ < ch_->next_seq_) {
            lock.unlock();
            auto ex = asio::get_associated_executor(handler);
            asio::prefer(ex, asio::execution::blocking.never).execute([h = std::move(handler)]() mutable { std::move(h)(); });
            return;
          }
          waiter_.emplace(std::move(handler));
        },
        asio::use_awaitable);
  }
}

}  // namespace kv::server
