// The timers' views and their data sources.
#include "base/clock.hpp"
#include "server/app_state.hpp"
#include "server/source_views.hpp"
#include "timers/area.hpp"
#include "timers/countdown.hpp"
#include "timers/pomodoro.hpp"
#include "timers/timers.hpp"

namespace kv::timers {

namespace {

// The stored record caught up to `now` in a copy, viewed at `now`.
json::Value pomodoro_view_at(PomodoroState p, int64_t now) {
  pomodoro_catch_up(p, now);
  return pomodoro_view(p, now);
}

// The stored list ticked to `now` in a copy, viewed at `now`.
json::Value countdown_view_at(CountdownConfig list, int64_t now) {
  tick_countdowns(list, now);
  return countdown_view(list, now);
}

}  // namespace

json::Value pomodoro_section_view(const server::AppState& state) {
  return pomodoro_view_at(state.persisted().pomodoro, now_ms());
}

json::Value countdown_section_view(const server::AppState& state) {
  return countdown_view_at(state.persisted().countdown, now_ms());
}

json::Value retro_clock_view(const RetroClockConfig& c) { return json::to_value(c); }

void register_source_views(server::SourceViews& views) {
  views.add("pomodoro", [](server::AppState&, const server::SourceQuery& q) {
    return server::SourceValue(pomodoro_view_at(q.persisted.pomodoro, q.now),
                               pomodoro_view_changes(q.persisted.pomodoro, q.now));
  });
  views.add("countdown", [](server::AppState&, const server::SourceQuery& q) {
    return server::SourceValue(countdown_view_at(q.persisted.countdown, q.now),
                               countdown_view_changes(q.persisted.countdown, q.now));
  });
  views.add("retro_clock",
            [](server::AppState&, const server::SourceQuery& q) { return retro_clock_view(q.persisted.retroClock); });
}

}  // namespace kv::timers
