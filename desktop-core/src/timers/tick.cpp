#include "timers/tick.hpp"

#include <algorithm>
#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/clock.hpp"
#include "base/deadline.hpp"
#include "server/app_state.hpp"
#include "server/runtime.hpp"
#include "server/source_data.hpp"
#include "server/task_end.hpp"
#include "timers/area.hpp"
#include "timers/countdown.hpp"
#include "timers/pomodoro.hpp"
#include "timers/publish.hpp"

namespace kv::timers {

namespace asio = boost::asio;
using server::ApiError;

bool timers_running(const PersistentState& state) {
  return state.pomodoro.status == PomodoroStatus::Running || countdown_timer_running(state.countdown);
}

std::optional<int64_t> next_timer_end(const PersistentState& state) {
  std::optional<int64_t> next;
  auto consider = [&](const std::optional<int64_t>& at) {
    if (at && (!next || *at < *next)) next = *at;
  };
  if (state.pomodoro.status == PomodoroStatus::Running) consider(state.pomodoro.endsAtMs);
  for (const auto& item : state.countdown.items)
    if (item.mode == CountdownMode::Timer && item.status == CountdownStatus::Running) consider(item.endsAtMs);
  return next;
}

TimerTickChanges timer_tick_step(PersistentState& draft, int64_t now) {
  TimerTickChanges changes;
  if (auto text = pomodoro_catch_up(draft.pomodoro, now)) {
    changes.pomodoroToast = std::move(*text);
    changes.pomodoroView = pomodoro_view(draft.pomodoro, now);
  }
  changes.countdownTexts = tick_countdowns(draft.countdown, now);
  if (!changes.countdownTexts.empty()) changes.countdownView = countdown_view(draft.countdown, now);
  return changes;
}

void run_timer_tick(server::AppState& state) {
  if (!state.read_persisted(timers_running)) return;
  const int64_t now = now_ms();
  auto saved = state.change<TimerTickChanges>({.publish = false, .report_failure = false},
                                              [&](PersistentState& draft) -> std::variant<TimerTickChanges, ApiError> {
                                                return timer_tick_step(draft, now);
                                              });
  if (std::holds_alternative<ApiError>(saved)) return;
  TimerTickChanges& changes = std::get<TimerTickChanges>(saved);
  if (changes.pomodoroToast) {
    server::publish_custom_source_data(state, "pomodoro", changes.pomodoroView);
    broadcast_toast(state, server::ToastLevel::ok, std::move(*changes.pomodoroToast));
  }
  if (!changes.countdownTexts.empty()) {
    server::publish_custom_source_data(state, "countdown", changes.countdownView);
    for (auto& text : changes.countdownTexts) broadcast_toast(state, server::ToastLevel::ok, std::move(text));
  }
}

namespace {

// Ends on a stop request or on cancellation of the wait. Neither ends it by an exception:
// the loop's frame is left only through co_return.
asio::awaitable<void> tick_until(std::shared_ptr<server::AppState> state, std::shared_ptr<server::StopSignal> stop) {
  co_await asio::this_coro::throw_if_cancelled(false);
  using clock = std::chrono::steady_clock;
  const clock::duration period = std::chrono::seconds(1);
  clock::time_point next = clock::now();
  for (;;) {
    // Woken at the next whole period, or at the end of a running timer when that comes
    // first, so that an end is announced when it happens.
    clock::time_point wake = next;
    // (An end already past is left to the period: its save may have failed and be retried.)
    const std::optional<int64_t> end = state->read_persisted(next_timer_end);
    const int64_t wall = now_ms();
    if (end && *end > wall) wake = std::min(wake, clock::now() + std::chrono::milliseconds(*end - wall));
    const bool go_on = co_await stop->sleep_until(wake);
    if (!go_on) co_return;
    // Run here, on the loop's own context: the save of "state.json" is as short as any
    // request's, and nothing slow (no outbound request, no long scan) ever queues in front
    // of the tick.
    run_timer_tick(*state);
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
    // Missed ticks are not made up: the next deadline is the first whole period ahead.
    next = first_deadline_ahead(next, period, clock::now());
  }
}

}  // namespace

asio::awaitable<void> timer_tick_loop(std::shared_ptr<server::AppState> state) {
  return tick_until(std::move(state), std::make_shared<server::StopSignal>());
}

void spawn_timer_tick_loop(std::shared_ptr<server::AppState> state, server::TaskHandle handle) {
  auto executor = state->runtime->executor();
  asio::co_spawn(executor, tick_until(std::move(state), handle.stop), server::task_end());
}

}  // namespace kv::timers
