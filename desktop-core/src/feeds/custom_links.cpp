// TEMPORARY stand-ins; see custom_links.hpp.
#include "feeds/custom_links.hpp"

#include <algorithm>
#include <set>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "custom/area.hpp"
#include "custom/package.hpp"
#include "server/app_state.hpp"
#include "server/messages.hpp"

namespace kv::custom {

namespace asio = boost::asio;

namespace {

// Collects the ids first in a set, so a package placed on several screens is looked up once and
// the pairs come out ascending by id. Within a package they keep its own source order. With ids
// "b", "a", "b" placed, "a" is searched before "b", each once.
std::vector<std::pair<std::string, std::string>> placed_sources(const server::AppState& state,
                                                                std::string_view type) {
  std::set<std::string> ids;
  for (const auto& screen : state.persisted().screens)
    if (screen.kind == ScreenKind::Custom && screen.customId) ids.insert(*screen.customId);
  std::vector<std::pair<std::string, std::string>> out;
  custom_area(state).screens.with([&](const CustomScreenStore& store) {
    for (const auto& id : ids) {
      auto it = store.packages.find(id);
      // A placed id may have no store entry, or an entry without a package; both are skipped,
      // since the sources are read through that package.
      if (it == store.packages.end() || !it->second.package) continue;
      for (const auto& s : it->second.package->sources)
        if (data_source_kind_name(s.kind) == type) out.emplace_back(id, s.name);
    }
  });
  return out;
}

// True only if a custom screen names the id and the store also has an entry for it. The first
// matching screen settles the answer, because the store lookup depends on the id alone. A screen
// without a customId never matches.
bool placed(const server::AppState& state, const std::string& id) {
  for (const auto& screen : state.persisted().screens)
    if (screen.kind == ScreenKind::Custom && screen.customId == id) {
      return custom_area(state).screens.with(
          [&](const CustomScreenStore& store) { return store.packages.count(id) > 0; });
    }
  return false;
}

}  // namespace

// Sends one message per placed package and matching source, each with the same value; if none is
// placed, nothing is sent.
void publish_custom_source_data(server::AppState& state, std::string_view source_type, const json::Value& value) {
  for (auto& [id, source] : placed_sources(state, source_type))
    state.broadcast->send(server::make_out_message(server::CustomData{std::move(id), std::move(source), value}));
}

bool custom_source_in_use(const server::AppState& state, std::string_view source_type) {
  return !placed_sources(state, source_type).empty();
}

void set_feed_active(const server::AppState& state, const std::string& feed, bool active) {
  custom_area(state).activeFeeds.with([&](std::set<std::string>& s) {
    if (active) s.insert(feed);
    else s.erase(feed);
  });
}

bool feed_needed(const server::AppState& state, const std::string& builtin_id, std::string_view source_type) {
  // The source lookup runs only when the built-in package is not placed. The result is recorded
  // either way, so a feed no longer needed also leaves the active set.
  const bool needed = placed(state, builtin_id) || custom_source_in_use(state, source_type);
  set_feed_active(state, builtin_id, needed);
  return needed;
}

std::chrono::seconds feed_wait(std::optional<int64_t> last_attempt_s, int64_t now_s, int64_t period_s) {
  if (!last_attempt_s) return std::chrono::seconds(0);
  // A last attempt later than now, as after the clock is set back, counts as now, so the wait
  // never exceeds one period. With period 60 and now 130, last 100 gives 30, last 500 gives 60,
  // and last 50 gives 0 through the lower bound.
  const int64_t last = std::min(*last_attempt_s, now_s);
  return std::chrono::seconds(std::max<int64_t>(0, last + period_s - now_s));
}

// Polls rather than being woken: each pass checks the stop flag, then the version, then the
// deadline. A stop therefore wins over a change, and a change over an elapsed wait. A zero wait
// returns without suspending.
asio::awaitable<WaitEnd> wait_or_screens_changed(server::AppState& state, uint64_t& seen,
                                                 std::chrono::steady_clock::duration wait,
                                                 const std::atomic<bool>* stop) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  asio::steady_timer t(co_await asio::this_coro::executor);
  for (;;) {
    if (stop && stop->load()) co_return WaitEnd::Shutdown;
    const uint64_t v = custom_area(state).screensChanged.version();
    if (v > seen) {
      // Moved forward only when a change is reported, so after Elapsed or Shutdown an unseen
      // change still ends the next wait.
      seen = v;
      co_return WaitEnd::ScreensChanged;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) co_return WaitEnd::Elapsed;
    // Sleeps 50 ms at most, which bounds how late a stop or a change is noticed; the deadline
    // shortens the last sleep.
    t.expires_at(std::min(deadline, now + std::chrono::milliseconds(50)));
    co_await t.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<WaitEnd> wait_screens_changed(server::AppState& state, uint64_t& seen,
                                              const std::atomic<bool>* stop) {
  for (;;) {
    WaitEnd e = co_await wait_or_screens_changed(state, seen, std::chrono::hours(24), stop);
    // A day passing means nothing here, so the wait just starts again with the same `seen`.
    if (e != WaitEnd::Elapsed) co_return e;
  }
}

Result<std::string> read_response_limited(const server::HttpClient& client, server::HttpFetchRequest request,
                                          uint64_t cap) {
  request.max_body_bytes = cap;
  auto r = client.fetch(request);
  if (!r.ok()) {
    const std::string& m = r.error().message;
    // The size failure is matched by its exact text, timeouts by a fragment. The cap is shown in
    // whole KB, rounded down: 262144 gives 256.
    if (m == "response body too large") return Error("响应超过 " + std::to_string(cap / 1024) + " KB");
    if (m.find("timed out") != std::string::npos || m.find("Timeout") != std::string::npos)
      return Error(std::string("请求超时"));
    return Error(std::string("网络请求失败"));
  }
  if (r->status < 200 || r->status > 299) return Error("HTTP " + std::to_string(r->status));
  return std::move(r->body);
}

}  // namespace kv::custom
