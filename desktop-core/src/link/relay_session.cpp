/*
 * Runs one session with a relay room: it passes broadcasts and deck results to the glasses and
 * answers their messages. Three feeder coroutines hand over frames, broadcast items and keep-alive
 * ticks through one-place slots and then wake the loop, which takes one event at a time and
 * handles it fully before the next. Deck results arrive through a queue tied to the same wake
 * event. Whether the glasses are present, and whether their last hello was refused, decides what
 * is sent. At the end finish() must release the feeders before the session waits for them.
 */
#include <chrono>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "json/parse.hpp"
#include "link/channels.hpp"
#include "link/client_message.hpp"
#include "link/pumps.hpp"
#include "link/registry.hpp"
#include "link/relay.hpp"
#include "link/session_shared.hpp"

namespace kv::relay {

namespace asio = boost::asio;
using link::WsFrame;
using server::AppState;
using server::BroadcastReceiver;
using server::ToastLevel;

namespace {

// True when the set really changed; the callers use this as the publish flag.
bool change_set(std::set<std::string>& set, const std::string& id, bool add) {
  return add ? set.insert(id).second : set.erase(id) > 0;
}

// One generator per thread, so no lock is needed.
unsigned first_source() {
  thread_local std::minstd_rand gen{std::random_device{}()};
  return static_cast<unsigned>(gen() % 4);
}

// Takes the room out of both sets on destruction, also when the session is destroyed without
// finish(). Removing a room that is not listed publishes nothing.
class RoomGuard {
 public:
  RoomGuard(std::shared_ptr<AppState> state, std::string roomId) : state_(std::move(state)), room_(std::move(roomId)) {}
  ~RoomGuard() {
    set_connection_presence(*state_, room_, false);
    set_connection_state(*state_, room_, false);
  }
  RoomGuard(const RoomGuard&) = delete;
  RoomGuard& operator=(const RoomGuard&) = delete;

 private:
  std::shared_ptr<AppState> state_;
  std::string room_;
};

// Whether the token belongs to a device paired through this room.
bool is_room_device_token(AppState& state, const std::string& roomId, const std::string& token) {
  // A token of a device paired through another room, or without a relay, does not match. The views
  // point into `copy`.
  PersistentState copy = state.persisted();
  std::vector<std::string_view> stored;
  for (const auto& d : copy.devices)
    if (d.relay && d.relay->roomId == roomId) stored.push_back(d.deviceToken);
  return link::token_matches_any(token, stored);
}

enum class Source { None, Deck, Broadcast, Tick, Connection };

struct RelaySession {
  std::shared_ptr<AppState> state;
  std::unique_ptr<link::WsConn> conn;
  std::string roomId;
  // Optional so that finish() can release it while feeders still hold the session.
  std::optional<RoomGuard> guard;

  std::shared_ptr<link::WakeEvent> wake = std::make_shared<link::WakeEvent>();
  std::shared_ptr<link::DeckQueue> deckQueue;
  std::shared_ptr<BroadcastReceiver> rx;
  // Whether the glasses are thought to be in the room; the relay connection itself can be up
  // without them.
  bool present = false;
  // The last hello carried a device token that is not the room's: until a hello with the
  // room's token (or with none) comes, or the glasses connect to the room anew, the session
  // is treated as an unpaired one (no snapshots, only what needs no pairing).
  bool refused = false;
  // Revision of the newest snapshot sent; broadcast snapshots up to it are skipped.
  uint64_t lastRevision = 0;
  // Set by finish() for the feeders, whereas stopRequested tells the loop to leave.
  bool ended = false;
  bool stopRequested = false;

  // One-place slot: read_pump fills it and waits on frameTaken until take_frame has emptied it.
  // `item` works the same way.
  std::optional<WsFrame> frame;
  link::WakeEvent frameTaken;
  std::optional<BroadcastReceiver::Item> item;
  link::WakeEvent itemTaken;

  std::optional<asio::steady_timer> timer;
  // Planned time of the next ping, moved on by take_next() and read by tick_pump.
  std::chrono::steady_clock::time_point nextPing;
  bool tickDue = false;
  link::WakeEvent tickTaken;

