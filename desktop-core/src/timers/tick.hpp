// The timer tick: once a second, and when a running timer's end comes, it ends the
// pomodoro phase and the countdown timers whose deadlines have passed, saves, and
// announces what ended. It runs on the loops' context, never on the blocking pool.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "json/value.hpp"
#include "storage/records.hpp"

namespace kv::server {
class AppState;
struct TaskHandle;
}  // namespace kv::server

namespace kv::timers {

// What one tick ended in the working copy.
struct TimerTickChanges {
  std::optional<std::string> pomodoroToast;  // set when the pomodoro moved on
  json::Value pomodoroView;
  std::vector<std::string> countdownTexts;  // one per ended timer, in list order
  json::Value countdownView;
};

// Whether a tick has anything to look at: the pomodoro or a countdown timer is running.
bool timers_running(const PersistentState& state);

// The earliest end (Unix ms) of the running pomodoro phase and countdown timers.
std::optional<int64_t> next_timer_end(const PersistentState& state);

// Ends what is over at `now` in the working copy.
TimerTickChanges timer_tick_step(PersistentState& draft, int64_t now);

// One tick on the shared state: quick look, change and save under the store lock, then
// custom data and toasts. A failed save is dropped; the next tick tries again.
void run_timer_tick(server::AppState& state);

// Ticks every second (the first at once, missed ticks skipped), and at the end of a
// running timer between two ticks, for as long as the runtime runs.
boost::asio::awaitable<void> timer_tick_loop(std::shared_ptr<server::AppState> state);

}  // namespace kv::timers
