/*
 * Derives countdown figures from stored deadlines instead of counting down. A running timer is
 * described by endsAtMs and a paused or idle one by remainingSecs; start, pause and reset move an
 * item between these forms. The tick turns expired timers into Done, and countdown_action_step
 * runs it before any action. Nothing here reads the clock: callers pass now in milliseconds, and
 * the steps of one operation should share one value.
 */
#include "timers/countdown.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "base/clock.hpp"
#include "json/unicode.hpp"
#include "timers/pomodoro.hpp"

namespace kv::timers {
namespace {
// One item as sent to clients, with remainingSecs, status, finished, progress and display worked
// out for a single instant rather than copied from storage.
struct CountdownItemView {
  std::string id;
  std::string title;
  CountdownMode mode = CountdownMode::Timer;
  std::optional<int64_t> targetAtMs;
  uint64_t durationSecs = 0;
  uint64_t remainingSecs = 0;
  std::optional<int64_t> endsAtMs;
  CountdownStatus status{};
  bool finished = false;
  std::optional<double> progress;
  std::string display;
};
// The whole list as sent, with the active item's title and text repeated at the top so that a
// client need not search for it.
struct CountdownView {
  std::string activeId;
  std::string activeTitle;
  std::string activeDisplay;
  std::vector<CountdownItemView> items;
  int64_t updatedAt = 0;
};
}  // namespace
}  // namespace kv::timers

namespace kv::json {

template <>
struct RecordDef<kv::timers::CountdownItemView> {
  using V = kv::timers::CountdownItemView;
  static constexpr auto fields = std::make_tuple(
      required("id", &V::id), required("title", &V::title), required("mode", &V::mode),
      required("targetAtMs", &V::targetAtMs), required("durationSecs", &V::durationSecs),
      required("remainingSecs", &V::remainingSecs), required("endsAtMs", &V::endsAtMs),
      required("status", &V::status), required("finished", &V::finished), required("progress", &V::progress),
      required("display", &V::display));
};

template <>
struct RecordDef<kv::timers::CountdownView> {
  using V = kv::timers::CountdownView;
  static constexpr auto fields =
      std::make_tuple(required("activeId", &V::activeId), required("activeTitle", &V::activeTitle),
                      required("activeDisplay", &V::activeDisplay), required("items", &V::items),
                      required("updatedAt", &V::updatedAt));
};

// Only action must be present in the body; the other fields fall back to empty optionals, which
// countdown_action_step replaces with its own defaults.
template <>
struct RecordDef<kv::timers::CountdownActionInput> {
  using A = kv::timers::CountdownActionInput;
  static constexpr std::string_view name = "CountdownActionInput";
  static A init() { return {}; }
  static constexpr auto fields =
      std::make_tuple(required("action", &A::action), defaulted("id", &A::id),
                      defaulted("durationSecs", &A::durationSecs), defaulted("title", &A::title));
};

}  // namespace kv::json

KV_JSON_DEFINE_CODEC(kv::timers::CountdownActionInput)
KV_JSON_WRITER(kv::timers::CountdownItemView);
KV_JSON_WRITER(kv::timers::CountdownView);

