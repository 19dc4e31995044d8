/*
 * Polls the http sources of the placed packages in one coroutine that runs until the screens
 * signal closes. Each pass collects the jobs afresh, drops what is kept for sources no longer
 * placed, starts the due fetches and sleeps until the next due time or a change of screens. The
 * schedule belongs to the loop; plan_http_pass both reads and stamps it.
 */
#include "custom/poll.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>

#include "custom/area.hpp"
#include "custom/entries.hpp"
#include "custom/package.hpp"
#include "server/app_state.hpp"
#include "server/runtime.hpp"
#include "server/source_data.hpp"
#include "server/task_end.hpp"

namespace kv::custom {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

PassPlan plan_http_pass(const std::vector<HttpSourceJob>& jobs, FetchSchedule& schedule, Clock::time_point now,
                        Clock::duration second) {
  PassPlan plan;
  plan.wait = std::chrono::duration_cast<Clock::duration>(second * 86400);
  for (size_t i = 0; i < jobs.size(); ++i) {
    const HttpSourceJob& job = jobs[i];
    const auto interval = std::chrono::duration_cast<Clock::duration>(second * static_cast<int64_t>(job.intervalSecs));
    auto it = schedule.find({job.packageId, job.sourceName});
    // With an interval of 60 and a last start at second 100, second 130 leaves a wait of 30 and
    // second 160 is due.
    if (it == schedule.end() || it->second + interval <= now) {
      // The stamp is `now`, not the old stamp plus the interval, so a late pass is not followed by
      // extra ones to catch up. It is set before the fetch has run, so a failed fetch waits its
      // interval too.
      schedule[{job.packageId, job.sourceName}] = now;
      plan.due.push_back(i);
      plan.wait = std::min(plan.wait, interval);
    } else {
      plan.wait = std::min(plan.wait, it->second + interval - now);
    }
  }
  return plan;
}

std::vector<HttpSourceJob> collect_http_jobs(const server::AppState& state) {
  std::vector<HttpSourceJob> jobs;
  for (PlacedSource& placed : placed_sources(state)) {
    DataSource& src = placed.source;
    if (src.is_http())
      jobs.push_back(HttpSourceJob{std::move(placed.packageId), std::move(src.name), std::move(src.url),
                                   std::move(src.headers), src.interval_secs});
  }
  return jobs;
}

asio::awaitable<void> custom_data_loop(std::shared_ptr<server::AppState> state) {
  CustomArea& area = custom_area(*state);
  area.dataLoopRunning.store(true);
  // Read before the jobs are first collected, so a change of screens in between is still newer
  // than `seen` and is not slept through.
  uint64_t seen = state->sourceFeeds->screensChanged.version();
  FetchSchedule schedule;
  // The address and headers each source was last fetched with.
  std::map<std::pair<std::string, std::string>, std::pair<std::string, std::vector<std::pair<std::string, std::string>>>>
      fetched_as;
  for (;;) {
    std::vector<HttpSourceJob> jobs = collect_http_jobs(*state);
    std::set<std::pair<std::string, std::string>> wanted;
    for (const auto& j : jobs) {
      const std::pair<std::string, std::string> key{j.packageId, j.sourceName};
      wanted.insert(key);
      // A source that now asks elsewhere (a reinstalled package) is due at once.
      auto definition = std::make_pair(j.url, j.headers);
      auto known = fetched_as.find(key);
      // The interval is not part of the definition: a source that changes only its interval keeps
      // its stamp and is due by the new interval.
      if (known != fetched_as.end() && known->second != definition) schedule.erase(key);
      fetched_as[key] = std::move(definition);
    }
    // A source no longer placed loses its value and its turn: placed again, it is
    // fetched at once rather than showing nothing until its interval has passed.
    area.data.with([&](CustomDataMap& m) { std::erase_if(m, [&](const auto& e) { return !wanted.count(e.first); }); });
    std::erase_if(schedule, [&](const auto& e) { return !wanted.count(e.first); });
    std::erase_if(fetched_as, [&](const auto& e) { return !wanted.count(e.first); });
    server::set_feed_active(*state, "http", !jobs.empty());

    server::WaitEnd end;
    if (jobs.empty()) {
      end = co_await server::wait_screens_changed(*state, seen);
    } else {
      PassPlan plan = plan_http_pass(jobs, schedule, Clock::now(), std::chrono::nanoseconds(area.pollSecondNs.load()));
      // Started without waiting for the result, so a slow source holds up neither the others nor
      // the loop.
      for (size_t i : plan.due)
        asio::co_spawn(state->runtime->executor(), fetch_custom_source(state, jobs[i]), server::task_end());
      end = co_await server::wait_or_screens_changed(*state, seen, plan.wait);
    }
    if (end == server::WaitEnd::Shutdown) break;
  }
  area.dataLoopRunning.store(false);
}

// Aborting closes the signal and lets the loop end by itself. The handle holds a weak pointer and
// so does not keep the state alive; the running coroutine does, through its own shared pointer.
void spawn_custom_data_loop(std::shared_ptr<server::AppState> state, server::TaskHandle& handle) {
  std::weak_ptr<server::AppState> weak = state;
  handle.abortFn = [weak] {
    if (auto s = weak.lock()) s->sourceFeeds->screensChanged.close();
  };
  asio::co_spawn(state->runtime->executor(), custom_data_loop(state), server::task_end());
}

}  // namespace kv::custom
