// The timer endpoints: pomodoro, countdowns and the countdown list, the retro clock.
#include <string>
#include <utility>

#include "json/unicode.hpp"
#include "server/app_state.hpp"
#include "server/http.hpp"
#include "timers/area.hpp"
#include "timers/timers.hpp"

namespace kv::timers {

namespace {

using boost::asio::awaitable;
using server::Answer;
using server::RequestContext;

// {"ok": true, key: view} or the failure.
Answer ok_answer(const ViewOrError& outcome, std::string_view key) {
  // A failure is passed on as the bare error, without the ok and key wrapper.
  if (const auto* err = std::get_if<server::ApiError>(&outcome)) return *err;
  json::Object o;
  o.emplace_back("ok", json::Value(true));
  o.emplace_back(std::string(key), std::get<json::Value>(outcome));
  return json::Value(std::move(o));
}

// None of these handlers awaits anything, so each one, with the save it may make, runs through
// without letting go of its thread.
awaitable<Answer> get_pomodoro(RequestContext& ctx) { co_return pomodoro_section_view(*ctx.state); }

awaitable<Answer> post_pomodoro_action(RequestContext& ctx, PomodoroActionInput input) {
  // The action word is matched byte for byte further down, so blanks around it are taken off here:
  // " start " works as "start".
  co_return ok_answer(apply_pomodoro_action(*ctx.state, text::trim(input.action)), "pomodoro");
}

awaitable<Answer> put_settings_pomodoro(RequestContext& ctx, PomodoroSettingsPatch patch) {
  // The answer carries the whole pomodoro view, since new settings can change the seconds left and
  // the progress as well.
  co_return ok_answer(update_pomodoro_settings(*ctx.state, patch), "pomodoro");
}

awaitable<Answer> get_countdown(RequestContext& ctx) { co_return countdown_section_view(*ctx.state); }

// Only the action word is trimmed here; id and title go on as sent.
awaitable<Answer> post_countdown_action(RequestContext& ctx, CountdownActionInput input) {
  co_return ok_answer(
      apply_countdown_action(*ctx.state, input.id, text::trim(input.action), input.durationSecs, input.title),
      "countdown");
}

// Gives the list as stored, while /api/countdown gives a view with ended timers already moved on.
awaitable<Answer> get_settings_countdown(RequestContext& ctx) { co_return ctx.state->persisted().countdown; }

awaitable<Answer> put_settings_countdown(RequestContext& ctx, CountdownConfig list) {
  co_return ok_answer(replace_countdown_config(*ctx.state, std::move(list)), "countdown");
}

awaitable<Answer> get_settings_retro_clock(RequestContext& ctx) {
  co_return retro_clock_view(ctx.state->persisted().retroClock);
}

awaitable<Answer> put_settings_retro_clock(RequestContext& ctx, RetroClockConfig config) {
  co_return ok_answer(replace_retro_clock_config(*ctx.state, config), "retroClock");
}

}  // namespace

// The type given to add_json has to be the one the handler takes as its second parameter. Reads
// are GET and save nothing; actions are POST, and settings are changed by PUT.
void register_routes(server::Router& router) {
  using server::http::verb;
  router.add(verb::get, "/api/pomodoro", get_pomodoro);
  router.add_json<PomodoroActionInput>(verb::post, "/api/pomodoro/action", post_pomodoro_action);
  router.add_json<PomodoroSettingsPatch>(verb::put, "/api/settings/pomodoro", put_settings_pomodoro);
  router.add(verb::get, "/api/countdown", get_countdown);
  router.add_json<CountdownActionInput>(verb::post, "/api/countdown/action", post_countdown_action);
  router.add(verb::get, "/api/settings/countdown", get_settings_countdown);
  router.add_json<CountdownConfig>(verb::put, "/api/settings/countdown", put_settings_countdown);
  router.add(verb::get, "/api/settings/retro-clock", get_settings_retro_clock);
  router.add_json<RetroClockConfig>(verb::put, "/api/settings/retro-clock", put_settings_retro_clock);
}

}  // namespace kv::timers
