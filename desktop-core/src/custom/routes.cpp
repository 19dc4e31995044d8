// GET/POST /api/custom-screens, PATCH/DELETE /api/custom-screens/{id},
// PUT /api/custom-screens/{id}/secrets and GET /api/custom-screens/{id}/export.
#include "custom/area.hpp"
#include "custom/manage.hpp"
#include "server/app_state.hpp"
#include "server/http.hpp"

namespace kv::custom {

struct CustomPatch {
  bool hidden = false;
};

}  // namespace kv::custom

template <>
struct kv::json::RecordDef<kv::custom::CustomPatch> {
  static constexpr std::string_view name = "CustomPatch";
  static kv::custom::CustomPatch init() { return {}; }
  static constexpr auto fields = std::make_tuple(required("hidden", &kv::custom::CustomPatch::hidden));
};
KV_JSON_DECLARE_CODEC(kv::custom::CustomPatch);
KV_JSON_DEFINE_CODEC(kv::custom::CustomPatch)

namespace kv::custom {
namespace {

using server::Answer;
using server::ApiError;
using server::RequestContext;
namespace http = server::http;

boost::asio::awaitable<Answer> get_custom_screens(RequestContext& ctx) {
  co_return list_custom_screen_entries(*ctx.state);
}

// The body is the package itself, whatever its content type says.
boost::asio::awaitable<Answer> post_custom_screen(RequestContext& ctx) {
  auto outcome = install_custom_screen(*ctx.state, ctx.request.body());
  if (auto* refused = std::get_if<PackageFailure>(&outcome))
    co_return server::json_response(json::to_json(*refused), static_cast<http::status>(refused->status));
  if (auto* error = std::get_if<ApiError>(&outcome)) co_return *error;
  co_return std::get<InstallAnswer>(outcome);
}

boost::asio::awaitable<Answer> patch_custom_screen(RequestContext& ctx, CustomPatch body) {
  co_return set_custom_screen_hidden(*ctx.state, ctx.params.at(0), body.hidden);
}

boost::asio::awaitable<Answer> delete_custom_screen(RequestContext& ctx) {
  co_return uninstall_custom_screen(*ctx.state, ctx.params.at(0));
}

boost::asio::awaitable<Answer> put_secrets(RequestContext& ctx, SecretsUpdate body) {
  co_return put_custom_screen_secrets(*ctx.state, ctx.params.at(0), body);
}

boost::asio::awaitable<Answer> get_custom_screen_export(RequestContext& ctx) {
  const std::string& id = ctx.params.at(0);
  auto text = export_custom_screen(*ctx.state, id);
  if (!text) co_return ApiError{404, "屏幕包不存在"};
  server::HttpResponse res = server::json_response(std::move(*text));
  // The id of a stored package is lower-case letters, digits and "-" only.
  res.set(http::field::content_disposition, "attachment; filename=\"" + id + ".kvscreen\"");
  co_return res;
}

}  // namespace

void register_routes(server::Router& router) {
  router.add(http::verb::get, "/api/custom-screens", get_custom_screens);
  router.add_with_body(http::verb::post, "/api/custom-screens", post_custom_screen);
  router.add_json<CustomPatch>(http::verb::patch, "/api/custom-screens/{id}", patch_custom_screen);
  router.add(http::verb::delete_, "/api/custom-screens/{id}", delete_custom_screen);
  router.add_json<SecretsUpdate>(http::verb::put, "/api/custom-screens/{id}/secrets", put_secrets);
  router.add(http::verb::get, "/api/custom-screens/{id}/export", get_custom_screen_export);
}

}  // namespace kv::custom
