// Steps that local and relay sessions take alike. S has: state, deckQueue, currentFrame,
// on_text(), send_text(text) and toast(level, text).
#pragma once

#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "link/area.hpp"
#include "link/channels.hpp"
#include "link/client_message.hpp"
#include "link/registry.hpp"
#include "link/ws_conn.hpp"
#include "server/messages.hpp"

namespace kv::link {

// What a session that is not let in answers to a message it may not send yet.
inline constexpr const char* kPairFirst = "请先完成配对";
// What a session answers to one of the sessions' own kinds that it does not take.
inline constexpr const char* kUnsupported = "不支持的操作";

// The kinds of client messages the areas added (none before the assembly set them).
inline const server::ClientMessages& client_kinds(const server::AppState& state) {
  static const server::ClientMessages none;
  const auto& kinds = link_area(state).clientMessages;
  return kinds ? *kinds : none;
}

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
// queue; an area's kind is carried out by its handler (success sends nothing back, the
// change reaching every client as the next snapshot; a refusal goes back as an error
// toast, a reply to this client alone); the sessions' own kinds left over are refused.
template <class S>
boost::asio::awaitable<bool> handle_shared_message(S& s, ClientMessage msg) {
  bool ok = true;
  server::AreaMessage* area = std::get_if<server::AreaMessage>(&msg);
  if (std::holds_alternative<DeckInvoke>(msg)) {
    std::optional<DeckQueue::Reservation> place = s.deckQueue->try_reserve();
    if (place) spawn_deck_invoke_task(std::get<DeckInvoke>(msg).slotId, s.state, std::move(*place));
    else ok = co_await s.toast(server::ToastLevel::warn, "动作队列已满");
  } else if (area != nullptr) {
    const server::ClientOutcome outcome = area->run(s.state);
    const server::ApiError* refusal = std::get_if<server::ApiError>(&outcome);
    const server::ClientReply* reply = std::get_if<server::ClientReply>(&outcome);
    if (refusal != nullptr) ok = co_await s.toast(server::ToastLevel::error, refusal->message);
    else if (reply != nullptr) ok = co_await s.send_text(reply->text);
  } else {
    // hello, pair.request, pair.join, ping: the sessions' own.
    ok = co_await s.toast(server::ToastLevel::error, kUnsupported);
  }
  co_return ok;
}

}  // namespace kv::link
