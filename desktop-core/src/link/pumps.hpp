// The two feeders every session runs beside its loop: one hands over the connection's
// frames, the other the broadcast channel's items, one at a time, each waking the loop
// and waiting until it has taken the item.
#pragma once

#include <memory>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "link/ws_conn.hpp"
#include "server/broadcast.hpp"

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

}  // namespace kv::link
