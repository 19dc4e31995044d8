/*
 * Keeps the set of connected glasses in the live state and checks device tokens, beside small
 * helpers for snapshots, toasts, time and deck actions. Edits of the set run inside
 * AppState::change and ask for a publish only when the set really changed. Token checks read a
 * copy of the persisted state.
 */
#include "link/registry.hpp"

#include <chrono>

#include <openssl/crypto.h>

#include "deck/area.hpp"
#include "link/pairing.hpp"

namespace kv::link {

namespace asio = boost::asio;
using server::AppState;

void register_connection(AppState& state, const ConnectionId& id, bool present) {
  (void)state.change<std::monostate>({}, [&](server::LiveState& live, server::ChangeOptions& o) -> server::Done {
    auto& set = live.edit<LinkLive>().connections;
    // Adding an id twice, or removing one that is not there, changes nothing and so publishes
    // nothing.
    o.publish = present ? set.insert(id).second : set.erase(id) > 0;
    return std::monostate{};
  });
}

void unregister_connection(AppState& state, const ConnectionId& id) {
  (void)state.change<std::monostate>({}, [&](server::LiveState& live, server::ChangeOptions& o) -> server::Done {
    LinkLive& link = live.edit<LinkLive>();
    // Dropped in the same change as the id; codes alone do not cause a publish.
    drop_pair_codes_of_connection(link.pairingCodes, id);
    o.publish = link.connections.erase(id) > 0;
    return std::monostate{};
  });
}

bool token_matches_any(std::string_view token, const std::vector<std::string_view>& stored) {
  if (token.empty()) return false;
  // Every device is compared, and each comparison takes the same time for a given length.
  unsigned match = 0;
  // No early exit on a match, so the time does not tell which device matched.
  for (std::string_view s : stored) {
    if (s.empty() || s.size() != token.size()) continue;
    match |= CRYPTO_memcmp(s.data(), token.data(), token.size()) == 0 ? 1u : 0u;
  }
  return match != 0;
}

bool check_device_token(const std::optional<std::string>& token, AppState& state) {
  if (!token) return false;
  PersistentState copy = state.persisted();
  // These views point into `copy`, which must outlive the comparison.
  std::vector<std::string_view> stored;
  stored.reserve(copy.devices.size());
  for (const auto& d : copy.devices) stored.push_back(d.deviceToken);
  return token_matches_any(*token, stored);
}

server::Toast toast_message(server::ToastLevel level, std::string text) {
  return server::Toast{level, std::move(text), kToastMs};
}

int64_t now_millis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

asio::awaitable<bool> send_snapshot(WsConn& conn, AppState& state, uint64_t& lastRevision) {
  server::SnapshotFrame frame = state.snapshot_frame();
  // Recorded before the send suspends, and kept even when the send fails.
  lastRevision = frame.revision;
  const bool ok = co_await conn.send_text(frame.text);
  co_return ok;
}

void spawn_deck_invoke_task(std::string slotId, std::shared_ptr<AppState> state, DeckQueue::Reservation place) {
  // The deck's task owns the place; the reservation is released with the callable.
  auto held = std::make_shared<DeckQueue::Reservation>(std::move(place));
  // Copies of the callable share the one place through `held`.
  deck::spawn_deck_action_task(std::move(state), std::move(slotId),
                               [held](std::string frame) { held->put(std::move(frame)); });
}

}  // namespace kv::link
