#include "link/session.hpp"

#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "link/channels.hpp"
#include "link/client_message.hpp"
#include "link/pairing.hpp"
#include "link/pumps.hpp"
#include "link/registry.hpp"
#include "link/session_shared.hpp"
#include "link/ws_conn.hpp"
#include "platform/random.hpp"
#include "server/lan_address.hpp"

// The coroutines here keep to the style in server/runtime.hpp; the event to handle is
// moved into the session first (take_next).

namespace kv::link {

namespace asio = boost::asio;
using server::AppState;
using server::BroadcastReceiver;
using server::ToastLevel;

namespace {

unsigned first_source() {
  thread_local std::minstd_rand gen{std::random_device{}()};
  return static_cast<unsigned>(gen() % 4);
}

enum class Source { None, Pairing, Deck, Broadcast, Connection };

struct LocalSession {
  std::shared_ptr<AppState> state;
  std::unique_ptr<WsConn> conn;
  EndpointKind kind = EndpointKind::Glasses;
  bool paired = false;
  bool local = false;
  bool simulator = false;
  ConnectionId id{};
  std::optional<ConnectionGuard> guard;

  std::shared_ptr<WakeEvent> wake = std::make_shared<WakeEvent>();
  std::shared_ptr<PairingChannel> pairing;
  std::shared_ptr<DeckQueue> deckQueue;
  std::shared_ptr<BroadcastReceiver> rx;
  uint64_t lastRevision = 0;
  uint32_t failedJoins = 0;
  bool ended = false;

  // What the read pump hands over: at most one frame at a time. Broadcast items are taken
  // from the receiver itself, which wakes the loop.
  std::optional<WsFrame> frame;
  WakeEvent frameTaken;

  // The event being handled.
  std::optional<PairConfirmed> currentPairing;
  std::string currentDeck;
  std::optional<BroadcastReceiver::Item> currentItem;
  WsFrame currentFrame;
  std::optional<ClientMessage> currentMessage;

  template <class M>
  asio::awaitable<bool> send(const M& m) {
    const bool ok = co_await send_message(*conn, m);
    co_return ok;
  }

  asio::awaitable<bool> send_text(const std::string& text) {
    const bool ok = co_await conn->send_text(text);
    co_return ok;
  }

  asio::awaitable<bool> toast(ToastLevel level, std::string_view text) {
    const server::Toast m = toast_message(level, std::string(text));
    const bool ok = co_await send(m);
    co_return ok;
  }

  asio::awaitable<bool> snapshot() {
    const bool ok = co_await send_snapshot(*conn, *state, lastRevision);
    co_return ok;
  }

  // The first ready source from a random start in the cycle pairing channel, deck queue,
  // broadcast, connection; its event is moved into the session.
  Source take_next() {
    const unsigned start = first_source();
    for (unsigned k = 0; k < 4; ++k) {
      const unsigned which = (start + k) % 4;
      if (which == 0) {
        currentPairing = pairing->try_pop();
        if (currentPairing) return Source::Pairing;
      } else if (which == 1) {
        std::optional<std::string> d = deckQueue->try_pop();
        if (d) {
          currentDeck = std::move(*d);
          return Source::Deck;
        }
      } else if (which == 2) {
        currentItem = rx->try_recv();
        if (currentItem) return Source::Broadcast;
      } else {
        if (take_frame(*this)) return Source::Connection;
      }
    }
    return Source::None;
  }

  // A peer that is neither this machine nor paired may only send short messages.
  void apply_message_limit() { conn->set_message_limit(paired || local ? kWsMessageMax : kUnpairedMessageMax); }

  asio::awaitable<bool> on_pairing_message() {
    paired = true;
    apply_message_limit();
    if (kind == EndpointKind::Glasses && !simulator) register_connection(*state, id, true);
    const bool sent = co_await send(*currentPairing);
    if (!sent) co_return false;
    const bool ok = co_await snapshot();
    co_return ok;
  }

  asio::awaitable<bool> on_broadcast() {
    const BroadcastReceiver::Item& it = *currentItem;
    if (std::holds_alternative<BroadcastReceiver::Closed>(it)) co_return false;
    if (std::holds_alternative<BroadcastReceiver::Lagged>(it)) {
      if (kind == EndpointKind::Glasses && !paired) co_return true;
      const bool ok = co_await snapshot();
      co_return ok;
    }
    const server::MessagePtr& m = std::get<server::MessagePtr>(it);
    if (kind == EndpointKind::Glasses && !paired) co_return true;
    if (m->type == "dock.snapshot") {
      if (m->revision <= lastRevision) co_return true;
      lastRevision = m->revision;
    }
    const bool ok = co_await send_text(m->text);
    co_return ok;
  }

  asio::awaitable<bool> on_hello(const Hello& h) {
    simulator = h.client == ClientKind::DesktopSim;
    if (!paired) paired = (local && simulator) ? true : check_device_token(h.deviceToken, *state);
    apply_message_limit();
    if (simulator) register_connection(*state, id, false);
    else if (paired) register_connection(*state, id, true);
    const server::SnapshotFrame s = state->snapshot_frame();
    const HelloAck ack{paired, paired, state->options.serverName, s.revision};
    const bool sent = co_await send(ack);
    if (!sent) co_return false;
    if (!paired) co_return true;
    lastRevision = s.revision;
    const bool ok = co_await send_text(s.text);
    co_return ok;
  }