  // The event being handled.
  std::string currentDeck;
  // Kept in the session because the handlers hold references into these values across suspensions;
  // handle() clears them afterwards.
  std::optional<BroadcastReceiver::Item> currentItem;
  WsFrame currentFrame;
  std::optional<json::Value> currentValue;
  std::optional<link::ClientMessage> currentMessage;

  template <class M>
  asio::awaitable<bool> send(const M& m) {
    const bool ok = co_await link::send_message(*conn, m);
    co_return ok;
  }

  asio::awaitable<bool> send_text(const std::string& text) {
    const bool ok = co_await conn->send_text(text);
    co_return ok;
  }

  asio::awaitable<bool> toast(ToastLevel level, std::string_view text) {
    const server::Toast m = link::toast_message(level, std::string(text));
    const bool ok = co_await send(m);
    co_return ok;
  }

  // "hello.ack" then "dock.snapshot" from one fresh snapshot.
  asio::awaitable<bool> send_ack_and_snapshot() {
    // Both messages come from this one snapshot, so the revision in the ack is that of the
    // snapshot after it.
    const server::SnapshotFrame s = state->snapshot_frame();
    const link::HelloAck ack{true, true, state->options.serverName, s.revision};
    const bool sent = co_await send(ack);
    if (!sent) co_return false;
    lastRevision = s.revision;
    const bool ok = co_await send_text(s.text);
    co_return ok;
  }

  void mark_present(bool now_present) {
    present = now_present;
    set_connection_presence(*state, roomId, now_present);
  }

  // Takes one waiting event, trying the four sources in a circle from a random start so that a
  // busy one cannot always go first. A start of 3 tries the connection, then deck, broadcast and
  // tick. None means nothing is waiting or a stop was asked for.
  Source take_next() {
    if (stopRequested) return Source::None;
    const unsigned start = first_source();
    for (unsigned k = 0; k < 4; ++k) {
      const unsigned which = (start + k) % 4;
      if (which == 0) {
        std::optional<std::string> d = deckQueue->try_pop();
        if (d) {
          currentDeck = std::move(*d);
          return Source::Deck;
        }
      } else if (which == 1) {
        if (link::take_item(*this)) return Source::Broadcast;
      } else if (which == 2) {
        if (tickDue) {
          tickDue = false;
          // Counted from the planned time, not from now, and done before tick_pump is let go,
          // since it arms its timer with this value. With 30 seconds, a tick planned for 60 and
          // taken at 95 makes the next one due at 90, so it fires at once.
          nextPing += relay_timing().keepAlive;
          tickTaken.notify();
          return Source::Tick;
        }
      } else {
        if (link::take_frame(*this)) return Source::Connection;
      }
    }
    return Source::None;
  }

  asio::awaitable<bool> on_broadcast() {
    const BroadcastReceiver::Item& it = *currentItem;
    // A closed broadcast channel ends the session.
    if (std::holds_alternative<BroadcastReceiver::Closed>(it)) co_return false;
    // Items were lost, so a whole fresh snapshot makes up for them instead of a replay.
    if (std::holds_alternative<BroadcastReceiver::Lagged>(it)) {
      if (!present || refused) co_return true;
      const server::SnapshotFrame s = state->snapshot_frame();
      lastRevision = s.revision;
      const bool ok = co_await send_text(s.text);
      co_return ok;
    }
    const server::MessagePtr& m = std::get<server::MessagePtr>(it);
    if (!present || refused) co_return true;
    if (m->type == "dock.snapshot") {
      // After a snapshot of revision 12, queued ones of 11 and 12 are dropped and 13 goes out.
      // Messages of other types are not filtered by revision.
      if (m->revision <= lastRevision) co_return true;
      lastRevision = m->revision;
    }
    const bool ok = co_await send_text(m->text);
    co_return ok;
  }

