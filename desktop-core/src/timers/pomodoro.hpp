// The pomodoro cycle as pure functions of the record and one instant: phase lengths, the
// move to the next phase, the five actions, the settings change and the view.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/record.hpp"
#include "json/value.hpp"
#include "server/api_error.hpp"
#include "storage/records.hpp"

namespace kv::timers {

// The body of POST /api/pomodoro/action and of the "pomodoro.action" client message.
struct PomodoroActionInput {
  std::string action;
};

// The body of PUT /api/settings/pomodoro: a missing or null key leaves the setting alone.
struct PomodoroSettingsPatch {
  std::optional<uint32_t> focusMins;
  std::optional<uint32_t> shortBreakMins;
  std::optional<uint32_t> longBreakMins;
  std::optional<uint32_t> cyclesBeforeLong;
  std::optional<std::string> label;
};

// Seconds of a phase under the stored settings (0 read as 1, values over the limit read
// as the limit).
uint64_t phase_length_secs(const PomodoroState& p, PomodoroPhase phase);
inline uint64_t phase_length_secs(const PomodoroState& p) { return phase_length_secs(p, p.phase); }

// Focus rounds per cycle: cyclesBeforeLong kept within 2 ..= 8.
uint32_t pomodoro_cycle_length(const PomodoroState& p);

// Moves to the next phase, idle, and gives the text announcing the move. `counted` says
// whether an ending focus phase raises completedCycles.
std::string advance_pomodoro(PomodoroState& p, bool counted, int64_t now);

// Ends a running phase whose deadline has passed (counted). Gives the toast text of the
// move when one was made.
std::optional<std::string> pomodoro_catch_up(PomodoroState& p, int64_t now);

// Whole seconds left, rounded up; 0 once the span is over.
uint64_t seconds_left(int64_t from_ms, int64_t until_ms);
// The first instant after `from_ms` at which seconds_left(·, until_ms) gives another count;
// the largest instant once the span is over.
int64_t seconds_left_changes(int64_t from_ms, int64_t until_ms);

// The 17-key view a client draws the timer from.
json::Value pomodoro_view(const PomodoroState& p, int64_t now);
// The first instant after `now` at which the view of the stored record (caught up first, as
// a data source shows it) may differ from its view at `now`: the next change of the seconds
// left while a phase runs, the next millisecond while an ended phase is not stored yet,
// never while the timer stands.
int64_t pomodoro_view_changes(const PomodoroState& stored, int64_t now);

// "MM:SS" with at least two digits each.
std::string pomodoro_display_time(uint64_t secs);

struct PomodoroStep {
  std::optional<server::ApiError> error;  // an unknown action word
  std::optional<std::string> toast;       // the "skip" announcement
};

// One action on the record at `now`: the catch-up first, then the action word matched
// byte for byte. On an unknown word only the catch-up has changed the record.
PomodoroStep pomodoro_action_step(PomodoroState& p, std::string_view action, int64_t now);

// The first failing check of the patch, or nothing. Changes nothing.
std::optional<server::ApiError> check_pomodoro_settings(const PomodoroSettingsPatch& patch);
// Applies a checked patch at `now` (label trimmed, cycleIndex kept in the cycle, an idle
// phase re-timed).
void apply_pomodoro_settings(PomodoroState& p, const PomodoroSettingsPatch& patch, int64_t now);

}  // namespace kv::timers

KV_JSON_DECLARE_CODEC(kv::timers::PomodoroActionInput);
KV_JSON_DECLARE_CODEC(kv::timers::PomodoroSettingsPatch);
