// The timers' views and their data sources.
#include "base/clock.hpp"
#include "server/app_state.hpp"
#include "server/source_views.hpp"
#include "timers/area.hpp"
#include "timers/countdown.hpp"
#include "timers/pomodoro.hpp"
#include "timers/timers.hpp"

namespace kv::timers {

json::Value pomodoro_section_view(const server::AppState& state) {
  PomodoroState p = state.persisted().pomodoro;
  const int64_t now = now_ms();
  pomodoro_catch_up(p, now);
  return pomodoro_view(p, now);
}

json::Value countdown_section_view(const server::AppState& state) {
  CountdownConfig list = state.persisted().countdown;
  const int64_t now = now_ms();
  tick_countdowns(list, now);
  return countdown_view(list, now);
}

json::Value retro_clock_view(const RetroClockConfig& c) { return json::to_value(c); }

void register_source_views(server::SourceViews& views) {
  views.add("pomodoro", [](server::AppState& state, const server::SourceQuery&) { return pomodoro_section_view(state); });
  views.add("countdown", [](server::AppState& state, const server::SourceQuery&) { return countdown_section_view(state); });
  views.add("retro_clock", [](server::AppState& state, const server::SourceQuery&) {
    return retro_clock_view(state.persisted().retroClock);
  });
}

}  // namespace kv::timers
