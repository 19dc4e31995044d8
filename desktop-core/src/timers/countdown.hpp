// The countdown list as pure functions of the list and one instant: remaining time,
// display texts, the tick that ends timers, the view, the six actions and the checks of
// a replaced list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.hpp"
#include "json/value.hpp"
#include "server/api_error.hpp"
#include "storage/records.hpp"

namespace kv::timers {

// The body of POST /api/countdown/action; null counts as missing.
struct CountdownActionInput {
  std::string action;
  std::optional<std::string> id;
  std::optional<uint64_t> durationSecs;
  std::optional<std::string> title;
};

// Whole seconds left in the item at `now`.
uint64_t countdown_remaining_secs(const CountdownItem& item, int64_t now);
// Whether the item is over at `now`.
bool countdown_finished(const CountdownItem& item, int64_t now);
// The status a client sees at `now`.
CountdownStatus countdown_status_now(const CountdownItem& item, int64_t now);
// "00:00", "MM:SS", "HH:MM:SS" or "{days}D HH:MM".
std::string countdown_display_text(uint64_t secs, bool finished);

// Ends every running timer whose deadline has passed; one "倒计时结束：{title}" per ended
// timer, in list order. The list's updatedAt moves only when a timer ended.
std::vector<std::string> tick_countdowns(CountdownConfig& list, int64_t now);

// Whether a timer of the list is running.
bool countdown_timer_running(const CountdownConfig& list);

json::Value countdown_view(const CountdownConfig& list, int64_t now);
// The first instant after `now` at which the view of the stored list (ticked first, as a
// data source shows it) may differ from its view at `now`: the next change of the seconds
// left of a running timer or a target, the next millisecond while an ended timer is not
// stored yet, never when nothing runs.
int64_t countdown_view_changes(const CountdownConfig& stored, int64_t now);

// The title a quick timer of `secs` seconds gets when none is given.
std::string quick_timer_title(uint64_t secs);

// One action on the list at `now`: the tick first, then the action. On a failure only the
// tick has changed the list.
std::optional<server::ApiError> countdown_action_step(CountdownConfig& list, const std::optional<std::string>& id,
                                                      std::string_view action,
                                                      std::optional<uint64_t> duration_secs,
                                                      const std::optional<std::string>& title, int64_t now);

// The first limit a replaced list breaks, as its message.
std::optional<std::string> validate_countdown_config(const CountdownConfig& list);
// activeId kept when it names an item, else the first item's id, else "".
void settle_active_id(CountdownConfig& list);

}  // namespace kv::timers

KV_JSON_DECLARE_CODEC(kv::timers::CountdownActionInput);