  asio::awaitable<bool> on_peer(const json::Value& v) {
    const json::Value* role = v.find("role");
    // Notices about another role, or without a readable one, are ignored and keep the session
    // going.
    if (role == nullptr || !role->is_string() || role->as_string() != "glasses") co_return true;
    const json::Value* online = v.find("online");
    // A missing or non-boolean "online" counts as having left.
    const bool now_present = online != nullptr && online->is_bool() && online->as_bool();
    // Read before mark_present overwrites it.
    const bool previous = present;
    // Glasses that left or came anew are no longer the ones that were refused.
    if (!now_present || !previous) refused = false;
    mark_present(now_present);
    // Only the step from absent to present is greeted; a repeated "online" sends no second ack.
    if (!now_present || previous) co_return true;
    const bool ok = co_await send_ack_and_snapshot();
    co_return ok;
  }

  asio::awaitable<bool> on_text() {
    auto parsed = json::parse(currentFrame.data, json::ParseOptions{json::DuplicateKeys::Fold});
    if (!parsed.ok()) {
      // Unreadable text costs a toast, not the session: the result is that of the send.
      const bool ok = co_await toast(ToastLevel::error, "无法识别消息");
      co_return ok;
    }
    currentValue = std::move(parsed).value();
    const json::Value& v = *currentValue;
    const json::Value* type = v.find("type");
    // Handled before the client messages are read, because the notice speaks about the glasses and
    // must not itself mark them present.
    if (type != nullptr && type->is_string() && type->as_string() == "relay.peer") {
      const bool ok = co_await on_peer(v);
      co_return ok;
    }

    currentMessage = link::read_client_message_value(link::client_kinds(*state), v);
    if (!currentMessage) {
      const bool ok = co_await toast(ToastLevel::error, "无法识别消息");
      co_return ok;
    }
    link::ClientMessage& msg = *currentMessage;

    // Real glasses hold the room's device token: a hello with another one is not let in.
    const link::Hello* hello = std::get_if<link::Hello>(&msg);
    // A hello without a token passes this test; only a token that does not fit the room is
    // refused.
    if (hello != nullptr && hello->deviceToken && !is_room_device_token(*state, roomId, *hello->deviceToken)) {
      refused = true;
      // Just the revision is read here, as a refused hello gets no snapshot.
      const uint64_t revision = state->read_live([](const server::LiveState& live) { return live.revision; });
      const link::HelloAck ack{false, false, state->options.serverName, revision};
      const bool ok = co_await send(ack);
      co_return ok;
    }
    if (hello != nullptr) refused = false;
    if (refused && link::needs_pairing(msg)) {
      const bool ok = co_await toast(ToastLevel::warn, link::kPairFirst);
      co_return ok;
    }

    // A client message that got this far shows that glasses are there, even if no "relay.peer"
    // came first. A refused hello has returned before this.
    if (!present) mark_present(true);

    bool ok = true;
    if (hello != nullptr) {
      ok = co_await send_ack_and_snapshot();
    } else if (std::holds_alternative<link::Ping>(msg)) {
      const link::Pong pong{std::get<link::Ping>(msg).ts, link::now_millis()};
      ok = co_await send(pong);
    } else {
      // `msg` is moved from here and must not be read afterwards.
      auto shared = link::handle_shared_message(*this, std::move(msg));
      ok = co_await std::move(shared);
    }
    co_return ok;
  }

  asio::awaitable<bool> on_frame() {
    const bool ok = co_await link::handle_frame(*this);
    co_return ok;
  }

  asio::awaitable<bool> handle(Source src) {
    bool ok = true;
    if (src == Source::Deck) {
      // Deck results for absent or refused glasses are dropped, not kept for later.
      if (present && !refused) ok = co_await send_text(currentDeck);
    } else if (src == Source::Broadcast) {
      ok = co_await on_broadcast();
    } else if (src == Source::Tick) {
      ok = co_await conn->send_ping();
    } else if (src == Source::Connection) {
      ok = co_await on_frame();
    }
    currentItem.reset();
    currentValue.reset();
    currentMessage.reset();
    co_return ok;
  }

  // Called through the RelayStop hook. The flag is set before the wake, so the loop finds it when
  // it looks again.
  void stop() {
    stopRequested = true;
    wake->notify();
    conn->shutdown();
  }

