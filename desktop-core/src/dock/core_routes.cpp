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
#include "ota/ota_state.hpp"
#include "server/app_state.hpp"
#include "server/http.hpp"
#include "server/lan_address.hpp"
#include "storage/system_stats.hpp"
#include "system/area.hpp"

namespace kv::dock {

using namespace kv::server;

namespace asio = boost::asio;

namespace {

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

std::string health_info(AppState& state) {
  HealthInfo h;
  // The three locks are taken one after another, never together.
  state.read_live([&](const LiveState& live) {
    h.glassesOnline = live.connections.size() + live.glassesPresence.size();
    h.relayConnected = !live.relayPresence.empty();
  });
  h.port = state.options.port;
  h.pairedDevices = state.read_persisted([](const PersistentState& s) { return s.devices.size(); });
  h.activeFeeds = custom::custom_area(state).activeFeeds.get();
  h.version = std::string(ota::kCurrentVersion);
  h.lanUrls = local_lan_address(h.port);
  h.codexAvailable = agents::agents_area(state).codexAvailable;
  h.relayUrl = state.options.relayUrl;
  h.dataDir = text::lossy_utf8(state.options.dataDir.string());
  return json::to_json(h);
}

namespace {

asio::awaitable<Answer> get_health(RequestContext& ctx) { co_return JsonText{health_info(*ctx.state)}; }

asio::awaitable<Answer> get_state(RequestContext& ctx) { co_return JsonText{state_answer_text(*ctx.state, now_ms())}; }

asio::awaitable<Answer> get_system(RequestContext& ctx) { co_return system::system_area(*ctx.state).stats.get(); }

}  // namespace

void register_core_routes(Router& router) {
  router.add(http::verb::get, "/api/health", get_health);
  router.add(http::verb::get, "/api/state", get_state);
  router.add(http::verb::get, "/api/system", get_system);
}

}  // namespace kv::dock
