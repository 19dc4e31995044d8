// The timer state machines as tables over an injected clock.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "json/record.hpp"
#include "json/write.hpp"
#include "storage/defaults.hpp"
#include "timers/countdown.hpp"
#include "timers/pomodoro.hpp"
#include "timers/tick.hpp"
#include "timers/timers.hpp"

using namespace kv;
using namespace kv::timers;

namespace {

// The clock for these tests, in milliseconds. Time is an argument of the calls under test, so
// deadlines and expected results are written as offsets from this value and no test waits.
constexpr int64_t T0 = 1'700'000'000'000;
// Both ends of the int64_t range serve as clock readings and deadlines, where a plain addition or
// subtraction would overflow, which is undefined behaviour for signed integers.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// updatedAt starts five seconds before T0. A step that stamps the state with T0 can therefore be
// told apart from one that leaves the stamp alone.
PomodoroState fresh_pomodoro() { return default_pomodoro_state(T0 - 5000); }

// Returns a reference into v, so v must outlive it; a temporary view is fine as long as the value
// is used within the same expression. A missing key throws, which ends the test with the key's
// name instead of dereferencing a null pointer.
const json::Value& key(const json::Value& v, std::string_view k) {
  const json::Value* found = v.find(k);
  if (found == nullptr) throw std::runtime_error("missing key " + std::string(k));
  return *found;
}

std::string text_of(const json::Value& v) { return json::to_string(v); }

// Collects the keys in the object's own iteration order, so comparing the result with a vector
// checks the order of the keys as well as their presence.
std::vector<std::string> keys_of(const json::Value& v) {
  std::vector<std::string> out;
  for (const auto& [k, _] : v.as_object()) out.push_back(k);
  return out;
}

// Appends whole strings, not bytes, so a multi-byte UTF-8 character repeated n times gives n
// characters. The length limits below depend on that. A count of zero or less gives an empty
// string.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace

// ---- pomodoro ----------------------------------------------------------------------------

TEST(PomodoroView, FreshStateGivesTheDefaultViewInKeyOrder) {
  PomodoroState p = fresh_pomodoro();
  json::Value v = pomodoro_view(p, T0);
  EXPECT_EQ(keys_of(v), (std::vector<std::string>{"phase", "phaseTag", "phaseLabel", "status", "label", "focusMins",
                                                  "shortBreakMins", "longBreakMins", "cyclesBeforeLong", "cycleIndex",
                                                  "completedCycles", "totalSecs", "remainingSecs", "endsAtMs",
                                                  "progress", "displayTime", "updatedAt"}));
  // Comparing the whole text also fixes how values are written: a progress of zero is 0.0 and not
  // 0, an absent deadline is null, and the Chinese text stays unescaped. updatedAt is the stored
  // stamp, not the time of the view.
  EXPECT_EQ(text_of(v),
            "{\"phase\":\"focus\",\"phaseTag\":\"FOCUS\",\"phaseLabel\":\"专注\",\"status\":\"idle\",\"label\":\"深度专注\","
            "\"focusMins\":25,\"shortBreakMins\":5,\"longBreakMins\":15,\"cyclesBeforeLong\":4,\"cycleIndex\":1,"
            "\"completedCycles\":0,\"totalSecs\":1500,\"remainingSecs\":1500,\"endsAtMs\":null,\"progress\":0.0,"
            "\"displayTime\":\"25:00\",\"updatedAt\":" +
                std::to_string(T0 - 5000) + "}");
}

TEST(PomodoroView, DisplayTimeAndPhaseTexts) {
  // Minutes do not carry over into hours: 10800 s is 180 * 60 and shows as 180:00. Both parts are
  // padded to two digits, as 299 = 4 * 60 + 59 shows.
  EXPECT_EQ(pomodoro_display_time(1500), "25:00");
  EXPECT_EQ(pomodoro_display_time(299), "04:59");
  EXPECT_EQ(pomodoro_display_time(10800), "180:00");
  EXPECT_EQ(pomodoro_display_time(0), "00:00");

  struct Case {
    PomodoroPhase phase;
    const char* tag;
    const char* label;
    uint64_t total;
  };
  for (const Case& c : {Case{PomodoroPhase::Focus, "FOCUS", "专注", 1500},
                        Case{PomodoroPhase::ShortBreak, "BREAK", "短休", 300},
                        Case{PomodoroPhase::LongBreak, "LONG BREAK", "长休", 900}}) {
    PomodoroState p = fresh_pomodoro();
    p.phase = c.phase;
    // A stored remainder that matches none of the three lengths shows that totalSecs comes from
    // the phase's minutes setting: 25, 5 and 15 minutes give 1500, 300 and 900.
    p.remainingSecs = 10;
    json::Value v = pomodoro_view(p, T0);
    EXPECT_EQ(key(v, "phaseTag").as_string(), c.tag);
    EXPECT_EQ(key(v, "phaseLabel").as_string(), c.label);
    EXPECT_EQ(key(v, "totalSecs").as_uint(), c.total);
  }
}

TEST(PomodoroView, RemainingIsRoundedUpCappedAndProgressHasThreeDecimals) {
  // endsAt and stored are the two possible sources of the remaining time. A running phase with a
  // deadline is measured against the clock, while the other rows fall back on the stored seconds.
  struct Case {
    PomodoroStatus status;
    std::optional<int64_t> endsAt;
    uint64_t stored;
    uint64_t remaining;
    double progress;
  };
  // Progress is the elapsed share of the phase, worked out from the already rounded seconds and
  // then rounded to three decimals. With 1000 s left of 1500 it is 500 / 1500 = 0.333, and with
  // 700 left it is 800 / 1500 = 0.533. Capping the remainder at the phase length keeps progress
  // from going below zero.
  const Case cases[] = {
      {PomodoroStatus::Running, T0 + 1'499'001, 1500, 1500, 0.0},   // 1499.001 s left: 1500
      {PomodoroStatus::Running, T0 + 1'499'000, 1500, 1499, 0.001},  // 1/1500 = 0.00067
      {PomodoroStatus::Running, T0 + 1'000'000, 1500, 1000, 0.333},
      {PomodoroStatus::Running, T0 - 1, 1500, 0, 1.0},               // over: 0 left
      {PomodoroStatus::Running, T0 + 9'000'000, 1500, 1500, 0.0},   // capped at the phase length
      {PomodoroStatus::Running, std::nullopt, 700, 700, 0.533},      // running without deadline: stored
      {PomodoroStatus::Paused, std::nullopt, 99999, 1500, 0.0},     // stored value capped
      {PomodoroStatus::Paused, std::nullopt, 750, 750, 0.5},
  };
  for (const Case& c : cases) {
    PomodoroState p = fresh_pomodoro();
    p.status = c.status;
    p.endsAtMs = c.endsAt;
    p.remainingSecs = c.stored;
    json::Value v = pomodoro_view(p, T0);
    EXPECT_EQ(key(v, "remainingSecs").as_uint(), c.remaining) << c.stored;
    EXPECT_DOUBLE_EQ(key(v, "progress").as_double(), c.progress) << c.stored;
  }
}

TEST(PomodoroView, StoredOutOfRangeSettingsAreReadWithinLimits) {
  PomodoroState p = fresh_pomodoro();
  p.focusMins = 0;
  // Without a phase argument the length is that of the state's current phase, here focus. A
  // setting of 0 minutes is read as the lower limit of 1, giving 60 s, and 500 is read as 180.
  EXPECT_EQ(phase_length_secs(p), 60u);
  p.focusMins = 500;
  EXPECT_EQ(phase_length_secs(p), 180u * 60);
  p.shortBreakMins = 61;
  EXPECT_EQ(phase_length_secs(p, PomodoroPhase::ShortBreak), 3600u);
  p.longBreakMins = 0;
  EXPECT_EQ(phase_length_secs(p, PomodoroPhase::LongBreak), 60u);
  // The round count is held within 2 to 8 when it is read, so 12 gives 8 and 0 gives 2. Code that
  // needs the effective number has to call pomodoro_cycle_length and not use the field.
  p.cyclesBeforeLong = 12;
  EXPECT_EQ(pomodoro_cycle_length(p), 8u);
  p.cyclesBeforeLong = 0;
  EXPECT_EQ(pomodoro_cycle_length(p), 2u);
  // The stored settings are not rewritten by the reading.
  EXPECT_EQ(p.focusMins, 500u);
}

TEST(PomodoroAction, StartPauseResumeOverTheClock) {
  PomodoroState p = fresh_pomodoro();
  // Starting turns the stored 1500 s into an absolute deadline at T0 + 1'500'000 ms. From then on
  // the remainder follows from the clock, so no per-second update of the state is needed. The
  // steps below build on each other, hence ASSERT.
  ASSERT_FALSE(pomodoro_action_step(p, "start", T0).error);
  EXPECT_EQ(p.status, PomodoroStatus::Running);
  EXPECT_EQ(p.endsAtMs, T0 + 1'500'000);
  EXPECT_EQ(p.updatedAt, T0);
  // One millisecond in, 1'499'999 ms are left. Rounding up keeps the full 1500 on show until a
  // whole second has passed.
  EXPECT_EQ(key(pomodoro_view(p, T0 + 1), "remainingSecs").as_uint(), 1500u);

  // Pausing converts the deadline back into seconds: 1'500'000 - 61'500 leaves 1'438'500 ms,
  // rounded up to 1439. The deadline is cleared, so time spent paused does not count.
  ASSERT_FALSE(pomodoro_action_step(p, "pause", T0 + 61'500).error);
  EXPECT_EQ(p.status, PomodoroStatus::Paused);
  EXPECT_EQ(p.remainingSecs, 1439u);
  EXPECT_EQ(p.endsAtMs, std::nullopt);

  ASSERT_FALSE(pomodoro_action_step(p, "start", T0 + 100'000).error);
  // The new deadline is built from the 1439 s stored by the pause, counted from the moment of
  // resuming.
  EXPECT_EQ(p.endsAtMs, T0 + 100'000 + 1'439'000);

  // A reset restores the full length of the current phase and drops the deadline, but it does not
  // move to another phase.
  ASSERT_FALSE(pomodoro_action_step(p, "reset", T0 + 200'000).error);
  EXPECT_EQ(p.status, PomodoroStatus::Idle);
  EXPECT_EQ(p.remainingSecs, 1500u);
  EXPECT_EQ(p.endsAtMs, std::nullopt);
  EXPECT_EQ(p.phase, PomodoroPhase::Focus);
}

TEST(PomodoroAction, NoChangeCasesKeepUpdatedAt) {
  struct Case {
    PomodoroStatus status;
    const char* action;
  };
  for (const Case& c : {Case{PomodoroStatus::Running, "start"}, Case{PomodoroStatus::Idle, "pause"},
                        Case{PomodoroStatus::Paused, "pause"}}) {
    PomodoroState p = fresh_pomodoro();
    p.status = c.status;
    // The deadline must lie ahead of T0. An expired one would be caught up before the action is
    // looked at, and the state would then change for that reason.
    if (c.status == PomodoroStatus::Running) p.endsAtMs = T0 + 60'000;
    const PomodoroState before = p;
    PomodoroStep step = pomodoro_action_step(p, c.action, T0);
    EXPECT_FALSE(step.error);
    // The comparison covers the whole state, so it also proves that updatedAt kept its older
    // value. An action that finds nothing to do is accepted without an error.
    EXPECT_EQ(p, before) << c.action;
  }
}

TEST(PomodoroAction, StartWithZeroRemainingTakesTheFullPhase) {
  PomodoroState p = fresh_pomodoro();
  // With nothing left, a plain resume would set a deadline that is due at once. Start refills the
  // phase first, and the refilled value is stored as well as used for the deadline.
  p.remainingSecs = 0;
  (void)pomodoro_action_step(p, "start", T0);
  EXPECT_EQ(p.remainingSecs, 1500u);
  EXPECT_EQ(p.endsAtMs, T0 + 1'500'000);
}

TEST(PomodoroAction, ToggleRunsPausesAndResumes) {
  // Toggle acts as start or pause depending on the status. Ten seconds of running leave 1490 s,
  // and the second start counts those from T0 + 20'000, so the ten seconds of pause are not lost.
  PomodoroState p = fresh_pomodoro();
  (void)pomodoro_action_step(p, "toggle", T0);
  EXPECT_EQ(p.status, PomodoroStatus::Running);
  (void)pomodoro_action_step(p, "toggle", T0 + 10'000);
  EXPECT_EQ(p.status, PomodoroStatus::Paused);
  EXPECT_EQ(p.remainingSecs, 1490u);
  (void)pomodoro_action_step(p, "toggle", T0 + 20'000);
  EXPECT_EQ(p.status, PomodoroStatus::Running);
  EXPECT_EQ(p.endsAtMs, T0 + 20'000 + 1'490'000);
}

TEST(PomodoroAction, SkipFromEachPhase) {
  struct Case {
    PomodoroPhase from;
    uint32_t cycleIndex;
    PomodoroPhase to;
    uint32_t nextIndex;
    uint64_t remaining;
    const char* toast;
  };
  // With four rounds set, the focus phase of round 4 leads to the long break and earlier ones to
  // the short break. The round number stays the same on entering a break and moves on when the
  // break ends: 2 becomes 3, and 4 wraps to 1.
  const Case cases[] = {
      {PomodoroPhase::Focus, 1, PomodoroPhase::ShortBreak, 1, 300, "番茄钟专注完成，休息 5 分钟"},
      {PomodoroPhase::Focus, 3, PomodoroPhase::ShortBreak, 3, 300, "番茄钟专注完成，休息 5 分钟"},
      {PomodoroPhase::Focus, 4, PomodoroPhase::LongBreak, 4, 900, "番茄钟专注完成，开始长休 15 分钟"},
      {PomodoroPhase::ShortBreak, 2, PomodoroPhase::Focus, 3, 1500, "休息结束，准备进入下一轮专注"},
      {PomodoroPhase::ShortBreak, 4, PomodoroPhase::Focus, 1, 1500, "休息结束，准备进入下一轮专注"},
      {PomodoroPhase::LongBreak, 4, PomodoroPhase::Focus, 1, 1500, "长休结束，新一轮番茄周期就绪"},
  };
  for (const Case& c : cases) {
    PomodoroState p = fresh_pomodoro();
    p.phase = c.from;
    p.cycleIndex = c.cycleIndex;
    p.status = PomodoroStatus::Running;
    // The deadline is still ahead, so the single phase change comes from the skip itself. An
    // expired phase would first be ended by the catch-up, which counts it.
    p.endsAtMs = T0 + 100'000;
    PomodoroStep step = pomodoro_action_step(p, "skip", T0);
    EXPECT_FALSE(step.error);
    EXPECT_EQ(step.toast, c.toast);
    EXPECT_EQ(p.phase, c.to);
    EXPECT_EQ(p.cycleIndex, c.nextIndex);
    // The next phase is prepared at its full length but not started; it waits in Idle with no
    // deadline until a start.
    EXPECT_EQ(p.status, PomodoroStatus::Idle);
    EXPECT_EQ(p.remainingSecs, c.remaining);
    EXPECT_EQ(p.endsAtMs, std::nullopt);
    EXPECT_EQ(p.completedCycles, 0u) << "a skipped focus phase is not counted";
    EXPECT_EQ(p.updatedAt, T0);
  }
}

TEST(PomodoroAdvance, FullCycleEndsInTheLongBreakAfterTheSetRounds) {
  // Covers both limits of the round setting and its default value.
  for (uint32_t cycles : {2u, 4u, 8u}) {
    PomodoroState p = fresh_pomodoro();
    p.cyclesBeforeLong = cycles;
    std::vector<PomodoroPhase> seen;
    std::string last;
    // A round is a focus phase plus a break, which takes two advances. After cycles * 2 calls the
    // state is back at the first focus phase.
    for (uint32_t i = 0; i < cycles * 2; ++i) {
      // With true as the second argument the finished focus phases are counted, which is why
      // completedCycles ends equal to cycles. The breaks in between add nothing.
      last = advance_pomodoro(p, true, T0 + i);
      seen.push_back(p.phase);
    }
    // Checks the rounds before the last one. For four rounds, entries 0, 2 and 4 are short breaks
    // and 1, 3 and 5 are focus phases; entry 6 is the long break and entry 7 the focus phase that
    // follows it.
    for (uint32_t i = 0; i + 2 < cycles * 2; i += 2) {
      EXPECT_EQ(seen[i], PomodoroPhase::ShortBreak);
      EXPECT_EQ(seen[i + 1], PomodoroPhase::Focus);
    }
    EXPECT_EQ(seen[cycles * 2 - 2], PomodoroPhase::LongBreak);
    EXPECT_EQ(last, "长休结束，新一轮番茄周期就绪");
    EXPECT_EQ(p.phase, PomodoroPhase::Focus);
    EXPECT_EQ(p.cycleIndex, 1u);
    EXPECT_EQ(p.completedCycles, cycles);
  }
}

TEST(PomodoroAdvance, CompletedCyclesStopsAtTheTop) {
  PomodoroState p = fresh_pomodoro();
  // One more completed focus phase would wrap an unsigned counter to 0, so the count is expected
  // to stay at its maximum.
  p.completedCycles = std::numeric_limits<uint32_t>::max();
  (void)advance_pomodoro(p, true, T0);
  EXPECT_EQ(p.completedCycles, std::numeric_limits<uint32_t>::max());
}

TEST(PomodoroAction, ExpiredPhaseIsCaughtUpBeforeTheAction) {
  PomodoroState p = fresh_pomodoro();
  p.status = PomodoroStatus::Running;
  // The phase ended 10 ms ago but no tick has recorded it yet. The action first finishes it and is
  // then applied to the phase that follows, so one call makes two phase changes here.
  p.endsAtMs = T0 - 10;
  PomodoroStep step = pomodoro_action_step(p, "skip", T0);
  // The catch-up entered (and counted) the short break; the skip then left it.
  EXPECT_EQ(p.completedCycles, 1u);
  EXPECT_EQ(p.phase, PomodoroPhase::Focus);
  EXPECT_EQ(p.cycleIndex, 2u);
  // A step carries one toast. With two phase changes in one call, it is the text of the later one.
  EXPECT_EQ(step.toast, "休息结束，准备进入下一轮专注");
}

TEST(PomodoroAction, UnknownWordsAreRefusedButTheCatchUpStays) {
  // Action words are matched exactly: a different case, a leading or trailing space and the empty
  // string are refused, and the message quotes the word unchanged.
  for (const char* word : {"Start", " start", "start ", "foo", ""}) {
    PomodoroState p = fresh_pomodoro();
    p.status = PomodoroStatus::Running;
    // A deadline equal to the current time already counts as over, so the catch-up runs.
    p.endsAtMs = T0;
    PomodoroStep step = pomodoro_action_step(p, word, T0);
    ASSERT_TRUE(step.error) << word;
    EXPECT_EQ(step.error->status, 400);
    EXPECT_EQ(step.error->message,
              "不支持的番茄钟动作「" + std::string(word) + "」（start / pause / toggle / reset / skip）");
    // An error does not mean that the state is untouched. The phase change made before the word
    // was checked remains, so a caller that drops the state on error would lose a completed cycle.
    EXPECT_EQ(p.phase, PomodoroPhase::ShortBreak);
    EXPECT_EQ(p.completedCycles, 1u);
  }
}

TEST(PomodoroAction, HugeStoredValuesSaturateInsteadOfOverflowing) {
  PomodoroState p = fresh_pomodoro();
  p.status = PomodoroStatus::Paused;
  p.remainingSecs = std::numeric_limits<uint64_t>::max();
  (void)pomodoro_action_step(p, "start", T0);
  // The largest stored seconds, turned into milliseconds and added to T0, go far beyond int64_t.
  // The deadline stops at kMax instead of wrapping into the past.
  EXPECT_EQ(p.endsAtMs, kMax);
  EXPECT_EQ(key(pomodoro_view(p, T0), "remainingSecs").as_uint(), 1500u);
  (void)pomodoro_action_step(p, "pause", kMin);
  // The distance from kMin to kMax does not fit into int64_t and is held at kMax ms. Dividing by
  // 1000 leaves a rest of 807, so rounding up adds one second. The pause stores this value
  // uncapped; the limit of 1500 is applied by the view.
  EXPECT_EQ(p.remainingSecs, static_cast<uint64_t>(kMax / 1000) + 1);

  PomodoroState q = fresh_pomodoro();
  q.status = PomodoroStatus::Running;
  q.endsAtMs = kMin;
  // The opposite extreme: a deadline at kMin seen from kMax is long over and has to read as 0, not
  // as a wrapped positive number.
  EXPECT_EQ(key(pomodoro_view(q, kMax), "remainingSecs").as_uint(), 0u);
  EXPECT_EQ(seconds_left(kMin, kMax), static_cast<uint64_t>(kMax / 1000) + 1);
  EXPECT_EQ(seconds_left(kMax, kMin), 0u);
}

// ---- pomodoro settings ---------------------------------------------------------------------

TEST(PomodoroSettings, ChecksInOrderWithEdges) {
  // The checks under test work on a patch that has already been read. If the reader itself refuses
  // a body, the helper throws with that body as the text, so a malformed case is not mistaken for
  // a rejected setting.
  auto patch_of = [](std::string_view text) {
    auto r = json::read_text<PomodoroSettingsPatch>(text);
    if (!std::holds_alternative<PomodoroSettingsPatch>(r)) throw std::runtime_error(std::string(text));
    return std::get<PomodoroSettingsPatch>(r);
  };
  struct Case {
    const char* body;
    const char* message;  // nullptr: accepted
  };
  // The limit counts characters, not bytes: 24 of these take 72 bytes in UTF-8 and still pass. The
  // third label breaks two rules at once, with 30 characters and a control character, and shows
  // that the length is checked first. The strings are named because the cases keep raw pointers
  // into them.
  const std::string label24 = "{\"label\":\"" + repeat("专", 24) + "\"}";
  const std::string label25 = "{\"label\":\"" + repeat("专", 25) + "\"}";
  const std::string label30ctl = "{\"label\":\"" + repeat("a", 29) + "\\u0001\"}";
  // Range edges come in pairs around each limit. Labels are trimmed before the checks, so tabs at
  // the ends pass while one in the middle is refused, and U+0085 counts as a control character
  // too. A null field is treated like an absent one.
  const Case cases[] = {
      {"{\"focusMins\":0}", "专注时长需在 1 ~ 180 分钟之间"},
      {"{\"focusMins\":181}", "专注时长需在 1 ~ 180 分钟之间"},
      {"{\"focusMins\":1}", nullptr},
      {"{\"focusMins\":180}", nullptr},
      {"{\"shortBreakMins\":0}", "短休息时长需在 1 ~ 60 分钟之间"},
      {"{\"shortBreakMins\":61}", "短休息时长需在 1 ~ 60 分钟之间"},
      {"{\"shortBreakMins\":60}", nullptr},
      {"{\"longBreakMins\":91}", "长休息时长需在 1 ~ 90 分钟之间"},
      {"{\"longBreakMins\":90}", nullptr},
      {"{\"cyclesBeforeLong\":1}", "长休周期需在 2 ~ 8 轮之间"},
      {"{\"cyclesBeforeLong\":9}", "长休周期需在 2 ~ 8 轮之间"},
      {"{\"cyclesBeforeLong\":2}", nullptr},
      {"{\"cyclesBeforeLong\":8}", nullptr},
      {"{\"focusMins\":30,\"shortBreakMins\":0}", "短休息时长需在 1 ~ 60 分钟之间"},
      {"{\"label\":\"a\\tb\"}", "专注标签不能包含控制字符"},
      {"{\"label\":\"\\tab\\t\"}", nullptr},
      {"{\"label\":\"a\\u0085b\"}", "专注标签不能包含控制字符"},
      {label24.c_str(), nullptr},
      {label25.c_str(), "专注标签不能超过 24 个字符"},
      {label30ctl.c_str(), "专注标签不能超过 24 个字符"},
      {"{\"label\":\"\"}", nullptr},
      {"{}", nullptr},
      {"{\"focusMins\":null,\"label\":null}", nullptr},
  };
  for (const Case& c : cases) {
    auto err = check_pomodoro_settings(patch_of(c.body));
    if (c.message == nullptr) {
      // The streamed message is evaluated when the expectation fails, which means that err holds a
      // value, so the dereference is valid.
      EXPECT_FALSE(err) << c.body << " -> " << err->message;
    } else {
      ASSERT_TRUE(err) << c.body;
      EXPECT_EQ(err->status, 400);
      EXPECT_EQ(err->message, c.message) << c.body;
    }
  }
}

TEST(PomodoroSettings, BodiesTheReaderRefuses) {
  // These fail while the text is being read, before any range check: a negative number, a
  // fraction, a value one above the 32-bit maximum, a repeated key and a number where a string
  // belongs.
  for (const char* body : {"{\"focusMins\":-1}", "{\"focusMins\":1.5}", "{\"focusMins\":4294967296}",
                           "{\"focusMins\":5,\"focusMins\":6}", "{\"label\":3}"}) {
    auto r = json::read_text<PomodoroSettingsPatch>(body);
    EXPECT_TRUE(std::holds_alternative<json::TextReadError>(r)) << body;
  }
  // The largest 32-bit value is read without complaint, although it lies far outside 1 to 180,
  // because limits belong to check_pomodoro_settings. An unknown key is ignored.
  auto max = json::read_text<PomodoroSettingsPatch>("{\"focusMins\":4294967295,\"other\":1}");
  ASSERT_TRUE(std::holds_alternative<PomodoroSettingsPatch>(max));
  EXPECT_EQ(std::get<PomodoroSettingsPatch>(max).focusMins, 4294967295u);
}

TEST(PomodoroSettings, ApplyRetimesAnIdlePhaseOnly) {
  PomodoroState idle = fresh_pomodoro();
  // An empty field in the patch leaves its setting alone. The idle phase is refilled to the new
  // length at once: 30 minutes give 1800 s.
  apply_pomodoro_settings(idle, PomodoroSettingsPatch{30, {}, {}, {}, {}}, T0);
  EXPECT_EQ(idle.remainingSecs, 1800u);
  EXPECT_EQ(key(pomodoro_view(idle, T0), "displayTime").as_string(), "30:00");
  EXPECT_EQ(idle.updatedAt, T0);

  PomodoroState running = fresh_pomodoro();
  (void)pomodoro_action_step(running, "start", T0);
  const int64_t t = T0 + 300'000;  // 1200 s left
  apply_pomodoro_settings(running, PomodoroSettingsPatch{10, {}, {}, {}, {}}, t);
  // Shortening the focus time moves neither the deadline nor the stored seconds of a running
  // phase. The view caps instead: 1200 s are left, but 600 are shown.
  EXPECT_EQ(running.endsAtMs, T0 + 1'500'000);
  EXPECT_EQ(running.remainingSecs, 1500u);
  EXPECT_EQ(key(pomodoro_view(running, t), "remainingSecs").as_uint(), 600u);
  // At this point 499'500 ms remain, which rounds up to 500. That is below the new length of 600,
  // so the cap no longer applies and the countdown moves again.
  EXPECT_EQ(key(pomodoro_view(running, T0 + 1'000'500), "remainingSecs").as_uint(), 500u);
}

TEST(PomodoroSettings, CyclesLabelAndEmptyPatch) {
  PomodoroState p = fresh_pomodoro();
  // The round number has to stay within 1 and the number of rounds. Lowering the rounds to 2 pulls
  // 4 down to 2, and a stored 0 is raised to 1.
  p.cycleIndex = 4;
  apply_pomodoro_settings(p, PomodoroSettingsPatch{{}, {}, {}, 2, {}}, T0);
  EXPECT_EQ(p.cycleIndex, 2u);
  p.cycleIndex = 0;
  apply_pomodoro_settings(p, PomodoroSettingsPatch{{}, {}, {}, 3, {}}, T0);
  EXPECT_EQ(p.cycleIndex, 1u);

  // Trimming covers the ideographic space U+3000 as well as ASCII blanks and tabs, and the label
  // is stored in its trimmed form.
  for (const char* raw : {"  专注  ", "\u3000专注\u3000", "\t专注\t"}) {
    PomodoroState q = fresh_pomodoro();
    apply_pomodoro_settings(q, PomodoroSettingsPatch{{}, {}, {}, {}, std::string(raw)}, T0);
    EXPECT_EQ(q.label, "专注");
  }

  PomodoroState paused = fresh_pomodoro();
  paused.status = PomodoroStatus::Paused;
  paused.remainingSecs = 42;
  PomodoroState expected = paused;
  // An empty patch still counts as a write and stamps updatedAt. The 42 s must survive, since
  // refilling applies to an idle phase and not to a paused one.
  expected.updatedAt = T0 + 7;
  apply_pomodoro_settings(paused, PomodoroSettingsPatch{}, T0 + 7);
  EXPECT_EQ(paused, expected);
}

// ---- countdowns ----------------------------------------------------------------------------

namespace {

// The remaining seconds default to 0, not to the duration, so a test that wants an untouched timer
// passes both. The title is built from i.id because the parameter id has been moved from by then.
CountdownItem timer_item(std::string id, uint64_t duration, uint64_t remaining = 0,
                         CountdownStatus status = CountdownStatus::Idle, std::optional<int64_t> ends = std::nullopt) {
  CountdownItem i;
  i.id = std::move(id);
  i.title = "T " + i.id;
  i.mode = CountdownMode::Timer;
  i.durationSecs = duration;
  i.remainingSecs = remaining;
  i.status = status;
  i.endsAtMs = ends;
  return i;
}

// The stored status is Running even for a date in the past. Whether such an item is over is worked
// out when it is viewed, not written into the record.
CountdownItem target_item(std::string id, std::optional<int64_t> at) {
  CountdownItem i;
  i.id = std::move(id);
  i.title = "D " + i.id;
  i.mode = CountdownMode::Target;
  i.targetAtMs = at;
  i.status = CountdownStatus::Running;
  return i;
}

// updatedAt is 5, far away from T0, so a test can tell whether a call stamped the list.
CountdownConfig list_of(std::vector<CountdownItem> items, std::string active = "") {
  CountdownConfig c;
  c.items = std::move(items);
  c.activeId = std::move(active);
  c.updatedAt = 5;
  return c;
}

// Moves the rarely used duration and title to the end so that they can be left out. Without an id,
// start, pause, toggle, reset and select work on the active item, while quick_start falls back on
// an id of its own.
std::optional<server::ApiError> act(CountdownConfig& c, std::optional<std::string> id, std::string_view action,
                                    int64_t now, std::optional<uint64_t> d = std::nullopt,
                                    std::optional<std::string> title = std::nullopt) {
  return countdown_action_step(c, id, action, d, title, now);
}

// The result refers into view. A caller that keeps it needs a named view, as a temporary would be
// gone at the end of the statement.
const json::Value& item_view(const json::Value& view, size_t i) { return key(view, "items").as_array().at(i); }

}  // namespace

TEST(CountdownDisplay, Texts) {
  struct Case {
    uint64_t secs;
    bool finished;
    const char* text;
  };
  // Below an hour the text is minutes and seconds, below a day hours are added, and from 86400 s
  // on it is days with hours and minutes, so the seconds drop out: 90061 is one day, one hour, one
  // minute and one second and shows as 1D 01:01. The finished flag overrides the seconds, as 500
  // with true shows.
  const Case cases[] = {{0, false, "00:00"},         {500, true, "00:00"},       {59, false, "00:59"},
                        {61, false, "01:01"},        {3599, false, "59:59"},     {3600, false, "01:00:00"},
                        {86399, false, "23:59:59"},  {86400, false, "1D 00:00"}, {90061, false, "1D 01:01"},
                        {1209600, false, "14D 00:00"}};
  for (const Case& c : cases) EXPECT_EQ(countdown_display_text(c.secs, c.finished), c.text) << c.secs;
}

TEST(CountdownView, TargetItemsByDistance) {
  struct Case {
    std::optional<int64_t> at;
    uint64_t remaining;
    const char* status;
    bool finished;
    const char* display;
  };
  // Status and finished follow from the distance to the date. 500 ms still count as one second,
  // and a distance of exactly zero is done. An item without a date shows zero seconds but is not
  // finished, since there is nothing that could have passed.
  const Case cases[] = {
      {T0 + 90'061'000, 90061, "running", false, "1D 01:01"},
      {T0 + 3'600'000, 3600, "running", false, "01:00:00"},
      {T0 + 500, 1, "running", false, "00:01"},
      {T0, 0, "done", true, "00:00"},
      {T0 - 99, 0, "done", true, "00:00"},
      {std::nullopt, 0, "running", false, "00:00"},
      {kMin, 0, "done", true, "00:00"},
  };
  for (const Case& c : cases) {
    json::Value v = countdown_view(list_of({target_item("a", c.at)}, "a"), T0);
    const json::Value& item = item_view(v, 0);
    EXPECT_EQ(key(item, "remainingSecs").as_uint(), c.remaining);
    EXPECT_EQ(key(item, "status").as_string(), c.status);
    EXPECT_EQ(key(item, "finished").as_bool(), c.finished);
    EXPECT_EQ(key(item, "display").as_string(), c.display);
    // A target date has no start or length to measure against, so there is no share to report.
    EXPECT_TRUE(key(item, "progress").is_null());
    EXPECT_EQ(key(v, "activeDisplay").as_string(), c.display);
  }
}

TEST(CountdownView, TimerProgressAndRemaining) {
  struct Case {
    CountdownItem item;
    uint64_t remaining;
    std::optional<double> progress;
    const char* display;
  };
  // Unlike the pomodoro view, a running timer is not capped at its duration: 9000 s are shown for
  // a 600 s timer, with progress held at 0. Stored seconds of a stopped timer are capped, 900 to
  // 600. A duration of 0 gives no progress, as there is nothing to divide by, and a done timer
  // reads 0 whatever is stored.
  const Case cases[] = {
      {timer_item("a", 600, 0, CountdownStatus::Running, T0 + 200'000), 200, 0.667, "03:20"},
      {timer_item("a", 600, 0, CountdownStatus::Running, T0 + 599'500), 600, 0.0, "10:00"},
      {timer_item("a", 600, 0, CountdownStatus::Running, T0 + 9'000'000), 9000, 0.0, "02:30:00"},
      {timer_item("a", 600, 0, CountdownStatus::Running, T0 - 1), 0, 1.0, "00:00"},
      {timer_item("a", 0, 30, CountdownStatus::Idle), 0, std::nullopt, "00:00"},
      {timer_item("a", 600, 0, CountdownStatus::Idle), 0, 1.0, "00:00"},
      {timer_item("a", 600, 900, CountdownStatus::Paused), 600, 0.0, "10:00"},
      {timer_item("a", 600, 300, CountdownStatus::Running), 300, 0.5, "05:00"},
      {timer_item("a", 600, 300, CountdownStatus::Done), 0, 1.0, "00:00"},
  };
  for (const Case& c : cases) {
    json::Value v = countdown_view(list_of({c.item}, "a"), T0);
    const json::Value& item = item_view(v, 0);
    EXPECT_EQ(key(item, "remainingSecs").as_uint(), c.remaining);
    if (c.progress) {
      EXPECT_DOUBLE_EQ(key(item, "progress").as_double(), *c.progress);
    } else {
      EXPECT_TRUE(key(item, "progress").is_null());
    }
    EXPECT_EQ(key(item, "display").as_string(), c.display);
  }
  // A running timer past its deadline is shown done, the stored record untouched.
  json::Value v = countdown_view(list_of({timer_item("a", 600, 600, CountdownStatus::Running, T0 - 1)}, "a"), T0);
  EXPECT_EQ(key(item_view(v, 0), "status").as_string(), "done");
  EXPECT_TRUE(key(item_view(v, 0), "finished").as_bool());
}

TEST(CountdownView, FreshEmptyAndStaleActive) {
  json::Value fresh = countdown_view(default_countdown_config(T0), T0);
  EXPECT_EQ(keys_of(fresh), (std::vector<std::string>{"activeId", "activeTitle", "activeDisplay", "items", "updatedAt"}));
  EXPECT_EQ(key(fresh, "activeId").as_string(), "cd-newyear");
  // item_view returns a reference into fresh, which is a named value and so stays alive for the
  // checks that follow.
  const json::Value& ny = item_view(fresh, 0);
  EXPECT_EQ(keys_of(ny), (std::vector<std::string>{"id", "title", "mode", "targetAtMs", "durationSecs", "remainingSecs",
                                                   "endsAtMs", "status", "finished", "progress", "display"}));
  EXPECT_EQ(key(ny, "mode").as_string(), "target");
  EXPECT_EQ(key(ny, "status").as_string(), "running");
  EXPECT_FALSE(key(ny, "finished").as_bool());
  EXPECT_TRUE(key(ny, "progress").is_null());
  const json::Value& quick = item_view(fresh, 1);
  EXPECT_EQ(text_of(quick),
            "{\"id\":\"cd-quick\",\"title\":\"快速计时 15 分钟\",\"mode\":\"timer\",\"targetAtMs\":null,\"durationSecs\":900,"
            "\"remainingSecs\":900,\"endsAtMs\":null,\"status\":\"idle\",\"finished\":false,\"progress\":0.0,"
            "\"display\":\"15:00\"}");

  // With an empty list the stored active id is not passed on; the view gives an empty id and
  // placeholder texts.
  EXPECT_EQ(text_of(countdown_view(list_of({}, "gone"), T0)),
            "{\"activeId\":\"\",\"activeTitle\":\"暂无倒计时\",\"activeDisplay\":\"--:--\",\"items\":[],\"updatedAt\":5}");

  // An active id that matches no item falls back to the first one in the view. The second view
  // shows that a matching id is honoured: b has 90 s, hence 01:30.
  json::Value stale = countdown_view(list_of({timer_item("a", 60, 60), timer_item("b", 90, 90)}, "zzz"), T0);
  EXPECT_EQ(key(stale, "activeId").as_string(), "a");
  EXPECT_EQ(key(stale, "activeTitle").as_string(), "T a");
  EXPECT_EQ(key(stale, "activeDisplay").as_string(), "01:00");
  json::Value second = countdown_view(list_of({timer_item("a", 60, 60), timer_item("b", 90, 90)}, "b"), T0);
  EXPECT_EQ(key(second, "activeDisplay").as_string(), "01:30");
}

TEST(CountdownTick, EndsDueTimersInListOrder) {
  // Items a and c are due, the latter exactly at T0. Item b has one millisecond left, d is running
  // without a deadline and so cannot expire, and t is a target date, which the tick leaves to the
  // view.
  CountdownConfig c = list_of({timer_item("a", 60, 60, CountdownStatus::Running, T0 - 5), target_item("t", T0 - 1),
                               timer_item("b", 60, 60, CountdownStatus::Running, T0 + 1),
                               timer_item("c", 60, 60, CountdownStatus::Running, T0),
                               timer_item("d", 60, 60, CountdownStatus::Running, std::nullopt)},
                              "a");
  std::vector<std::string> texts = tick_countdowns(c, T0);
  EXPECT_EQ(texts, (std::vector<std::string>{"倒计时结束：T a", "倒计时结束：T c"}));
  EXPECT_EQ(c.updatedAt, T0);
  EXPECT_EQ(c.items[0].status, CountdownStatus::Done);
  EXPECT_EQ(c.items[0].remainingSecs, 0u);
  EXPECT_EQ(c.items[0].endsAtMs, std::nullopt);
  EXPECT_EQ(c.items[1].status, CountdownStatus::Running) << "target items are never changed";
  EXPECT_EQ(c.items[2].status, CountdownStatus::Running);
  EXPECT_EQ(c.items[4].status, CountdownStatus::Running);

  // Ended timers are Done and have no deadline, so a second tick at the same time finds nothing
  // due. This is what keeps an end message from being sent twice.
  const CountdownConfig before = c;
  EXPECT_TRUE(tick_countdowns(c, T0).empty());
  EXPECT_EQ(c, before);
}

TEST(CountdownQuickStart, DurationsTitlesAndIds) {
  struct Case {
    std::optional<uint64_t> d;
    std::optional<std::string> title;
    const char* expected;  // nullptr: refused
  };
  // Without a title one is made from the largest unit that divides the duration evenly: 7200 s are
  // 2 hours, 5400 s are 90 minutes because they are not whole hours, and 90 s stay seconds. A
  // blank title counts as none, others are trimmed. The limits 10 and 604800 are themselves
  // accepted.
  const Case cases[] = {
      {std::nullopt, std::nullopt, "计时 15 分钟"},
      {9, std::nullopt, nullptr},
      {604801, std::nullopt, nullptr},
      {10, std::nullopt, "计时 10 秒"},
      {604800, std::nullopt, "计时 168 小时"},
      {7200, std::nullopt, "计时 2 小时"},
      {5400, std::nullopt, "计时 90 分钟"},
      {90, std::nullopt, "计时 90 秒"},
      {3660, std::nullopt, "计时 61 分钟"},
      {60, std::string("  "), "计时 1 分钟"},
      {60, std::string(" 茶 "), "茶"},
  };
  for (const Case& c : cases) {
    CountdownConfig list = default_countdown_config(T0);
    // Called without an id, quick_start uses cd-quick, although the active item of the default
    // list is cd-newyear.
    auto err = act(list, std::nullopt, "quick_start", T0, c.d, c.title);
    if (c.expected == nullptr) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err->status, 400);
      EXPECT_EQ(err->message, "快速计时时长需在 10 秒 ~ 7 天之间");
      // The duration is checked before the timer is touched, so a refusal leaves the existing one
      // idle.
      EXPECT_EQ(list.items[1].status, CountdownStatus::Idle);
      continue;
    }
    ASSERT_FALSE(err);
    ASSERT_EQ(list.items.size(), 2u);
    const CountdownItem& q = list.items[1];  // changed where it stands
    const uint64_t d = c.d.value_or(900);
    EXPECT_EQ(q.id, "cd-quick");
    EXPECT_EQ(q.title, c.expected);
    EXPECT_EQ(q.status, CountdownStatus::Running);
    EXPECT_EQ(q.remainingSecs, d);
    EXPECT_EQ(q.durationSecs, d);
    EXPECT_EQ(q.endsAtMs, T0 + static_cast<int64_t>(d) * 1000);
    EXPECT_EQ(list.activeId, "cd-quick");
    EXPECT_EQ(list.updatedAt, T0);
  }
  EXPECT_EQ(quick_timer_title(900), "计时 15 分钟");
}

TEST(CountdownQuickStart, NewIdsGoToTheFrontOfAtMostSix) {
  std::vector<CountdownItem> six;
  for (int i = 0; i < 6; ++i) six.push_back(timer_item("i" + std::to_string(i), 60, 60));
  CountdownConfig full = list_of(six, "i0");
  // The list holds six items at most. A new id goes in at the front and pushes out the last one,
  // here i5, whatever its state.
  ASSERT_FALSE(act(full, std::string("tea"), "quick_start", T0));
  ASSERT_EQ(full.items.size(), 6u);
  EXPECT_EQ(full.items[0].id, "tea");
  EXPECT_EQ(full.items[5].id, "i4");
  EXPECT_EQ(full.activeId, "tea");

  // One place is free, so the sixth item fits and nothing is dropped.
  CountdownConfig five = list_of(std::vector<CountdownItem>(six.begin(), six.begin() + 5), "i0");
  ASSERT_FALSE(act(five, std::string("tea"), "quick_start", T0));
  ASSERT_EQ(five.items.size(), 6u);
  EXPECT_EQ(five.items[0].id, "tea");
  EXPECT_EQ(five.items[0].mode, CountdownMode::Timer);
  EXPECT_EQ(five.items[0].targetAtMs, std::nullopt);

  // A target item of that id turns into a timer; an empty id is used as it is.
  CountdownConfig target = list_of({target_item("ny", T0 + 1000)}, "ny");
  ASSERT_FALSE(act(target, std::string("ny"), "quick_start", T0, 60));
  EXPECT_EQ(target.items[0].mode, CountdownMode::Timer);
  EXPECT_EQ(target.items[0].targetAtMs, std::nullopt);
  // Here an empty id is a real id and creates an item at the front, whereas start below takes an
  // empty id to mean the active item.
  ASSERT_FALSE(act(target, std::string(""), "quick_start", T0, 60));
  EXPECT_EQ(target.items[0].id, "");
  EXPECT_EQ(target.activeId, "");
}

TEST(CountdownAction, TimerTransitionsOverTheClock) {
  const int64_t t = T0;
  CountdownConfig c = list_of({target_item("ny", t + 1'000'000), timer_item("a", 600, 0)}, "ny");
  // The item has no seconds left, so start refills it from its duration. It also becomes the
  // active item, which lets the next calls leave out the id.
  ASSERT_FALSE(act(c, std::string("a"), "start", t));
  EXPECT_EQ(c.items[1].remainingSecs, 600u);
  EXPECT_EQ(c.items[1].endsAtMs, t + 600'000);
  EXPECT_EQ(c.activeId, "a");
  ASSERT_FALSE(act(c, std::nullopt, "pause", t + 61'500));
  // 600'000 - 61'500 leaves 538'500 ms, rounded up to 539 s. Resuming at t + 100'000 then puts the
  // deadline at t + 639'000.
  EXPECT_EQ(c.items[1].remainingSecs, 539u);
  EXPECT_EQ(c.items[1].status, CountdownStatus::Paused);
  ASSERT_FALSE(act(c, std::string(""), "start", t + 100'000));
  EXPECT_EQ(c.items[1].endsAtMs, t + 639'000);

  CountdownConfig again = list_of({timer_item("a", 600, 0)}, "a");
  ASSERT_FALSE(act(again, std::nullopt, "start", t));
  // A start on a running timer is not ignored as it is for the pomodoro. The stored 600 s were not
  // reduced while running, so the deadline moves to t + 300'000 + 600'000.
  ASSERT_FALSE(act(again, std::nullopt, "start", t + 300'000));
  EXPECT_EQ(again.items[0].endsAtMs, t + 900'000) << "a running timer restarts from its stored seconds";

  ASSERT_FALSE(act(again, std::nullopt, "reset", t + 400'000));
  EXPECT_EQ(again.items[0].status, CountdownStatus::Idle);
  EXPECT_EQ(again.items[0].remainingSecs, 600u);
  EXPECT_EQ(again.items[0].endsAtMs, std::nullopt);

  // Toggle treats a finished timer like a stopped one and runs it again at full length, since no
  // seconds are left. The next toggle pauses it after one second, at 599.
  CountdownConfig done = list_of({timer_item("a", 600, 0, CountdownStatus::Done)}, "a");
  ASSERT_FALSE(act(done, std::nullopt, "toggle", t));
  EXPECT_EQ(done.items[0].status, CountdownStatus::Running);
  EXPECT_EQ(done.items[0].endsAtMs, t + 600'000);
  ASSERT_FALSE(act(done, std::nullopt, "toggle", t + 1000));
  EXPECT_EQ(done.items[0].status, CountdownStatus::Paused);
  EXPECT_EQ(done.items[0].remainingSecs, 599u);
}

TEST(CountdownAction, PauseOnAStoppedTimerOnlyMakesItActive) {
  for (CountdownStatus s : {CountdownStatus::Idle, CountdownStatus::Paused, CountdownStatus::Done}) {
    CountdownConfig c = list_of({timer_item("a", 600, 100), timer_item("b", 600, 200, s)}, "a");
    const CountdownItem before = c.items[1];
    ASSERT_FALSE(act(c, std::string("b"), "pause", T0));
    // The timer itself keeps its stored seconds and status, but the call is still a change of the
    // list: the active item moves and updatedAt is stamped. A pomodoro pause with nothing to do
    // leaves its stamp alone.
    EXPECT_EQ(c.items[1], before);
    EXPECT_EQ(c.activeId, "b");
    EXPECT_EQ(c.updatedAt, T0);
  }
}

TEST(CountdownAction, Refusals) {
  // Kept in a named string because a case below stores a raw pointer into it.
  const std::string unknown_foo = "不支持的倒计时动作「foo」（start / pause / toggle / reset / select / quick_start）";
  struct Case {
    std::optional<std::string> id;
    const char* action;
    const char* message;
  };
  // The checks run in a fixed order: first whether the item exists, then whether its kind can be
  // started and stopped, then the action word. That is why foo gives three different messages
  // depending on the id.
  const Case cases[] = {
      {std::string("missing"), "foo", "倒计时项不存在"},
      {std::string("missing"), "start", "倒计时项不存在"},
      {std::string("missing"), "select", "倒计时项不存在"},
      {std::string("ny"), "foo", "目标日期倒计时不支持启停操作"},
      {std::string("ny"), "start", "目标日期倒计时不支持启停操作"},
      {std::string("ny"), "pause", "目标日期倒计时不支持启停操作"},
      {std::string("ny"), "reset", "目标日期倒计时不支持启停操作"},
      {std::string("ny"), "toggle", "目标日期倒计时不支持启停操作"},
      {std::string("a"), "foo", unknown_foo.c_str()},
      {std::string("a"), "Start", "不支持的倒计时动作「Start」（start / pause / toggle / reset / select / quick_start）"},
      {std::string("a"), " start", "不支持的倒计时动作「 start」（start / pause / toggle / reset / select / quick_start）"},
  };
  for (const Case& c : cases) {
    // A timer that is over: the tick before the refusal ends it all the same.
    CountdownConfig list = list_of({target_item("ny", T0 + 5000), timer_item("a", 60, 60, CountdownStatus::Idle),
                                    timer_item("b", 60, 0, CountdownStatus::Running, T0 - 1)},
                                   "ny");
    auto err = act(list, c.id, c.action, T0);
    ASSERT_TRUE(err) << c.action;
    EXPECT_EQ(err->status, 400);
    EXPECT_EQ(err->message, c.message);
    // A refused action does not make its item active. The list has changed all the same, through
    // the end of b, so it has to be stored even when an error comes back.
    EXPECT_EQ(list.activeId, "ny");
    EXPECT_EQ(list.items[2].status, CountdownStatus::Done);
    EXPECT_EQ(list.updatedAt, T0);
  }

  CountdownConfig empty = list_of({}, "");
  auto err = act(empty, std::nullopt, "select", T0);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "倒计时项不存在");
  // An action does not fall back to the first item when the active id is stale, as the view does;
  // it is refused.
  CountdownConfig stale = list_of({timer_item("a", 60, 60)}, "zzz");
  err = act(stale, std::nullopt, "start", T0);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "倒计时项不存在");
}

TEST(CountdownAction, SelectTakesEitherKind) {
  CountdownConfig c = list_of({target_item("ny", T0 + 5000), timer_item("a", 60, 60)}, "a");
  ASSERT_FALSE(act(c, std::string("ny"), "select", T0));
  EXPECT_EQ(c.activeId, "ny");
  EXPECT_EQ(c.updatedAt, T0);
  // Selecting the item that is already active still stamps updatedAt. Select also works on target
  // items, which refuse the other item actions.
  ASSERT_FALSE(act(c, std::nullopt, "select", T0 + 1));
  EXPECT_EQ(c.activeId, "ny");
  EXPECT_EQ(c.updatedAt, T0 + 1);
}

TEST(CountdownAction, SaturatesNearTheEndOfTime) {
  // The duration in milliseconds does not fit into int64_t, so the deadline is held at kMax. Ten
  // milliseconds before kMax, quick_start's default of 900 s ends at the same limit.
  CountdownConfig c = list_of({timer_item("a", std::numeric_limits<uint64_t>::max(), 0)}, "a");
  ASSERT_FALSE(act(c, std::nullopt, "start", T0));
  EXPECT_EQ(c.items[0].endsAtMs, kMax);
  ASSERT_FALSE(act(c, std::string("a"), "quick_start", kMax - 10));
  EXPECT_EQ(c.items[0].endsAtMs, kMax);
  // Seen from kMin, the distance is again held at kMax ms and rounded up to whole seconds. It is
  // not cut to the timer's duration.
  json::Value v = countdown_view(c, kMin);
  EXPECT_EQ(key(item_view(v, 0), "remainingSecs").as_uint(), static_cast<uint64_t>(kMax / 1000) + 1);
}

TEST(CountdownSettings, ValidationMessagesInOrder) {
  auto with = [](std::vector<CountdownItem> items) { return list_of(std::move(items)); };
  // The helpers take the item by value and return the changed copy, so ok can be the base of many
  // cases.
  auto titled = [](CountdownItem i, std::string title) {
    i.title = std::move(title);
    return i;
  };
  auto idd = [](CountdownItem i, std::string id) {
    i.id = std::move(id);
    return i;
  };
  const CountdownItem ok = timer_item("a", 60);
  struct Case {
    CountdownConfig list;
    std::optional<std::string> message;
  };
  std::vector<CountdownItem> seven(7, ok);
  // Seven equal items break two rules, and the count is reported before the repeated id. After
  // that the items are checked one by one, each with its id before its title, so a bad title in
  // the first item wins over a bad id in the second. A target date in the past is accepted, a
  // missing one is not.
  const Case cases[] = {
      {with(seven), "倒计时最多 6 项"},
      {with({}), std::nullopt},
      {with({idd(ok, "tea-2_b")}), std::nullopt},
      {with({idd(ok, "Tea")}), "倒计时 ID「Tea」无效"},
      {with({idd(ok, "茶")}), "倒计时 ID「茶」无效"},
      {with({idd(ok, "a b")}), "倒计时 ID「a b」无效"},
      {with({idd(ok, "  ")}), "倒计时 ID「  」无效"},
      {with({idd(ok, std::string(32, 'x'))}), std::nullopt},
      {with({idd(ok, std::string(33, 'x'))}), "倒计时 ID「" + std::string(33, 'x') + "」无效"},
      {with({idd(ok, " tea ")}), std::nullopt},
      {with({titled(ok, repeat("茶", 24))}), std::nullopt},
      {with({titled(ok, repeat("茶", 25))}), "倒计时标题需为 1 ~ 24 个有效字符"},
      {with({titled(ok, "   ")}), "倒计时标题需为 1 ~ 24 个有效字符"},
      {with({titled(ok, "a\tb")}), "倒计时标题需为 1 ~ 24 个有效字符"},
      {with({titled(ok, "\tab\t")}), std::nullopt},
      {with({timer_item("a", 9)}), "定时倒计时「T a」时长需在 10 秒 ~ 7 天之间"},
      {with({timer_item("a", 604801)}), "定时倒计时「T a」时长需在 10 秒 ~ 7 天之间"},
      {with({titled(timer_item("a", 0), " 茶 ")}), "定时倒计时「茶」时长需在 10 秒 ~ 7 天之间"},
      {with({timer_item("a", 10), timer_item("b", 604800)}), std::nullopt},
      {with({target_item("a", std::nullopt)}), "目标倒计时「D a」缺少目标时间"},
      {with({target_item("a", T0 - 1)}), std::nullopt},
      {with({ok, ok}), "倒计时 ID「a」重复"},
      {with({ok, idd(ok, " a")}), std::nullopt},
      {with({titled(idd(ok, "Bad"), "")}), "倒计时 ID「Bad」无效"},
      {with({titled(ok, ""), idd(ok, "Bad")}), "倒计时标题需为 1 ~ 24 个有效字符"},
  };
  for (const Case& c : cases) EXPECT_EQ(validate_countdown_config(c.list), c.message);
}

TEST(CountdownSettings, SettleActiveId) {
  // An id that matches an item is kept. Otherwise the first item becomes active, and an empty list
  // clears the id. Unlike the fallback in the view, this changes the stored list.
  CountdownConfig c = list_of({timer_item("a", 60), timer_item("b", 60)}, "zzz");
  settle_active_id(c);
  EXPECT_EQ(c.activeId, "a");
  c.activeId = "b";
  settle_active_id(c);
  EXPECT_EQ(c.activeId, "b");
  CountdownConfig empty = list_of({}, "x");
  settle_active_id(empty);
  EXPECT_EQ(empty.activeId, "");
}

// ---- the tick and the retro clock -----------------------------------------------------------

TEST(TimerTick, StepEndsThePhaseAndTheTimersTogether) {
  PersistentState s = default_persistent_state(T0 - 100'000);
  EXPECT_FALSE(timers_running(s));
  s.pomodoro.status = PomodoroStatus::Running;
  // The deadline equals the time of the tick and counts as reached, so this single step ends the
  // phase and both timers.
  s.pomodoro.endsAtMs = T0;
  EXPECT_TRUE(timers_running(s));
  s.countdown = list_of({timer_item("a", 60, 60, CountdownStatus::Running, T0 - 2),
                         timer_item("b", 60, 60, CountdownStatus::Running, T0 - 1)},
                        "a");
  TimerTickChanges ch = timer_tick_step(s, T0);
  EXPECT_EQ(ch.pomodoroToast, "番茄钟专注完成，休息 5 分钟");
  // The views in the result are taken after the change and therefore show the new phase and the
  // ended timers.
  EXPECT_EQ(key(ch.pomodoroView, "phase").as_string(), "short_break");
  EXPECT_EQ(s.pomodoro.completedCycles, 1u);
  EXPECT_EQ(ch.countdownTexts, (std::vector<std::string>{"倒计时结束：T a", "倒计时结束：T b"}));
  EXPECT_EQ(key(item_view(ch.countdownView, 1), "status").as_string(), "done");
  // The new phase is idle and both timers are done, so there is nothing left for a tick to end.
  EXPECT_FALSE(timers_running(s));

  // Before the deadline nothing is ended.
  PersistentState early = default_persistent_state(T0);
  early.pomodoro.status = PomodoroStatus::Running;
  // One millisecond short of the deadline. The step must report neither a toast nor an end text
  // and must leave both records as they were, including their stamps.
  early.pomodoro.endsAtMs = T0 + 1;
  const PersistentState before = early;
  TimerTickChanges none = timer_tick_step(early, T0);
  EXPECT_FALSE(none.pomodoroToast);
  EXPECT_TRUE(none.countdownTexts.empty());
  EXPECT_EQ(early.pomodoro, before.pomodoro);
  EXPECT_EQ(early.countdown, before.countdown);

  // A paused pomodoro and no running timer: nothing to look at.
  early.pomodoro.status = PomodoroStatus::Paused;
  EXPECT_FALSE(timers_running(early));
}

TEST(RetroClock, StyleAndMotionChecks) {
  struct Case {
    const char* style;
    const char* motion;
    const char* message;
  };
  // Both words are compared exactly, so a capital letter or a leading space is refused. The style
  // is checked first: with both wrong, the message is about the style.
  const Case cases[] = {
      {"hybrid", "sweep", nullptr},
      {"analog", "tick", nullptr},
      {"flip", "sweep", nullptr},
      {"Flip", "sweep", "时钟样式必须是 hybrid、analog 或 flip"},
      {" flip", "sweep", "时钟样式必须是 hybrid、analog 或 flip"},
      {"bad", "bad", "时钟样式必须是 hybrid、analog 或 flip"},
      {"flip", "Tick", "走针方式必须是 sweep 或 tick"},
      {"flip", "", "走针方式必须是 sweep 或 tick"},
  };
  for (const Case& c : cases) {
    RetroClockConfig cfg;
    cfg.style = c.style;
    cfg.motion = c.motion;
    auto err = check_retro_clock_config(cfg);
    if (c.message == nullptr) {
      EXPECT_FALSE(err) << c.style;
    } else {
      ASSERT_TRUE(err) << c.style;
      EXPECT_EQ(err->status, 400);
      EXPECT_EQ(err->message, c.message);
    }
  }
}
