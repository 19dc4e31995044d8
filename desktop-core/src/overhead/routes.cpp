// GET/PUT /api/settings/overhead and POST /api/overhead/ufo-beam.
#include "json/record.hpp"
#include "overhead/overhead.hpp"
#include "server/app_state.hpp"
#include "server/http.hpp"
#include "overhead/area.hpp"

namespace kv::overhead {
namespace {
struct OverheadAnswer {
  bool ok = true;
  OverheadConfig overhead;
};
}  // namespace
}  // namespace kv::overhead

namespace kv::json {
template <>
struct RecordDef<kv::overhead::OverheadAnswer> {
  static constexpr auto fields = std::make_tuple(required("ok", &kv::overhead::OverheadAnswer::ok),
                                                 required("overhead", &kv::overhead::OverheadAnswer::overhead));
};
}  // namespace kv::json

KV_JSON_WRITER(kv::overhead::OverheadAnswer);

namespace kv::overhead {
namespace {

using server::ApiError;
using server::HttpResponse;
using server::RequestContext;

HttpResponse ok_overhead_response(const OverheadConfig& config) {
  return server::record_response(OverheadAnswer{true, config});
}

boost::asio::awaitable<HttpResponse> get_settings_overhead(RequestContext& ctx) {
  co_return server::record_response(ctx.state->persisted().overhead);
}

boost::asio::awaitable<HttpResponse> put_settings_overhead(RequestContext& ctx) {
  // A whole record: keys missing from the body take the defaults, not the stored values.
  auto body = server::read_json_body<OverheadConfig>(ctx);
  if (auto* refused = std::get_if<HttpResponse>(&body)) co_return std::move(*refused);
  const OverheadConfig config = std::get<OverheadConfig>(body);
  if (auto err = apply_overhead_update(*ctx.state, config)) co_return server::api_error_response(*err);
  co_return ok_overhead_response(config);
}

boost::asio::awaitable<HttpResponse> post_overhead_ufo_beam(RequestContext& ctx) {
  auto r = trigger_ufo_beam(*ctx.state);
  if (auto* err = std::get_if<ApiError>(&r)) co_return server::api_error_response(*err);
  co_return ok_overhead_response(std::get<OverheadConfig>(r));
}

}  // namespace
}  // namespace kv::overhead

namespace kv::overhead {

void register_routes(server::Router& router) {
  router.add(server::http::verb::get, "/api/settings/overhead", get_settings_overhead);
  router.add(server::http::verb::put, "/api/settings/overhead", put_settings_overhead);
  router.add(server::http::verb::post, "/api/overhead/ufo-beam", post_overhead_ufo_beam);
}

}  // namespace kv::overhead
