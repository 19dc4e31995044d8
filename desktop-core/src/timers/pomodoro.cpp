/*
 * Moves a pomodoro record between idle, running and paused, steps it from phase to phase, and
 * turns it into JSON for clients. While a phase runs, endsAtMs holds the truth and remainingSecs
 * is left over from the start; pausing turns the deadline back into seconds. An action first ends
 * a phase whose deadline has passed, so its word acts on the current phase. Settings have to pass
 * the check before they are applied, as applying tests no ranges. The caller supplies `now` in
 * milliseconds and does the locking and saving.
 */
#include "timers/pomodoro.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "base/clock.hpp"
#include "json/unicode.hpp"

namespace kv::timers {
namespace {
// The minute and cycle settings are copied as stored, while totalSecs is clamped: a stored
// focusMins of 0 shows as 0 beside a totalSecs of 60.
struct PomodoroView {
  PomodoroPhase phase = PomodoroPhase::Focus;
  std::string phaseTag;
  std::string phaseLabel;
  PomodoroStatus status = PomodoroStatus::Idle;
  std::string label;
  uint32_t focusMins = 0;
  uint32_t shortBreakMins = 0;
  uint32_t longBreakMins = 0;
  uint32_t cyclesBeforeLong = 0;
  uint32_t cycleIndex = 0;
  uint32_t completedCycles = 0;
  uint64_t totalSecs = 0;
  uint64_t remainingSecs = 0;
  std::optional<int64_t> endsAtMs;
  double progress = 0.0;
  std::string displayTime;
  int64_t updatedAt = 0;
};
}  // namespace
}  // namespace kv::timers

namespace kv::json {

template <>
struct RecordDef<kv::timers::PomodoroView> {
  using V = kv::timers::PomodoroView;
  static constexpr auto fields = std::make_tuple(
      required("phase", &V::phase), required("phaseTag", &V::phaseTag), required("phaseLabel", &V::phaseLabel),
      required("status", &V::status), required("label", &V::label), required("focusMins", &V::focusMins),
      required("shortBreakMins", &V::shortBreakMins), required("longBreakMins", &V::longBreakMins),
      required("cyclesBeforeLong", &V::cyclesBeforeLong), required("cycleIndex", &V::cycleIndex),
      required("completedCycles", &V::completedCycles), required("totalSecs", &V::totalSecs),
      required("remainingSecs", &V::remainingSecs), required("endsAtMs", &V::endsAtMs),
      required("progress", &V::progress), required("displayTime", &V::displayTime),
      required("updatedAt", &V::updatedAt));
};

template <>
struct RecordDef<kv::timers::PomodoroActionInput> {
  static constexpr std::string_view name = "PomodoroActionInput";
  static kv::timers::PomodoroActionInput init() { return {}; }
  static constexpr auto fields = std::make_tuple(required("action", &kv::timers::PomodoroActionInput::action));
};

template <>
struct RecordDef<kv::timers::PomodoroSettingsPatch> {
  using P = kv::timers::PomodoroSettingsPatch;
  static constexpr std::string_view name = "PomodoroSettingsPatch";
  static P init() { return {}; }
  static constexpr auto fields =
      std::make_tuple(defaulted("focusMins", &P::focusMins), defaulted("shortBreakMins", &P::shortBreakMins),
                      defaulted("longBreakMins", &P::longBreakMins),
                      defaulted("cyclesBeforeLong", &P::cyclesBeforeLong), defaulted("label", &P::label));
};

}  // namespace kv::json

KV_JSON_DEFINE_CODEC(kv::timers::PomodoroActionInput)
KV_JSON_WRITER(kv::timers::PomodoroView);
KV_JSON_DEFINE_CODEC(kv::timers::PomodoroSettingsPatch)

