/*
 * Links the feed loops to the custom screens that show their data. A loop asks whether a placed
 * screen needs its feed, works out how long to wait, and sleeps until that time passes, the
 * screens change or the signal is closed. New values go out as one message per placed source. The
 * signal and the set of active feeds live in state.sourceFeeds, which must exist before these
 * functions run, whereas a missing source-view table just means no placed sources.
 */
#include "server/source_data.hpp"

#include <algorithm>
#include <utility>

#include "server/app_state.hpp"
#include "server/broadcast.hpp"
#include "server/messages.hpp"
#include "server/source_views.hpp"

namespace kv::server {

namespace {

std::vector<SourceTarget> placed_sources(const AppState& state, std::string_view source_type) {
  return state.sourceViews ? state.sourceViews->placed(state, source_type) : std::vector<SourceTarget>();
}

}  // namespace

std::set<std::string> placed_custom_ids(const std::vector<Screen>& screens) {
  std::set<std::string> ids;
  // A custom screen without a customId is skipped, and two screens showing the same package give
  // one id.
  for (const Screen& screen : screens)
    if (screen.kind == ScreenKind::Custom && screen.customId) ids.insert(*screen.customId);
  return ids;
}

std::set<std::string> placed_custom_ids(const AppState& state) {
  return state.read_persisted([](const PersistentState& s) { return placed_custom_ids(s.screens); });
}

void publish_custom_source_data(AppState& state, std::string_view source_type, const json::Value& value) {
  // The targets are this call's own copies, so their strings can be moved into the messages; value
  // is reused for each target.
  for (SourceTarget& target : placed_sources(state, source_type))
    state.broadcast->send(make_out_message(CustomData{std::move(target.packageId), std::move(target.sourceName), value}));
}

bool custom_source_in_use(const AppState& state, std::string_view source_type) {
  return !placed_sources(state, source_type).empty();
}

void set_feed_active(const AppState& state, const std::string& feed, bool active) {
  state.sourceFeeds->activeFeeds.with([&](std::set<std::string>& feeds) {
    if (active) feeds.insert(feed);
    else feeds.erase(feed);
  });
}

bool feed_needed(const AppState& state, const std::string& builtin_id, std::string_view source_type) {
  // The source table is asked only when the built-in package itself is not placed.
  const bool active = placed_custom_ids(state).count(builtin_id) > 0 || custom_source_in_use(state, source_type);
  // A negative answer is recorded too, which takes an idle feed out of the set.
  set_feed_active(state, builtin_id, active);
  return active;
}

// With a period of 60, a last attempt at 100 and now at 130, 30 seconds remain. A last attempt at
// 200 is cut to 130, which gives the full 60.
std::chrono::seconds feed_wait(std::optional<int64_t> last_attempt_s, int64_t now_s, int64_t period_s) {
  if (!last_attempt_s || period_s <= 0) return std::chrono::seconds(0);
  const int64_t last = std::min(*last_attempt_s, now_s);
  // now - last >= 0 here; the subtraction is kept in range for any pair of instants.
  const uint64_t since = static_cast<uint64_t>(now_s) - static_cast<uint64_t>(last);
  if (since >= static_cast<uint64_t>(period_s)) return std::chrono::seconds(0);
  // The cast cannot overflow, because since is below period_s here.
  return std::chrono::seconds(period_s - static_cast<int64_t>(since));
}

boost::asio::awaitable<WaitEnd> wait_or_screens_changed(AppState& state, uint64_t& seen,
                                                        std::chrono::steady_clock::duration wait) {
  const auto now = std::chrono::steady_clock::now();
  // Adding a huge wait to now could overflow the clock's range, so a year or more becomes no
  // practical deadline.
  const auto deadline =
      wait >= std::chrono::hours(24 * 365) ? std::chrono::steady_clock::time_point::max() : now + wait;
  const uint64_t before = seen;
  auto changed = state.sourceFeeds->screensChanged.changed_since(before, deadline);
  std::optional<uint64_t> v = co_await std::move(changed);
  if (!v) co_return WaitEnd::Shutdown;
  seen = *v;
  // An unchanged version means that the deadline ended the wait. Both seen and state are
  // references used across the suspension, so the caller must keep them alive until the coroutine
  // ends.
  co_return *v == before ? WaitEnd::Elapsed : WaitEnd::ScreensChanged;
}

boost::asio::awaitable<WaitEnd> wait_screens_changed(AppState& state, uint64_t& seen) {
  auto changed = state.sourceFeeds->screensChanged.changed_since(seen);
  std::optional<uint64_t> v = co_await std::move(changed);
  if (!v) co_return WaitEnd::Shutdown;
  seen = *v;
  co_return WaitEnd::ScreensChanged;
}

}  // namespace kv::server
