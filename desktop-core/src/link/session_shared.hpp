// Steps that local and relay sessions take alike. S has: state, deckQueue, currentFrame,
// on_text(), send(message) and toast(level, text).
#pragma once

#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "deck/app_icons.hpp"
#include "deck/messages.hpp"
#include "link/applier.hpp"
#include "link/channels.hpp"
#include "link/client_message.hpp"
#include "link/registry.hpp"
#include "link/ws_conn.hpp"
#include "server/messages.hpp"

namespace kv::link {

// What a session that is not let in answers to a message it may not send yet.
inline constexpr const char* kPairFirst = "请先完成配对";

// Whether a session must be let in (paired, or trusted) before it may send the message:
// every kind but hello, the two pairing steps and ping.
inline bool needs_pairing(const ClientMessage& msg) {
  return !std::holds_alternative<Hello>(msg) && !std::holds_alternative<PairRequest>(msg) &&
         !std::holds_alternative<PairJoin>(msg) && !std::holds_alternative<Ping>(msg);
}

// The connection's frame: its end ends the session, binary frames are ignored, text is a
// client message.
template <class S>
boost::asio::awaitable<bool> handle_frame(S& s) {
  if (s.currentFrame.kind == WsFrame::Kind::End) co_return false;
  if (s.currentFrame.kind == WsFrame::Kind::Binary) co_return true;
  const bool ok = co_await s.on_text();
  co_return ok;
}

// The messages both sessions answer the same way: a deck action goes to the bounded
// queue, the icon request is answered at once, everything else goes to the applier.
template <class S>
boost::asio::awaitable<bool> handle_shared_message(S& s, ClientMessage msg) {
  bool ok = true;
  if (std::holds_alternative<DeckInvoke>(msg)) {
    std::optional<DeckQueue::Reservation> place = s.deckQueue->try_reserve();
    if (place) spawn_deck_invoke_task(std::get<DeckInvoke>(msg).slotId, s.state, std::move(*place));
    else ok = co_await s.toast(server::ToastLevel::warn, "动作队列已满");
  } else if (std::holds_alternative<IconsRequest>(msg)) {
    const deck::IconsApp icons{json::to_value(deck::build_icons_payload(*s.state))};
    ok = co_await s.send(icons);
  } else {
    const std::optional<server::ApiError> err = apply_client_message(s.state, std::move(msg));
    if (err) ok = co_await s.toast(server::ToastLevel::error, err->message);
  }
  co_return ok;
}

}  // namespace kv::link
