// The timer endpoints: pomodoro, countdowns and the countdown list, the retro clock.
#include <string>
#include <utility>

#include "json/unicode.hpp"
#include "json/write.hpp"
#include "server/app_state.hpp"
#include "server/http.hpp"
#include "timers/area.hpp"
#include "timers/timers.hpp"

namespace kv::server {

namespace {

using boost::asio::awaitable;

HttpResponse value_response(const json::Value& v) { return json_response(json::to_string(v)); }

// {"ok": true, key: view} or the failure body.
HttpResponse ok_response(const timers::ViewOrError& outcome, std::string_view key) {
  if (const auto* err = std::get_if<ApiError>(&outcome)) return api_error_response(*err);
  json::Object o;
  o.emplace_back("ok", json::Value(true));
  o.emplace_back(std::string(key), std::get<json::Value>(outcome));
  return value_response(json::Value(std::move(o)));
}

awaitable<HttpResponse> get_pomodoro(RequestContext& ctx) {
  co_return value_response(timers::pomodoro_section_view(*ctx.state));
}

awaitable<HttpResponse> post_pomodoro_action(RequestContext& ctx) {
  auto body = read_json_body<timers::PomodoroActionInput>(ctx);
  if (auto* refused = std::get_if<HttpResponse>(&body)) co_return std::move(*refused);
  const auto& input = std::get<timers::PomodoroActionInput>(body);
  co_return ok_response(timers::apply_pomodoro_action(*ctx.state, text::trim(input.action)), "pomodoro");
}

awaitable<HttpResponse> put_settings_pomodoro(RequestContext& ctx) {
  auto body = read_json_body<timers::PomodoroSettingsPatch>(ctx);
  if (auto* refused = std::get_if<HttpResponse>(&body)) co_return std::move(*refused);
  co_return ok_response(timers::update_pomodoro_settings(*ctx.state, std::get<timers::PomodoroSettingsPatch>(body)),
                        "pomodoro");
}

awaitable<HttpResponse> get_countdown(RequestContext& ctx) {
  co_return value_response(timers::countdown_section_view(*ctx.state));
}

awaitable<HttpResponse> post_countdown_action(RequestContext& ctx) {
  auto body = read_json_body<timers::CountdownActionInput>(ctx);
  if (auto* refused = std::get_if<HttpResponse>(&body)) co_return std::move(*refused);
  const auto& input = std::get<timers::CountdownActionInput>(body);
  co_return ok_response(timers::apply_countdown_action(*ctx.state, input.id, text::trim(input.action),
                                                       input.durationSecs, input.title),
                        "countdown");
}

awaitable<HttpResponse> get_settings_countdown(RequestContext& ctx) {
  co_return record_response(ctx.state->persisted().countdown);
}

awaitable<HttpResponse> put_settings_countdown(RequestContext& ctx) {
  auto body = read_json_body<CountdownConfig>(ctx);
  if (auto* refused = std::get_if<HttpResponse>(&body)) co_return std::move(*refused);
  co_return ok_response(timers::replace_countdown_config(*ctx.state, std::move(std::get<CountdownConfig>(body))),
                        "countdown");
}

awaitable<HttpResponse> get_settings_retro_clock(RequestContext& ctx) {
  co_return value_response(timers::retro_clock_view(ctx.state->persisted().retroClock));
}

awaitable<HttpResponse> put_settings_retro_clock(RequestContext& ctx) {
  auto body = read_json_body<RetroClockConfig>(ctx);
  if (auto* refused = std::get_if<HttpResponse>(&body)) co_return std::move(*refused);
  co_return ok_response(timers::replace_retro_clock_config(*ctx.state, std::get<RetroClockConfig>(body)), "retroClock");
}

}  // namespace

}  // namespace kv::server

namespace kv::timers {

void register_routes(server::Router& router) {
  router.add(server::http::verb::get, "/api/pomodoro", server::get_pomodoro);
  router.add(server::http::verb::post, "/api/pomodoro/action", server::post_pomodoro_action);
  router.add(server::http::verb::put, "/api/settings/pomodoro", server::put_settings_pomodoro);
  router.add(server::http::verb::get, "/api/countdown", server::get_countdown);
  router.add(server::http::verb::post, "/api/countdown/action", server::post_countdown_action);
  router.add(server::http::verb::get, "/api/settings/countdown", server::get_settings_countdown);
  router.add(server::http::verb::put, "/api/settings/countdown", server::put_settings_countdown);
  router.add(server::http::verb::get, "/api/settings/retro-clock", server::get_settings_retro_clock);
  router.add(server::http::verb::put, "/api/settings/retro-clock", server::put_settings_retro_clock);
}

}  // namespace kv::timers
