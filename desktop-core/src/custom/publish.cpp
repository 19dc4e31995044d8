/*
 * Passes a new value of a source type on to the placed packages that use it, and helps the feeds
 * behind such values decide whether to run and how long to sleep. The placed ids and the package
 * store together tell who uses a type, and feed_needed records the answer in activeFeeds. The two
 * waits end early when the placed screens change or their signal closes.
 */
#include "custom/publish.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "custom/area.hpp"
#include "custom/entries.hpp"
#include "custom/package.hpp"
#include "server/app_state.hpp"
#include "server/messages.hpp"

namespace kv::custom {

void publish_custom_source_data(server::AppState& state, std::string_view source_type, const json::Value& value) {
  const std::set<std::string> ids = placed_custom_ids(state);
  if (ids.empty()) return;
  std::vector<std::pair<std::string, std::string>> targets;  // (package id, source name)
  custom_area(state).screens.with([&](const CustomScreenStore& store) {
    for (const auto& id : ids) {
      auto it = store.packages.find(id);
      if (it == store.packages.end() || !it->second.package) continue;
      for (const DataSource& src : it->second.package->sources)
        if (data_source_kind_name(src.kind) == source_type) targets.emplace_back(id, src.name);
    }
  });
  // Sent after the `with` call has returned, so no message is built or sent while the store is in
  // use. A package with two matching sources gets two messages.
  for (auto& target : targets)
    state.broadcast->send(
        server::make_out_message(server::CustomData{std::move(target.first), std::move(target.second), value}));
}

bool custom_source_in_use(const server::AppState& state, std::string_view source_type) {
  const std::set<std::string> ids = placed_custom_ids(state);
  if (ids.empty()) return false;
  return custom_area(state).screens.with([&](const CustomScreenStore& store) {
    for (const auto& id : ids) {
      auto it = store.packages.find(id);
      // A placed id may have no entry in the store, or an entry without a package; neither counts
      // as use.
      if (it == store.packages.end() || !it->second.package) continue;
      for (const DataSource& src : it->second.package->sources)
        if (data_source_kind_name(src.kind) == source_type) return true;
    }
    return false;
  });
}

void set_feed_active(const server::AppState& state, const std::string& feed, bool active) {
  custom_area(state).activeFeeds.with([&](std::set<std::string>& feeds) {
    if (active) feeds.insert(feed);
    else feeds.erase(feed);
  });
}

// More than a query: each call also stores its answer in activeFeeds.
bool feed_needed(const server::AppState& state, const std::string& builtin_id, std::string_view source_type) {
  const bool active = placed_custom_ids(state).count(builtin_id) > 0 || custom_source_in_use(state, source_type);
  set_feed_active(state, builtin_id, active);
  return active;
}

std::chrono::seconds feed_wait(std::optional<int64_t> last_attempt_s, int64_t now_s, int64_t period_s) {
  if (!last_attempt_s || period_s <= 0) return std::chrono::seconds(0);
  // A last attempt later than now counts as made now: last 200, now 130 and period 60 wait the
  // full 60. With last 100 the wait is 30.
  const int64_t last = std::min(*last_attempt_s, now_s);
  // now - last >= 0 here; the subtraction is kept in range for any pair of instants.
  const uint64_t since = static_cast<uint64_t>(now_s) - static_cast<uint64_t>(last);
  if (since >= static_cast<uint64_t>(period_s)) return std::chrono::seconds(0);
  // `since` is below period_s here, so the cast fits and the result is at least one second.
  return std::chrono::seconds(period_s - static_cast<int64_t>(since));
}

boost::asio::awaitable<WaitEnd> wait_or_screens_changed(server::AppState& state, uint64_t& seen,
                                                        std::chrono::steady_clock::duration wait) {
  const auto now = std::chrono::steady_clock::now();
  // Adding a huge wait to `now` could overflow the clock's range, so a year or more becomes the
  // latest possible instant.
  const auto deadline =
      wait >= std::chrono::hours(24 * 365) ? std::chrono::steady_clock::time_point::max() : now + wait;
  const uint64_t before = seen;
  std::optional<uint64_t> v = co_await custom_area(state).screensChanged.changed_since(before, deadline);
  if (!v) co_return WaitEnd::Shutdown;
  seen = *v;
  // An unchanged version means that the deadline passed without a change of screens.
  co_return *v == before ? WaitEnd::Elapsed : WaitEnd::ScreensChanged;
}

boost::asio::awaitable<WaitEnd> wait_screens_changed(server::AppState& state, uint64_t& seen) {
  std::optional<uint64_t> v = co_await custom_area(state).screensChanged.changed_since(seen);
  if (!v) co_return WaitEnd::Shutdown;
  seen = *v;
  co_return WaitEnd::ScreensChanged;
}

}  // namespace kv::custom
