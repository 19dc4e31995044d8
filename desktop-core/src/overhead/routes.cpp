// GET/PUT /api/settings/overhead and POST /api/overhead/ufo-beam.
#include "overhead/overhead.hpp"
#include "server/app_state.hpp"
#include "server/http.hpp"
#include "overhead/area.hpp"

namespace kv::overhead {

// {"ok":true,"overhead":{…}}
struct OverheadAnswer {
  bool ok = true;
  OverheadConfig overhead;
};

}  // namespace kv::overhead

template <>
struct kv::json::RecordDef<kv::overhead::OverheadAnswer> {
  using R = kv::overhead::OverheadAnswer;
  static constexpr std::string_view name = "OverheadAnswer";
  static R init() { return {}; }
  static constexpr auto fields = std::make_tuple(required("ok", &R::ok), required("overhead", &R::overhead));
};
KV_JSON_DECLARE_CODEC(kv::overhead::OverheadAnswer);
KV_JSON_DEFINE_CODEC(kv::overhead::OverheadAnswer)

namespace kv::overhead {
namespace {

using server::Answer;
using server::ApiError;
using server::RequestContext;

boost::asio::awaitable<Answer> get_settings_overhead(RequestContext& ctx) {
  co_return ctx.state->persisted().overhead;
}

// A whole record: keys missing from the body take the defaults, not the stored values.
boost::asio::awaitable<Answer> put_settings_overhead(RequestContext& ctx, OverheadConfig config) {
  if (auto err = apply_overhead_update(*ctx.state, config)) co_return *err;
  co_return OverheadAnswer{true, config};
}

boost::asio::awaitable<Answer> post_overhead_ufo_beam(RequestContext& ctx) {
  auto r = trigger_ufo_beam(*ctx.state);
  if (auto* err = std::get_if<ApiError>(&r)) co_return *err;
  co_return OverheadAnswer{true, std::get<OverheadConfig>(r)};
}

}  // namespace

void register_routes(server::Router& router) {
  router.add(server::http::verb::get, "/api/settings/overhead", get_settings_overhead);
  router.add_json<OverheadConfig>(server::http::verb::put, "/api/settings/overhead", put_settings_overhead);
  router.add(server::http::verb::post, "/api/overhead/ufo-beam", post_overhead_ufo_beam);
}

}  // namespace kv::overhead