  asio::awaitable<bool> on_pair_request(const PairRequest& p) {
    auto r = generate_pairing_code(*state, PairRequester{p.deviceName, pairing, id});
    const server::ApiError* err = std::get_if<server::ApiError>(&r);
    if (err != nullptr) {
      const bool ok = co_await toast(ToastLevel::error, err->message);
      co_return ok;
    }
    const GeneratedCode& g = std::get<GeneratedCode>(r);
    const PairCodeMsg codeMsg{g.code, g.expiresAt};
    const bool ok = co_await send(codeMsg);
    co_return ok;
  }

  asio::awaitable<bool> on_pair_join(const PairJoin& j) {
    auto r = claim_pairing_code(*state, j.code, j.deviceName, /*claimedByGlasses=*/true);
    const server::ApiError* err = std::get_if<server::ApiError>(&r);
    if (err != nullptr) {
      if (err->status == 400 && ++failedJoins >= kSessionJoinAttempts) {
        // Too many guesses on this connection: say so and close it.
        co_await toast(ToastLevel::error, kTooManyPairAttempts);
        co_return false;
      }
      const bool ok = co_await toast(ToastLevel::error, err->message);
      co_return ok;
    }
    const PairedDevice& device = std::get<PairedDevice>(r);
    paired = true;
    apply_message_limit();
    if (!simulator) register_connection(*state, id, true);
    const PairConfirmed confirmed = build_pair_confirmed(device, server::local_lan_address(state->options.port));
    const bool sent = co_await send(confirmed);
    if (!sent) co_return false;
    const bool ok = co_await snapshot();
    co_return ok;
  }

  asio::awaitable<bool> on_text() {
    if (kind == EndpointKind::Ui) co_return true;  // the control panel's connection only receives
    currentMessage = read_client_message(client_kinds(*state), currentFrame.data);
    if (!currentMessage) {
      const bool ok = co_await toast(ToastLevel::error, "无法识别消息");
      co_return ok;
    }
    ClientMessage& msg = *currentMessage;
    if (!paired && needs_pairing(msg)) {
      const bool ok = co_await toast(ToastLevel::warn, kPairFirst);
      co_return ok;
    }

    bool ok = true;
    if (std::holds_alternative<Hello>(msg)) {
      ok = co_await on_hello(std::get<Hello>(msg));
    } else if (std::holds_alternative<PairRequest>(msg)) {
      ok = co_await on_pair_request(std::get<PairRequest>(msg));
    } else if (std::holds_alternative<PairJoin>(msg)) {
      ok = co_await on_pair_join(std::get<PairJoin>(msg));
    } else if (std::holds_alternative<Ping>(msg)) {
      const Pong pong{std::get<Ping>(msg).ts, now_millis()};
      ok = co_await send(pong);
    } else {
      auto shared = handle_shared_message(*this, std::move(msg));
      ok = co_await std::move(shared);
    }
    co_return ok;
  }

  asio::awaitable<bool> on_frame() {
    const bool ok = co_await handle_frame(*this);
    co_return ok;
  }

  // Handles one event; false ends the session.
  asio::awaitable<bool> handle(Source src) {
    bool ok = true;
    if (src == Source::Pairing) ok = co_await on_pairing_message();
    else if (src == Source::Deck) ok = co_await send_text(currentDeck);
    else if (src == Source::Broadcast) ok = co_await on_broadcast();
    else if (src == Source::Connection) ok = co_await on_frame();
    currentPairing.reset();
    currentItem.reset();
    currentMessage.reset();
    co_return ok;
  }

  void finish() {
    ended = true;
    rx->close();
    deckQueue->close();
    pairing->close();
    guard.reset();
    frameTaken.close();
    conn->shutdown();
  }
};

asio::awaitable<void> session_loop(std::shared_ptr<LocalSession> s) {
  bool alive = true;
  if (s->kind == EndpointKind::Ui || s->paired) alive = co_await s->snapshot();
  while (alive && !s->wake->cancelled()) {
    const Source src = s->take_next();
    if (src == Source::None) co_await s->wake->wait();
    else alive = co_await s->handle(src);
  }
}

}  // namespace

asio::awaitable<void> run_ws_session(std::unique_ptr<WsConn> conn, std::shared_ptr<AppState> state, EndpointKind kind,
                                     bool paired, bool local) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto s = std::make_shared<LocalSession>();
  s->state = std::move(state);
  s->conn = std::move(conn);
  s->kind = kind;
  s->paired = kind == EndpointKind::Glasses && paired;
  s->local = kind == EndpointKind::Glasses && local;
  s->apply_message_limit();

  s->id = platform::uuid_v4_bytes();
  s->guard.emplace(s->state, s->id);
  if (s->kind == EndpointKind::Glasses && s->paired) register_connection(*s->state, s->id, true);
  s->pairing = std::make_shared<PairingChannel>(s->wake);
  s->deckQueue = DeckQueue::create(s->wake);
  auto ex = s->conn->executor();
  // Each send wakes the loop on this connection's own context.
  s->rx = s->state->broadcast->subscribe(ex, [wake = s->wake] { wake->notify(); });
  s->lastRevision = 0;

  FeederGroup feeders;
  feeders.spawn(ex, read_pump(s));

  try {
    auto loop = session_loop(s);
    co_await std::move(loop);
  } catch (...) {
    // Whatever went wrong ends this session only.
  }
  s->finish();
  co_await feeders.wait_all();
}

}  // namespace kv::link
