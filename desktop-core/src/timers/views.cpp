// The timers' views and their data sources.
#include "base/clock.hpp"
#include "custom/area.hpp"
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
  // Works on its own copy, so the store keeps the running phase until a tick or an action saves
  // the move. The announcement text is dropped, as nothing is announced from a view.
  pomodoro_catch_up(p, now);
  return pomodoro_view(p, now);
}

// The stored list ticked to `now` in a copy, viewed at `now`.
json::Value countdown_view_at(CountdownConfig list, int64_t now) {
  // The texts of ended timers are dropped here too; the tick that saves the change sends them as
  // toasts.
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

// Depends on the settings alone, hence takes no `now`.
json::Value retro_clock_view(const RetroClockConfig& c) { return json::to_value(c); }

namespace {

// The built-in packages of the three timers.
void add_builtin_packages(server::SourceViews& views) {
  using namespace custom::builtin;
  // The names in braces after "pomodoro." have to match the keys in the PomodoroView field table;
  // a key renamed there needs the same change here.
  views.add_builtin_package(
      "pomodoro",
      package({"pomodoro", "番茄钟", "1.0.0", "专注/休息计时番茄钟，支持实时进度点阵与轮次追踪",
               {"pomodoro", "focus", "builtin"}, 0.72, 0.3, {{"pomodoro", "pomodoro"}},
               column(6, nullptr,
                      {row(8, "center",
                           {text("{{pomodoro.phaseLabel}}", 12, "g72"), text("{{pomodoro.label}}", 12, "g48", 1),
                            text("#{{pomodoro.cycleIndex}}/{{pomodoro.cyclesBeforeLong}}", 10, "g48")}),
                       text("{{pomodoro.displayTime}}", 24, "g100"), bar("{{pomodoro.progress}}", 20)})}));
  views.add_builtin_package(
      "countdown",
      package({"countdown", "倒计时", "1.0.0", "目标日期倒数与快速计时器，支持多事件切换",
               {"countdown", "timer", "builtin"}, 0.8, 0.3, {{"countdown", "countdown"}},
               column(6, nullptr,
                      {text("{{countdown.activeTitle}}", 12, "g72"), text("{{countdown.activeDisplay}}", 24, "g100"),
                       list("{{countdown.items}}", "{{item.title}} · {{item.display}}")})}));
  // Draws on two sources, clock for the time and date and retro_clock for the style. The source
  // name has an underscore and the package's own id a hyphen, so the two are not interchangeable.
  views.add_builtin_package(
      "retro_clock",
      package({"retro-clock", "复古机械时钟", "1.0.0", "镂空机械齿轮表盘与复古翻页双显台钟，支持扫秒/跳秒切换",
               {"clock", "retro", "builtin"}, 0.8, 0.36, {{"clock", "clock"}, {"retro_clock", "retro_clock"}},
               column(6, "center",
                      {text("{{clock.hh}}:{{clock.mm}}", 24, "g100"), divider(),
                       text("{{clock.date}} {{clock.weekday}} · {{retro_clock.style | upper}}", 12, "g72")})}));
}

}  // namespace

void register_source_views(server::SourceViews& views) {
  // Both calls take the same q.now so that the view and its time of change agree.
  // pomodoro_view_changes gets the stored record, not the caught-up copy: the copy of an ended
  // phase is idle and would be reported as never changing.
  views.add({.type = "pomodoro", .place = 8, .view = [](server::AppState&, const server::SourceQuery& q) {
               return server::SourceValue(pomodoro_view_at(q.persisted.pomodoro, q.now),
                                          pomodoro_view_changes(q.persisted.pomodoro, q.now));
             }});
  views.add({.type = "countdown", .place = 9, .view = [](server::AppState&, const server::SourceQuery& q) {
               return server::SourceValue(countdown_view_at(q.persisted.countdown, q.now),
                                          countdown_view_changes(q.persisted.countdown, q.now));
             }});
  // No time of change is given, as this view changes only with the settings.
  views.add({.type = "retro_clock", .place = 10, .view = [](server::AppState&, const server::SourceQuery& q) {
               return retro_clock_view(q.persisted.retroClock);
             }});
  add_builtin_packages(views);
}

}  // namespace kv::timers
