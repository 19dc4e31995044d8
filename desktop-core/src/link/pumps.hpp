// The two feeders every session runs beside its loop: one hands over the connection's
// frames, the other the broadcast channel's items, one at a time, each waking the loop
// and waiting until it has taken the item.
#pragma once

#include <atomic>
#include <exception>
#include <memory>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "link/channels.hpp"
#include "link/ws_conn.hpp"
#include "server/broadcast.hpp"
#include "server/task_end.hpp"

namespace kv::link {

// S has: conn (read()), frame, rx, item, wake (notify()), frameTaken / itemTaken (wait()),
// and the flag ended.
template <class S>
boost::asio::awaitable<void> read_pump(std::shared_ptr<S> s) {
  for (;;) {
    WsFrame f = co_await s->conn->read();
    const bool end = f.kind == WsFrame::Kind::End;
    s->frame = std::move(f);
    s->wake->notify();
    if (end) co_return;
    co_await s->frameTaken.wait();
    if (s->ended) co_return;
  }
}

template <class S>
boost::asio::awaitable<void> broadcast_pump(std::shared_ptr<S> s) {
  for (;;) {
    server::BroadcastReceiver::Item it = co_await s->rx->recv();
    const bool closed = std::holds_alternative<server::BroadcastReceiver::Closed>(it);
    s->item = std::move(it);
    s->wake->notify();
    if (closed) co_return;
    co_await s->itemTaken.wait();
    if (s->ended) co_return;
  }
}

// The loop's side: takes what a feeder handed over, if anything, and lets the feeder go on.
template <class S>
bool take_frame(S& s) {
  if (!s.frame) return false;
  s.currentFrame = std::move(*s.frame);
  s.frame.reset();
  s.frameTaken.notify();
  return true;
}

template <class S>
bool take_item(S& s) {
  if (!s.item) return false;
  s.currentItem = std::move(s.item);
  s.item.reset();
  s.itemTaken.notify();
  return true;
}

// The feeders of one session. Once the session has finished, it waits here until every
// feeder has ended, so that none outlives it: a feeder still queued when the runtime stops
// would keep the session, and through it the whole shared state, alive.
class FeederGroup {
 public:
  template <class Feeder>
  void spawn(const boost::asio::any_io_executor& ex, Feeder feeder) {
    shared_->running.fetch_add(1);
    auto on_end = [shared = shared_] {
      if (shared->running.fetch_sub(1) == 1) shared->done.notify();
    };
    boost::asio::co_spawn(ex, std::move(feeder), server::task_end(std::move(on_end)));
  }

  boost::asio::awaitable<void> wait_all() {
    // The stop that ended the session must not end this wait at once; a second stop does.
    co_await boost::asio::this_coro::reset_cancellation_state();
    while (shared_->running.load() > 0 && !shared_->done.cancelled()) co_await shared_->done.wait();
  }

 private:
  struct Shared {
    std::atomic<int> running{0};
    WakeEvent done;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace kv::link
