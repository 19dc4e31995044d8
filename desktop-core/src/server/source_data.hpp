// What the areas that feed custom-screen data sources share: a new value of a source type
// sent to the placed screens that show it, the rule by which a feed loop decides whether a
// placed screen needs it, and the signal of a change of the placed screens. The packages
// themselves stay with their area, which tells the source-view table (SourceViews::
// set_placement) which placed sources have which type.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/locked.hpp"
#include "json/value.hpp"
#include "server/async_sync.hpp"
#include "storage/records.hpp"

namespace kv::server {

class AppState;

// The run-time part, made with the state (load_app_state) and reached as state.sourceFeeds.
struct SourceFeeds {
  // Raised when the placed screens or the installed packages change; wakes the data
  // poller and the feed loops. Closed at shutdown, which ends every wait on it.
  ChangeSignal screensChanged;
  // The feeds whose loops run now ("http" and the built-in feed package ids).
  Locked<std::set<std::string>> activeFeeds;
};

// The ids of the packages that placed screens of kind custom show, sorted, each once.
std::set<std::string> placed_custom_ids(const std::vector<Screen>& screens);
// The same of the current persisted record.
std::set<std::string> placed_custom_ids(const AppState& state);

// Sends "custom.data" with `value` for every source of type `source_type` of every placed,
// installed package (placed ids ascending, sources in package order). Never fails; sends
// nothing when no placed package declares that type.
void publish_custom_source_data(AppState& state, std::string_view source_type, const json::Value& value);

// Whether a placed, installed package declares a source of this type (hidden or not).
bool custom_source_in_use(const AppState& state, std::string_view source_type);

// Puts the feed name into the active-feeds set (health's "activeFeeds") or takes it out.
void set_feed_active(const AppState& state, const std::string& feed, bool active);

// The activity rule of a feed loop: its built-in package is placed, or a placed package
// declares a source of its type. Records the answer under the package id and gives it.
bool feed_needed(const AppState& state, const std::string& builtin_id, std::string_view source_type);

// How long a feed loop waits before its next attempt: until the last attempt plus the
// period, by the wall clock in whole seconds. A last attempt that lies in the future (the
// clock went back) counts as now, so no wait is ever longer than the period; no attempt
// yet, or one a period or more ago, gives zero.
std::chrono::seconds feed_wait(std::optional<int64_t> last_attempt_s, int64_t now_s, int64_t period_s);

// The end of a feed loop's wait.
enum class WaitEnd { Elapsed, ScreensChanged, Shutdown };
// Waits `wait` or until the placed screens change after version `seen`, whichever comes
// first; `seen` moves to the version that ended the wait.
boost::asio::awaitable<WaitEnd> wait_or_screens_changed(AppState& state, uint64_t& seen,
                                                        std::chrono::steady_clock::duration wait);
// Waits until the placed screens change after `seen` (no time limit).
boost::asio::awaitable<WaitEnd> wait_screens_changed(AppState& state, uint64_t& seen);

}  // namespace kv::server