  void finish() {
    // Must come before the closes below: a feeder that wakes from them checks `ended` to know that
    // it should return.
    ended = true;
    if (timer) timer->cancel();
    tickTaken.close();
    deckQueue->close();
    rx->close();
    itemTaken.close();
    guard.reset();
    frameTaken.close();
    conn->shutdown();
  }
};

// Late ticks fire at once and keep the planned schedule: none is skipped.
asio::awaitable<void> tick_pump(std::shared_ptr<RelaySession> s) {
  // Waits for nextPing, raises tickDue and then sleeps until the loop has taken the tick.
  for (;;) {
    s->timer->expires_at(s->nextPing);
    boost::system::error_code ec;
    co_await s->timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (s->ended) co_return;
    // Woken before the planned time without the session having ended: arm the timer again.
    if (std::chrono::steady_clock::now() < s->nextPing) continue;
    s->tickDue = true;
    s->wake->notify();
    // Without this wait the timer would be armed with the old nextPing and fire again at once.
    co_await s->tickTaken.wait();
    if (s->ended) co_return;
  }
}

// Sleeps only when take_next() found nothing. A handler that returns false, usually after a failed
// send, ends the loop.
asio::awaitable<void> session_loop(std::shared_ptr<RelaySession> s) {
  bool alive = true;
  while (alive && !s->stopRequested) {
    const Source src = s->take_next();
    if (src == Source::None) co_await s->wake->wait();
    else alive = co_await s->handle(src);
  }
}

}  // namespace

// Rooms with a running session are kept in relayPresence, rooms whose glasses are there in
// glassesPresence.
void set_connection_state(AppState& state, const std::string& roomId, bool connected) {
  (void)state.change<std::monostate>({}, [&](server::LiveState& live, server::ChangeOptions& o) -> server::Done {
    o.publish = change_set(live.edit<link::LinkLive>().relayPresence, roomId, connected);
    return std::monostate{};
  });
}

void set_connection_presence(AppState& state, const std::string& roomId, bool present) {
  (void)state.change<std::monostate>({}, [&](server::LiveState& live, server::ChangeOptions& o) -> server::Done {
    o.publish = change_set(live.edit<link::LinkLive>().glassesPresence, roomId, present);
    return std::monostate{};
  });
}

asio::awaitable<void> run_relay_session(std::unique_ptr<link::WsConn> conn, std::shared_ptr<AppState> state,
                                        const RelayBinding& binding, std::shared_ptr<RelayStop> stop) {
  auto s = std::make_shared<RelaySession>();
  s->state = std::move(state);
  s->conn = std::move(conn);
  s->roomId = binding.roomId;
  // Set up before the room is listed, so that a failure in the steps below still takes it out
  // again.
  s->guard.emplace(s->state, s->roomId);
  set_connection_state(*s->state, s->roomId, true);
  // Subscribed before a first snapshot is built, so a change published in between is not missed;
  // lastRevision filters out what the snapshot already held.
  s->rx = s->state->broadcast->subscribe();
  s->deckQueue = link::DeckQueue::create(s->wake);
  auto ex = s->conn->executor();
  s->timer.emplace(ex);
  s->nextPing = std::chrono::steady_clock::now() + relay_timing().keepAlive;

  if (stop) {
    // A stop that came earlier ran an older hook or none, so the flag has to be carried over here.
    if (stop->stopped) s->stopRequested = true;
    // Weakly: the stop is kept by the client table of the shared state, which this
    // session holds; a frame destroyed unfinished at shutdown must not leave that loop.
    stop->onStop = [weak = std::weak_ptr<RelaySession>(s)] {
      if (auto live = weak.lock()) live->stop();
    };
  }

  link::FeederGroup feeders;
  // Each feeder holds the session by shared pointer until it returns.
  feeders.spawn(ex, link::read_pump(s));
  feeders.spawn(ex, link::broadcast_pump(s));
  feeders.spawn(ex, tick_pump(s));

  try {
    auto loop = session_loop(s);
    co_await std::move(loop);
  } catch (...) {
    // Whatever went wrong ends this session only; the client connects again.
  }
  // Cleared before the cleanup, so a later stop no longer reaches this session.
  if (stop) stop->onStop = nullptr;
  s->finish();
  // Only after finish(), which wakes the feeders; waiting first could last for ever.
  co_await feeders.wait_all();
}

}  // namespace kv::relay
