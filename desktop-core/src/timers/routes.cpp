// The timer endpoints: pomodoro, countdowns and the countdown list, the retro clock.
#include <string>
#include <utility>

#include "json/record.hpp"
#include "json/unicode.hpp"
#include "server/app_state.hpp"
#include "server/http.hpp"
#include "timers/area.hpp"
#include "timers/timers.hpp"

namespace kv::timers {
namespace {
struct PomodoroAnswer {
  bool ok = true;
  json::Value pomodoro;
};
struct CountdownAnswer {
  bool ok = true;
  json::Value countdown;
};
struct RetroClockAnswer {
  bool ok = true;
  json::Value retroClock;
};
}  // namespace
}  // namespace kv::timers

namespace kv::json {
template <>
struct RecordDef<kv::timers::PomodoroAnswer> {
  static constexpr auto fields = std::make_tuple(required("ok", &kv::timers::PomodoroAnswer::ok),
                                                 required("pomodoro", &kv::timers::PomodoroAnswer::pomodoro));
};
template <>
struct RecordDef<kv::timers::CountdownAnswer> {
  static constexpr auto fields = std::make_tuple(required("ok", &kv::timers::CountdownAnswer::ok),
                                                 required("countdown", &kv::timers::CountdownAnswer::countdown));
};
template <>
struct RecordDef<kv::timers::RetroClockAnswer> {
  static constexpr auto fields = std::make_tuple(required("ok", &kv::timers::RetroClockAnswer::ok),
                                                 required("retroClock", &kv::timers::RetroClockAnswer::retroClock));
};
}  // namespace kv::json

KV_JSON_WRITER(kv::timers::PomodoroAnswer);
KV_JSON_WRITER(kv::timers::CountdownAnswer);
KV_JSON_WRITER(kv::timers::RetroClockAnswer);

namespace kv::server {

namespace {

using boost::asio::awaitable;

// {"ok": true, <section>: view} or the failure body.
template <class Answer>
HttpResponse ok_response(timers::ViewOrError outcome) {
  if (const auto* err = std::get_if<ApiError>(&outcome)) return api_error_response(*err);
  return record_response(Answer{true, std::get<json::Value>(std::move(outcome))});
}

awaitable<HttpResponse> get_pomodoro(RequestContext& ctx) {
  co_return record_response(timers::pomodoro_section_view(*ctx.state));
}

awaitable<HttpResponse> post_pomodoro_action(RequestContext& ctx) {
  auto body = read_json_body<timers::PomodoroActionInput>(ctx);
  if (auto* refused = std::get_if<HttpResponse>(&body)) co_return std::move(*refused);
  const auto& input = std::get<timers::PomodoroActionInput>(body);
  co_return ok_response<timers::PomodoroAnswer>(timers::apply_pomodoro_action(*ctx.state, text::trim(input.action)));
}

awaitable<HttpResponse> put_settings_pomodoro(RequestContext& ctx) {
  auto body = read_json_body<timers::PomodoroSettingsPatch>(ctx);
  if (auto* refused = std::get_if<HttpResponse>(&body)) co_return std::move(*refused);
  co_return ok_response<timers::PomodoroAnswer>(
      timers::update_pomodoro_settings(*ctx.state, std::get<timers::PomodoroSettingsPatch>(body)));
}

awaitable<HttpResponse> get_countdown(RequestContext& ctx) {
  co_return record_response(timers::countdown_section_view(*ctx.state));
}

awaitable<HttpResponse> post_countdown_action(RequestContext& ctx) {
  auto body = read_json_body<timers::CountdownActionInput>(ctx);
  if (auto* refused = std::get_if<HttpResponse>(&body)) co_return std::move(*refused);
  const auto& input = std::get<timers::CountdownActionInput>(body);
  co_return ok_response<timers::CountdownAnswer>(timers::apply_countdown_action(
      *ctx.state, input.id, text::trim(input.action), input.durationSecs, input.title));
}

awaitable<HttpResponse> get_settings_countdown(RequestContext& ctx) {
  co_return record_response(ctx.state->persisted().countdown);
}

awaitable<HttpResponse> put_settings_countdown(RequestContext& ctx) {
  auto body = read_json_body<CountdownConfig>(ctx);
  if (auto* refused = std::get_if<HttpResponse>(&body)) co_return std::move(*refused);
  co_return ok_response<timers::CountdownAnswer>(
      timers::replace_countdown_config(*ctx.state, std::move(std::get<CountdownConfig>(body))));
}

awaitable<HttpResponse> get_settings_retro_clock(RequestContext& ctx) {
  co_return record_response(timers::retro_clock_view(ctx.state->persisted().retroClock));
}

awaitable<HttpResponse> put_settings_retro_clock(RequestContext& ctx) {
  auto body = read_json_body<RetroClockConfig>(ctx);
  if (auto* refused = std::get_if<HttpResponse>(&body)) co_return std::move(*refused);
  co_return ok_response<timers::RetroClockAnswer>(
      timers::replace_retro_clock_config(*ctx.state, std::get<RetroClockConfig>(body)));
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