namespace kv::timers {

namespace {

// These limits serve twice, to refuse a patch and to clamp stored values on use. The refusal texts
// spell the numbers out and have to change with them.
constexpr uint32_t kFocusMax = 180;
constexpr uint32_t kShortMax = 60;
constexpr uint32_t kLongMax = 90;
constexpr uint32_t kCyclesMin = 2;
constexpr uint32_t kCyclesMax = 8;
constexpr size_t kLabelMax = 24;

// Gives at least 60, which pomodoro_view relies on when it divides by the total. With limit 180, 0
// minutes give 60 seconds and 500 give 10800.
uint64_t minutes_to_secs(uint32_t mins, uint32_t limit) {
  return static_cast<uint64_t>(std::clamp<uint32_t>(mins, 1, limit)) * 60;
}

std::string_view phase_tag(PomodoroPhase phase) {
  switch (phase) {
    case PomodoroPhase::Focus: return "FOCUS";
    case PomodoroPhase::ShortBreak: return "BREAK";
    case PomodoroPhase::LongBreak: return "LONG BREAK";
  }
  return "FOCUS";
}

std::string_view phase_label(PomodoroPhase phase) {
  switch (phase) {
    case PomodoroPhase::Focus: return "专注";
    case PomodoroPhase::ShortBreak: return "短休";
    case PomodoroPhase::LongBreak: return "长休";
  }
  return "专注";
}

// The instant t seconds after now, saturating.
int64_t deadline_after(int64_t now, uint64_t secs) { return sat_add(now, sat_mul(to_i64_sat(secs), 1000)); }

void start(PomodoroState& p, int64_t now) {
  if (p.status == PomodoroStatus::Running) return;
  // Zero left means the full phase; otherwise the deadline would equal `now` and the next catch-up
  // would end the phase at once.
  const uint64_t t = p.remainingSecs == 0 ? phase_length_secs(p) : p.remainingSecs;
  p.remainingSecs = t;
  p.endsAtMs = deadline_after(now, t);
  p.status = PomodoroStatus::Running;
  p.updatedAt = now;
}

void pause(PomodoroState& p, int64_t now) {
  if (p.status != PomodoroStatus::Running) return;
  // Rounds up, so pausing with 90400 ms left stores 91 seconds. The deadline has to be read before
  // the reset below drops it.
  if (p.endsAtMs) p.remainingSecs = seconds_left(now, *p.endsAtMs);
  p.endsAtMs.reset();
  p.status = PomodoroStatus::Paused;
  p.updatedAt = now;
}

// Rewinds the current phase only: phase, cycleIndex and completedCycles stay.
void reset(PomodoroState& p, int64_t now) {
  p.status = PomodoroStatus::Idle;
  p.remainingSecs = phase_length_secs(p);
  p.endsAtMs.reset();
  p.updatedAt = now;
}

}  // namespace

uint64_t phase_length_secs(const PomodoroState& p, PomodoroPhase phase) {
  switch (phase) {
    case PomodoroPhase::Focus: return minutes_to_secs(p.focusMins, kFocusMax);
    case PomodoroPhase::ShortBreak: return minutes_to_secs(p.shortBreakMins, kShortMax);
    case PomodoroPhase::LongBreak: return minutes_to_secs(p.longBreakMins, kLongMax);
  }
  return minutes_to_secs(p.focusMins, kFocusMax);
}

// The lower bound also keeps the modulo in advance_pomodoro from dividing by zero.
uint32_t pomodoro_cycle_length(const PomodoroState& p) {
  return std::clamp(p.cyclesBeforeLong, kCyclesMin, kCyclesMax);
}

// Does not look at status or deadline; the caller decides that the phase is over. With a cycle of
// 4, focus rounds 1 to 3 lead to short breaks, round 4 to the long one, and the count starts at 1
// again.
std::string advance_pomodoro(PomodoroState& p, bool counted, int64_t now) {
  const uint32_t n = pomodoro_cycle_length(p);
  std::string text;
  switch (p.phase) {
    case PomodoroPhase::ShortBreak:
      p.phase = PomodoroPhase::Focus;
      // Stays within 1 to n whatever was stored: with n = 4, 2 gives 3, 0 gives 1 and 7 gives 4.
      p.cycleIndex = (p.cycleIndex % n) + 1;
      text = "休息结束，准备进入下一轮专注";
      break;
    case PomodoroPhase::LongBreak:
      p.phase = PomodoroPhase::Focus;
      p.cycleIndex = 1;
      text = "长休结束，新一轮番茄周期就绪";
      break;
    case PomodoroPhase::Focus:
      // Stops at the largest value instead of wrapping to 0.
      if (counted && p.completedCycles < std::numeric_limits<uint32_t>::max()) p.completedCycles += 1;
      if (p.cycleIndex < n) {
        p.phase = PomodoroPhase::ShortBreak;
        text = "番茄钟专注完成，休息 " + std::to_string(p.shortBreakMins) + " 分钟";
      } else {
        p.phase = PomodoroPhase::LongBreak;
        text = "番茄钟专注完成，开始长休 " + std::to_string(p.longBreakMins) + " 分钟";
      }
      break;
  }
  p.status = PomodoroStatus::Idle;
  // Reads p.phase, so it has to follow the switch. The new phase waits idle at its full length
  // until a start.
  p.remainingSecs = phase_length_secs(p);
  p.endsAtMs.reset();
  p.updatedAt = now;
  return text;
}

// Makes one move at most, since the new phase is idle: after hours asleep, a finished focus phase
// leads to its break and no further.
std::optional<std::string> pomodoro_catch_up(PomodoroState& p, int64_t now) {
  if (p.status == PomodoroStatus::Running && p.endsAtMs && now >= *p.endsAtMs) return advance_pomodoro(p, true, now);
  return std::nullopt;
}

uint64_t seconds_left(int64_t from_ms, int64_t until_ms) {
  const int64_t d = sat_sub(until_ms, from_ms);
  if (d <= 0) return 0;
  // 1 and 1000 ms give 1, 1001 ms give 2. Subtracting before the division avoids the overflow that
  // adding 999 to a saturated span would cause.
  return static_cast<uint64_t>((d - 1) / 1000) + 1;
}

int64_t seconds_left_changes(int64_t from_ms, int64_t until_ms) {
  // With until 10000 and from 7500, 3 seconds are left, and the count drops to 2 at 10000 - 2 *
  // 1000 = 8000.
  const uint64_t left = seconds_left(from_ms, until_ms);
  if (left == 0) return std::numeric_limits<int64_t>::max();
  // One second fewer from until - (left - 1) s on; a span too long for the arithmetic gives
  // the next millisecond.
  const int64_t at = sat_sub(until_ms, sat_mul(to_i64_sat(left - 1), 1000));
  return std::max(at, sat_add(from_ms, 1));
}

int64_t pomodoro_view_changes(const PomodoroState& stored, int64_t now) {
  if (stored.status != PomodoroStatus::Running || !stored.endsAtMs) return std::numeric_limits<int64_t>::max();
  // An ended phase moves on in the copy at `now`, which stamps it with `now`.
  if (now >= *stored.endsAtMs) return sat_add(now, 1);
  return seconds_left_changes(now, *stored.endsAtMs);
}

std::string pomodoro_display_time(uint64_t secs) {
  // Minutes are not folded into hours (10800 gives 180:00), and even the largest uint64_t needs
  // only 22 bytes here.
  char buf[48];
  std::snprintf(buf, sizeof buf, "%02llu:%02llu", static_cast<unsigned long long>(secs / 60),
                static_cast<unsigned long long>(secs % 60));
  return buf;
}

json::Value pomodoro_view(const PomodoroState& p, int64_t now) {
  const uint64_t total = phase_length_secs(p);
  uint64_t left = (p.status == PomodoroStatus::Running && p.endsAtMs) ? seconds_left(now, *p.endsAtMs) : p.remainingSecs;
  // After new settings a phase can have more left than its total, and the unsigned total - left
  // would wrap. Paused with 1500 s left and focus cut to 10 minutes, it shows 600 s and progress
  // 0.
  left = std::min(left, total);
  const double share = std::min(1.0, static_cast<double>(total - left) / static_cast<double>(total));
  const double progress = std::round(share * 1000.0) / 1000.0;

  PomodoroView v;
  v.phase = p.phase;
  v.phaseTag = std::string(phase_tag(p.phase));
  v.phaseLabel = std::string(phase_label(p.phase));
  v.status = p.status;
  v.label = p.label;
  v.focusMins = p.focusMins;
  v.shortBreakMins = p.shortBreakMins;
  v.longBreakMins = p.longBreakMins;
  v.cyclesBeforeLong = p.cyclesBeforeLong;
  v.cycleIndex = p.cycleIndex;
  v.completedCycles = p.completedCycles;
  v.totalSecs = total;
  v.remainingSecs = left;
  v.endsAtMs = p.endsAtMs;
  v.progress = progress;
  v.displayTime = pomodoro_display_time(left);
  v.updatedAt = p.updatedAt;
  return json::to_value(v);
}

PomodoroStep pomodoro_action_step(PomodoroState& p, std::string_view action, int64_t now) {
  // On a finished focus phase, toggle therefore starts the break instead of pausing, and skip
  // passes over the break to the next focus.
  pomodoro_catch_up(p, now);
  PomodoroStep step;
  if (action == "start") {
    start(p, now);
  } else if (action == "pause") {
    pause(p, now);
  } else if (action == "reset") {
    reset(p, now);
  } else if (action == "skip") {
    step.toast = advance_pomodoro(p, false, now);
  } else if (action == "toggle") {
    if (p.status == PomodoroStatus::Running) pause(p, now);
    else start(p, now);
  } else {
    step.error = server::ApiError{
        400, "不支持的番茄钟动作「" + std::string(action) + "」（start / pause / toggle / reset / skip）"};
  }
  return step;
}

std::optional<server::ApiError> check_pomodoro_settings(const PomodoroSettingsPatch& patch) {
  auto outside = [](const std::optional<uint32_t>& v, uint32_t lo, uint32_t hi) { return v && (*v < lo || *v > hi); };
  if (outside(patch.focusMins, 1, kFocusMax)) return server::ApiError{400, "专注时长需在 1 ~ 180 分钟之间"};
  if (outside(patch.shortBreakMins, 1, kShortMax)) return server::ApiError{400, "短休息时长需在 1 ~ 60 分钟之间"};
  if (outside(patch.longBreakMins, 1, kLongMax)) return server::ApiError{400, "长休息时长需在 1 ~ 90 分钟之间"};
  if (outside(patch.cyclesBeforeLong, kCyclesMin, kCyclesMax)) return server::ApiError{400, "长休周期需在 2 ~ 8 轮之间"};
  if (patch.label) {
    // Checks the same trimmed text that apply_pomodoro_settings stores, so outer blanks don't use
    // up the 24 characters.
    const std::string_view label = text::trim(*patch.label);
    if (text::scalar_count(label) > kLabelMax) return server::ApiError{400, "专注标签不能超过 24 个字符"};
    if (text::has_control(label)) return server::ApiError{400, "专注标签不能包含控制字符"};
  }
  return std::nullopt;
}

void apply_pomodoro_settings(PomodoroState& p, const PomodoroSettingsPatch& patch, int64_t now) {
  if (patch.focusMins) p.focusMins = *patch.focusMins;
  if (patch.shortBreakMins) p.shortBreakMins = *patch.shortBreakMins;
  if (patch.longBreakMins) p.longBreakMins = *patch.longBreakMins;
  if (patch.cyclesBeforeLong) {
    p.cyclesBeforeLong = *patch.cyclesBeforeLong;
    // Uses the value just stored above. With index 6 and a cycle cut to 4 it becomes 4, so an
    // ongoing focus round is now the last before the long break; 0 becomes 1.
    p.cycleIndex = p.cycleIndex == 0 ? 1 : std::min(p.cycleIndex, p.cyclesBeforeLong);
  }
  if (patch.label) p.label = std::string(text::trim(*patch.label));
  // A running phase keeps its deadline and a paused one its seconds left; a new length reaches
  // them on a reset or the next move.
  if (p.status == PomodoroStatus::Idle) {
    p.remainingSecs = phase_length_secs(p);
    p.endsAtMs.reset();
  }
  p.updatedAt = now;
}

}  // namespace kv::timers
