// The timers' data as a custom-screen source shows it right now: a copy of the state with
// what is over already moved on; nothing is saved.
#include "base/clock.hpp"
#include "server/area_views.hpp"
#include "server/app_state.hpp"
#include "timers/countdown.hpp"
#include "timers/pomodoro.hpp"

namespace kv::server {

json::Value pomodoro_section_view(const AppState& state) {
  PomodoroState p = state.persisted().pomodoro;
  const int64_t now = now_ms();
  timers::pomodoro_catch_up(p, now);
  return timers::pomodoro_view(p, now);
}

json::Value countdown_section_view(const AppState& state) {
  CountdownConfig list = state.persisted().countdown;
  const int64_t now = now_ms();
  timers::tick_countdowns(list, now);
  return timers::countdown_view(list, now);
}

}  // namespace kv::server