namespace kv::timers {

namespace {

// Shared by quick_start, which makes room at this size, and validate_countdown_config, which
// refuses a longer list.
constexpr size_t kMaxItems = 6;
constexpr uint64_t kTimerMinSecs = 10;
// Seven days: 7 * 86400. The messages below spell out both duration limits as text, so they have
// to change together.
constexpr uint64_t kTimerMaxSecs = 604800;
// 15 minutes.
constexpr uint64_t kQuickDefaultSecs = 900;
constexpr size_t kIdMax = 32;
constexpr size_t kTitleMax = 24;

const std::string kNoItem = "倒计时项不存在";

// Saturates instead of overflowing, so a huge duration gives a deadline at the far end of the
// range. With now at 1000 and 10 seconds the deadline is 11000.
int64_t deadline_after(int64_t now, uint64_t secs) { return sat_add(now, sat_mul(to_i64_sat(secs), 1000)); }

bool is_running_timer(const CountdownItem& item) {
  return item.mode == CountdownMode::Timer && item.status == CountdownStatus::Running;
}

// The pointer refers into list.items and is invalid once an item is inserted or removed before it
// or the vector reallocates.
CountdownItem* find_item(CountdownConfig& list, std::string_view id) {
  for (auto& item : list.items)
    if (item.id == id) return &item;
  return nullptr;
}

// A paused timer goes on from its stored remainder: with 40 seconds left it ends at now + 40000. A
// finished or used-up one begins again with its full duration.
void start(CountdownItem& item, int64_t now) {
  uint64_t t = item.remainingSecs;
  if (t == 0 || item.status == CountdownStatus::Done) t = item.durationSecs;
  item.remainingSecs = t;
  item.endsAtMs = deadline_after(now, t);
  item.status = CountdownStatus::Running;
}

void pause(CountdownItem& item, int64_t now) {
  if (item.status != CountdownStatus::Running) return;
  // The remainder has to be taken before the deadline is cleared and the status changed, because
  // countdown_remaining_secs depends on both.
  item.remainingSecs = countdown_remaining_secs(item, now);
  item.endsAtMs.reset();
  item.status = CountdownStatus::Paused;
}

void reset(CountdownItem& item) {
  item.remainingSecs = item.durationSecs;
  item.endsAtMs.reset();
  item.status = CountdownStatus::Idle;
}

// Starts a timer in one step, reusing the item with the same id or creating one. The duration is
// checked before anything is touched, so a refusal leaves the list as it was.
std::optional<server::ApiError> quick_start(CountdownConfig& list, const std::optional<std::string>& id,
                                            std::optional<uint64_t> duration_secs,
                                            const std::optional<std::string>& title, int64_t now) {
  const uint64_t d = duration_secs.value_or(kQuickDefaultSecs);
  if (d < kTimerMinSecs || d > kTimerMaxSecs) return server::ApiError{400, "快速计时时长需在 10 秒 ~ 7 天之间"};
  std::string name;
  if (title) name = std::string(text::trim(*title));
  // A missing title and one of blanks alone both end up here.
  if (name.empty()) name = quick_timer_title(d);
  const std::string q = id.value_or("cd-quick");

  // Overwrites everything but the id, so a reused target item becomes a plain timer with no
  // leftover target date.
  auto fill = [&](CountdownItem& item) {
    item.title = name;
    item.mode = CountdownMode::Timer;
    item.status = CountdownStatus::Running;
    item.targetAtMs.reset();
    item.durationSecs = d;
    item.remainingSecs = d;
    item.endsAtMs = deadline_after(now, d);
  };
  if (CountdownItem* item = find_item(list, q)) {
    fill(*item);
  } else {
    // A full list gives up its last item: six become five, and the insertion makes six again. The
    // dropped item may have been the active one, which is harmless as activeId is set to the new
    // id below.
    if (list.items.size() > kMaxItems - 1) list.items.pop_back();
    CountdownItem fresh;
    fresh.id = q;
    fill(fresh);
    list.items.insert(list.items.begin(), std::move(fresh));
  }
  list.activeId = q;
  list.updatedAt = now;
  return std::nullopt;
}

// Pads to at least two digits and never cuts: 7 gives "07" and 123 gives "123". The buffer holds
// the 20 digits of the largest uint64_t.
std::string two(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%02llu", static_cast<unsigned long long>(v));
  return buf;
}

bool valid_id_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'; }

}  // namespace

// A target depends on its date alone, whatever its status says. A timer that is not running uses
// the stored remainder, capped at its duration in case the stored data disagree.
uint64_t countdown_remaining_secs(const CountdownItem& item, int64_t now) {
  if (item.mode == CountdownMode::Target) return item.targetAtMs ? seconds_left(now, *item.targetAtMs) : 0;
  if (item.status == CountdownStatus::Running && item.endsAtMs) return seconds_left(now, *item.endsAtMs);
  if (item.status == CountdownStatus::Done) return 0;
  return std::min(item.remainingSecs, item.durationSecs);
}

// Exactly at the deadline counts as finished, the same boundary tick_countdowns uses.
bool countdown_finished(const CountdownItem& item, int64_t now) {
  if (item.mode == CountdownMode::Target) return item.targetAtMs && now >= *item.targetAtMs;
  if (item.status == CountdownStatus::Done) return true;
  return item.status == CountdownStatus::Running && item.endsAtMs && now >= *item.endsAtMs;
}

// An expired timer shows as Done even before a tick has stored that. A target has no pause, so
// until its date it shows as Running.
CountdownStatus countdown_status_now(const CountdownItem& item, int64_t now) {
  if (countdown_finished(item, now)) return CountdownStatus::Done;
  return item.mode == CountdownMode::Target ? CountdownStatus::Running : item.status;
}

std::string countdown_display_text(uint64_t secs, bool finished) {
  if (finished || secs == 0) return "00:00";
  // From one day on the seconds are dropped: 90061 gives "1D 01:01", while 3661 below gives
  // "01:01:01" and 75 gives "01:15".
  if (secs >= 86400) return std::to_string(secs / 86400) + "D " + two((secs % 86400) / 3600) + ":" + two((secs % 3600) / 60);
  if (secs % 86400 >= 3600) return two(secs / 3600) + ":" + two((secs % 3600) / 60) + ":" + two(secs % 60);
  return two(secs / 60) + ":" + two(secs % 60);
}

// Clearing the deadline and setting Done means a later tick passes the item over, so each ending
// yields its text once.
std::vector<std::string> tick_countdowns(CountdownConfig& list, int64_t now) {
  std::vector<std::string> texts;
  for (auto& item : list.items) {
    if (is_running_timer(item) && item.endsAtMs && now >= *item.endsAtMs) {
      item.status = CountdownStatus::Done;
      item.remainingSecs = 0;
      item.endsAtMs.reset();
      list.updatedAt = now;
      texts.push_back("倒计时结束：" + item.title);
    }
  }
  return texts;
}

// Goes by the stored status, so a timer past its deadline still counts until it has been ticked.
bool countdown_timer_running(const CountdownConfig& list) {
  return std::any_of(list.items.begin(), list.items.end(), is_running_timer);
}

json::Value countdown_view(const CountdownConfig& list, int64_t now) {
  CountdownView view;
  view.updatedAt = list.updatedAt;
  if (list.items.empty()) {
    view.activeTitle = "暂无倒计时";
    view.activeDisplay = "--:--";
    return json::to_value(view);
  }
  // If activeId names no item, the first one stands in for the view; the list itself is not
  // changed.
  const CountdownItem* active = &list.items.front();
  for (const auto& item : list.items)
    if (item.id == list.activeId) {
      active = &item;
      break;
    }
  view.items.reserve(list.items.size());
  for (const auto& item : list.items) {
    CountdownItemView& v = view.items.emplace_back();
    const uint64_t left = countdown_remaining_secs(item, now);
    v.finished = countdown_finished(item, now);
    // Targets have no starting point to measure from, so their progress stays empty. The duration
    // test also prevents a division by zero.
    if (item.mode == CountdownMode::Timer && item.durationSecs > 0) {
      const uint64_t total = item.durationSecs;
      // The remainder can exceed the duration when the clock was set back; the cap keeps the
      // subtraction from wrapping. With 600 of 900 seconds left, progress is 0.333.
      const uint64_t within = std::min(left, total);
      v.progress = std::round(static_cast<double>(total - within) / static_cast<double>(total) * 1000.0) / 1000.0;
    }
    v.id = item.id;
    v.title = item.title;
    v.mode = item.mode;
    v.targetAtMs = item.targetAtMs;
    v.durationSecs = item.durationSecs;
    v.remainingSecs = left;
    v.endsAtMs = item.endsAtMs;
    v.status = countdown_status_now(item, now);
    v.display = countdown_display_text(left, v.finished);
  }
  view.activeId = active->id;
  view.activeTitle = active->title;
  view.activeDisplay =
      countdown_display_text(countdown_remaining_secs(*active, now), countdown_finished(*active, now));
  return json::to_value(view);
}

// Takes the earliest change over all items. Paused, idle and finished timers add nothing, and the
// largest int64_t stands for never.
int64_t countdown_view_changes(const CountdownConfig& stored, int64_t now) {
  int64_t next = std::numeric_limits<int64_t>::max();
  for (const auto& item : stored.items) {
    if (item.mode == CountdownMode::Target) {
      if (item.targetAtMs) next = std::min(next, seconds_left_changes(now, *item.targetAtMs));
    } else if (is_running_timer(item) && item.endsAtMs) {
      // An ended timer is ticked in the copy at `now`, which stamps the list with `now`.
      if (now >= *item.endsAtMs) return sat_add(now, 1);
      next = std::min(next, seconds_left_changes(now, *item.endsAtMs));
    }
  }
  return next;
}

// Uses the largest unit that fits without a remainder: 7200 gives 2 hours, 5400 gives 90 minutes
// and 90 stays in seconds.
std::string quick_timer_title(uint64_t secs) {
  if (secs >= 3600 && secs % 3600 == 0) return "计时 " + std::to_string(secs / 3600) + " 小时";
  if (secs % 60 != 0) return "计时 " + std::to_string(secs) + " 秒";
  return "计时 " + std::to_string(secs / 60) + " 分钟";
}

std::optional<server::ApiError> countdown_action_step(CountdownConfig& list, const std::optional<std::string>& id,
                                                      std::string_view action,
                                                      std::optional<uint64_t> duration_secs,
                                                      const std::optional<std::string>& title, int64_t now) {
  // Ticking first lets the action see expired timers as Done, so a toggle on one starts it afresh
  // instead of pausing it.
  tick_countdowns(list, now);
  if (action == "quick_start") return quick_start(list, id, duration_secs, title, now);

  // A missing or empty id means the active item.
  const std::string target = (id && !id->empty()) ? *id : list.activeId;
  CountdownItem* item = find_item(list, target);
  // Select is handled before the target check below because a target may be made active but not
  // started, paused or reset.
  if (action == "select") {
    if (item == nullptr) return server::ApiError{400, kNoItem};
    list.activeId = target;
    list.updatedAt = now;
    return std::nullopt;
  }
  if (item == nullptr) return server::ApiError{400, kNoItem};
  if (item->mode == CountdownMode::Target) return server::ApiError{400, "目标日期倒计时不支持启停操作"};
  if (action == "start") {
    start(*item, now);
  } else if (action == "pause") {
    pause(*item, now);
  } else if (action == "reset") {
    reset(*item);
  } else if (action == "toggle") {
    if (item->status == CountdownStatus::Running) pause(*item, now);
    else start(*item, now);
  } else {
    return server::ApiError{400, "不支持的倒计时动作「" + std::string(action) +
                                     "」（start / pause / toggle / reset / select / quick_start）"};
  }
  // Acting on an item also makes it the active one. The refusals above return before this point.
  list.activeId = target;
  list.updatedAt = now;
  return std::nullopt;
}

// Stops at the first problem, going item by item, so the message names the earliest offending
// item.
std::optional<std::string> validate_countdown_config(const CountdownConfig& list) {
  if (list.items.size() > kMaxItems) return "倒计时最多 " + std::to_string(kMaxItems) + " 项";
  for (size_t i = 0; i < list.items.size(); ++i) {
    const CountdownItem& item = list.items[i];
    const std::string_view id = text::trim(item.id);
    // The id limit counts bytes, which equal characters here since valid_id_char admits ASCII
    // alone.
    if (id.empty() || id.size() > kIdMax || !std::all_of(id.begin(), id.end(), valid_id_char))
      return "倒计时 ID「" + item.id + "」无效";
    const std::string_view title = text::trim(item.title);
    // The title limit counts Unicode scalars, so 24 Chinese characters fit although they take 72
    // bytes in UTF-8.
    if (title.empty() || text::scalar_count(title) > kTitleMax || text::has_control(title))
      return std::string("倒计时标题需为 1 ~ 24 个有效字符");
    if (item.mode == CountdownMode::Timer) {
      if (item.durationSecs < kTimerMinSecs || item.durationSecs > kTimerMaxSecs)
        return "定时倒计时「" + std::string(title) + "」时长需在 10 秒 ~ 7 天之间";
    } else if (!item.targetAtMs) {
      return "目标倒计时「" + std::string(title) + "」缺少目标时间";
    }
    // Comparing with the earlier items is enough to find each pair, and the list holds at most six
    // by now.
    for (size_t j = 0; j < i; ++j)
      if (list.items[j].id == item.id) return "倒计时 ID「" + item.id + "」重复";
  }
  return std::nullopt;
}

// Call this after replacing items, so that activeId does not keep naming one that is gone.
void settle_active_id(CountdownConfig& list) {
  for (const auto& item : list.items)
    if (item.id == list.activeId) return;
  list.activeId = list.items.empty() ? std::string() : list.items.front().id;
}

}  // namespace kv::timers
