// The server's own endpoints: health, the bare snapshot and the latest system sample.
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agents/area.hpp"
#include "base/clock.hpp"
#include "custom/area.hpp"
#include "dock/health.hpp"
#include "dock/snapshot.hpp"
#include "json/record.hpp"
#include "json/unicode.hpp"
#include "link/area.hpp"
#include "ota/area.hpp"
#include "server/app_state.hpp"
#include "server/http.hpp"
#include "server/lan_address.hpp"
#include "server/source_data.hpp"
#include "storage/system_stats.hpp"
#include "system/area.hpp"

namespace kv::dock {

using namespace kv::server;

namespace asio = boost::asio;

namespace {

// What one health answer says, filled by health_info. It is closed off in its own namespace block
// because the JSON description below has to stand in kv::json and come before the function that
// writes it.
struct HealthInfo {
  bool ok = true;
  std::string version;
  uint16_t port = 0;
  std::vector<std::string> lanUrls;
  bool codexAvailable = false;
  uint64_t pairedDevices = 0;
  uint64_t glassesOnline = 0;
  std::optional<std::string> relayUrl;
  bool relayConnected = false;
  std::string dataDir;
  std::set<std::string> activeFeeds;
};

}  // namespace

}  // namespace kv::dock

namespace kv::json {
template <>
struct RecordDef<kv::dock::HealthInfo> {
  using H = kv::dock::HealthInfo;
  static constexpr auto fields = std::make_tuple(
      required("ok", &H::ok), required("version", &H::version), required("port", &H::port),
      required("lanUrls", &H::lanUrls), required("codexAvailable", &H::codexAvailable),
      required("pairedDevices", &H::pairedDevices), required("glassesOnline", &H::glassesOnline),
      required("relayUrl", &H::relayUrl), required("relayConnected", &H::relayConnected),
      required("dataDir", &H::dataDir), required("activeFeeds", &H::activeFeeds));
};
}  // namespace kv::json

KV_JSON_WRITER(kv::dock::HealthInfo);

namespace kv::dock {

namespace {

// What the health answer was last written from, on this thread.
struct HealthKey {
  // Compared by address only, so that a thread which serves two states never gives one the text of
  // the other.
  const AppState* state = nullptr;
  uint64_t glassesOnline = 0;
  bool relayConnected = false;
  uint64_t pairedDevices = 0;
  std::set<std::string> activeFeeds;
  std::string lanIp;
  bool codexAvailable = false;
  uint16_t port = 0;
  std::optional<std::string> relayUrl;
  std::string dataDir;  // as the options hold it
};

}  // namespace

// Gathers the inputs of the health body, compares them with those of this thread's last text and
// writes a new text only when one differs. When glassesOnline goes from 0 to 1, for instance, the
// next call on each thread rewrites its own copy.
std::string health_info(AppState& state) {
  uint64_t glasses_online = 0;
  bool relay_connected = false;
  // The three locks are taken one after another, never together.
  state.read_live([&](const LiveState& live) {
    glasses_online = link::glasses_online(live);
    relay_connected = link::relay_connected(live);
  });
  const uint64_t paired = state.read_persisted([](const PersistentState& s) { return s.devices.size(); });
  const bool codex = agents::agents_area(state).codexAvailable;
  const std::string& lan_ip = local_lan_ip();
  // The same values give the same text: each thread keeps the last one it wrote, and its
  // inputs, compared in place.
  thread_local HealthKey last;
  // Empty until this thread has written once. A written body is a JSON object and so never empty,
  // which lets emptiness serve as the mark for nothing kept.
  thread_local std::string lastText;
  const auto& feeds = state.sourceFeeds->activeFeeds;
  // Every input that can change has to be compared here, or a stale text is given out. The LAN
  // address and the port stand in for lanUrls, and the version is a constant. The feeds come last,
  // so the set is looked at only when all else agrees.
  const bool same = !lastText.empty() && last.state == &state && last.glassesOnline == glasses_online &&
                    last.relayConnected == relay_connected && last.pairedDevices == paired &&
                    last.codexAvailable == codex && last.port == state.options.port && last.lanIp == lan_ip &&
                    last.relayUrl == state.options.relayUrl && last.dataDir == state.options.dataDir.native() &&
                    feeds.with([&](const std::set<std::string>& f) { return f == last.activeFeeds; });
  if (same) return lastText;
  HealthKey key;
  key.state = &state;
  key.glassesOnline = glasses_online;
  key.relayConnected = relay_connected;
  key.pairedDevices = paired;
  // The set is read afresh, and the body below takes it from the key. Text and key therefore
  // describe the same feeds even when one was added since the comparison.
  key.activeFeeds = feeds.get();
  key.lanIp = lan_ip;
  key.codexAvailable = codex;
  key.port = state.options.port;
  key.relayUrl = state.options.relayUrl;
  key.dataDir = state.options.dataDir.native();
  HealthInfo h;
  h.port = key.port;
  h.glassesOnline = key.glassesOnline;
  h.relayConnected = key.relayConnected;
  h.pairedDevices = key.pairedDevices;
  h.activeFeeds = key.activeFeeds;
  h.version = std::string(ota::kCurrentVersion);
  h.lanUrls = local_lan_address(h.port);
  h.codexAvailable = key.codexAvailable;
  h.relayUrl = key.relayUrl;
  // The key keeps the native path, which compares without a conversion, while the body needs valid
  // UTF-8 for its JSON.
  h.dataDir = text::lossy_utf8(state.options.dataDir.string());
  // The text is made before either kept value is touched: if writing throws, the old text still
  // stands beside the old key.
  lastText = json::to_json(h);
  last = std::move(key);
  return lastText;
}

namespace {

asio::awaitable<Answer> get_health(RequestContext& ctx) { co_return JsonText{health_info(*ctx.state)}; }

// The clock is read once, so the time text, today's count and the validity of the custom sources
// all go by one instant.
asio::awaitable<Answer> get_state(RequestContext& ctx) { co_return JsonText{state_answer_text(*ctx.state, now_ms())}; }

// Hands out the sample the system area already holds; a request takes none of its own.
asio::awaitable<Answer> get_system(RequestContext& ctx) { co_return system::system_area(*ctx.state).stats.get(); }

}  // namespace

void register_core_routes(Router& router) {
  router.add(http::verb::get, "/api/health", get_health);
  router.add(http::verb::get, "/api/state", get_state);
  router.add(http::verb::get, "/api/system", get_system);
}

}  // namespace kv::dock
