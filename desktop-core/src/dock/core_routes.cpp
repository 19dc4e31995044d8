// The server's own endpoints: health, the bare snapshot and the latest system sample.
#include <set>

#include "agents/area.hpp"
#include "custom/area.hpp"
#include "dock/health.hpp"
#include "dock/snapshot.hpp"
#include "json/unicode.hpp"
#include "json/write.hpp"
#include "ota/ota_state.hpp"
#include "server/app_state.hpp"
#include "server/http.hpp"
#include "server/lan_address.hpp"
#include "storage/system_stats.hpp"
#include "system/area.hpp"

namespace kv::dock {

using namespace kv::server;

namespace asio = boost::asio;

std::string health_info(AppState& state) {
  // The three locks are taken one after another, never together.
  size_t glasses_online = 0;
  bool relay_connected = false;
  state.read_live([&](const LiveState& live) {
    glasses_online = live.connections.size() + live.glassesPresence.size();
    relay_connected = !live.relayPresence.empty();
  });
  const uint16_t port = state.options.port;
  const size_t paired = state.read_persisted([](const PersistentState& s) { return s.devices.size(); });
  const std::set<std::string> feeds = custom::custom_area(state).activeFeeds.get();

  std::string out;
  out.reserve(256);
  json::Writer w(out);
  w.begin_object();
  w.key("ok");
  w.boolean(true);
  w.key("version");
  w.string(ota::kCurrentVersion);
  w.key("port");
  w.unsigned_integer(port);
  w.key("lanUrls");
  w.begin_array();
  for (const auto& u : local_lan_address(port)) w.string(u);
  w.end_array();
  w.key("codexAvailable");
  w.boolean(agents::agents_area(state).codexAvailable);
  w.key("pairedDevices");
  w.unsigned_integer(paired);
  w.key("glassesOnline");
  w.unsigned_integer(glasses_online);
  w.key("relayUrl");
  if (state.options.relayUrl) w.string(*state.options.relayUrl);
  else w.null();
  w.key("relayConnected");
  w.boolean(relay_connected);
  w.key("dataDir");
  w.string(text::lossy_utf8(state.options.dataDir.string()));
  w.key("activeFeeds");
  w.begin_array();
  for (const auto& f : feeds) w.string(f);
  w.end_array();
  w.end_object();
  return out;
}

namespace {

asio::awaitable<Answer> get_health(RequestContext& ctx) { co_return JsonText{health_info(*ctx.state)}; }

asio::awaitable<Answer> get_state(RequestContext& ctx) {
  DockSnapshot snap = lock_and_build_snapshot(*ctx.state);
  co_return JsonText{dock_snapshot_json(snap)};
}

asio::awaitable<Answer> get_system(RequestContext& ctx) {
  SystemStats s = system::system_area(*ctx.state).stats.get();
  std::string out;
  out.reserve(128);
  json::Writer w(out);
  write_system_stats(w, s);
  co_return JsonText{std::move(out)};
}

}  // namespace

void register_core_routes(Router& router) {
  router.add(http::verb::get, "/api/health", get_health);
  router.add(http::verb::get, "/api/state", get_state);
  router.add(http::verb::get, "/api/system", get_system);
}

}  // namespace kv::dock
