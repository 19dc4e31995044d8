/*
 * Keeps the latest agents status in memory and refreshes it by running the disk readers as
 * blocking jobs away from the coroutine. refresh_agents is the shared path: the timer loop, a
 * first request with nothing held and a finished link change all go through it. It replaces the
 * held value and publishes it to the "agents" source when it differs.
 */
#include "agents/agents_status.hpp"

#include <chrono>
#include <exception>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agents/agent_limits.hpp"
#include "agents/area.hpp"
#include "agents/claude_link.hpp"
#include "base/deadline.hpp"
#include "server/runtime.hpp"
#include "server/source_data.hpp"
#include "server/task_end.hpp"

namespace kv::agents {

namespace asio = boost::asio;
using server::ApiError;
using server::AppState;

namespace {

constexpr auto kRefreshPeriod = std::chrono::seconds(60);

}  // namespace

asio::awaitable<json::Value> refresh_agents(std::shared_ptr<AppState> state) {
  AgentsArea& area = agents_area(*state);
  const std::filesystem::path home = area.homeDir;
  const std::filesystem::path data = state->options.dataDir;
  json::Value next;
  try {
    // The job owns copies of both paths, so it does not depend on references into the shared
    // state.
    auto job = [home, data] { return agents_status_value(read_agent_limits(home, data)); };
    next = co_await server::run_blocking(*state->runtime, std::move(job));
  } catch (const std::exception&) {
    // A failed reading replaces the held value too, with both agents null.
    next = agents_status_value(AgentsStatus{});
  }
  // Comparing and replacing happen in one call on the holder. An empty holder counts as changed,
  // so the first reading is published.
  const bool changed = area.overview.with([&](std::optional<json::Value>& held) {
    const bool differs = !held || *held != next;
    held = next;
    return differs;
  });
  if (changed) server::publish_custom_source_data(*state, "agents", next);
  co_return next;
}

asio::awaitable<json::Value> agents_status_json(std::shared_ptr<AppState> state) {
  if (auto held = agents_area(*state).overview.get()) co_return std::move(*held);
  co_return co_await refresh_agents(state);
}

asio::awaitable<std::variant<json::Value, ApiError>> run_claude_statusline_change(std::shared_ptr<AppState> state,
                                                                                bool connect) {
  AgentsArea& area = agents_area(*state);
  ClaudeLinkOptions options;
  options.program = area.teeProgram;
  const std::filesystem::path home = area.homeDir;
  const std::filesystem::path data = state->options.dataDir;
  std::optional<Status> outcome;
  {
    // A second click waits here, suspended, until the first change is done.
    auto permit = co_await area.linkPermit.acquire();
    try {
      auto job = [connect, home, data, options] { return claude_statusline_task(connect, home, data, options); };
      outcome = co_await server::run_blocking(*state->runtime, std::move(job));
    } catch (const std::exception& e) {
      server::report_operation_failure(Error(e.what()));
    } catch (...) {
      server::report_operation_failure(Error("the job ended abnormally"));
    }
  }
  // Still empty when the job threw; that case was reported above. A job that ran but refused gives
  // a 400 with its own error text.
  if (!outcome) co_return server::save_failed_error();
  if (!outcome->ok()) co_return ApiError{400, outcome->error().full()};
  // Reads afresh, because the held value may predate the change. The permit has been released by
  // now.
  co_return co_await refresh_agents(state);
}

void spawn_agents_loop(std::shared_ptr<AppState> state, server::TaskHandle handle) {
  // The loop holds the state weakly between its ticks, so that a stopping server is not
  // kept alive by a loop waiting on its timer.
  auto loop = [](std::weak_ptr<AppState> weak, server::TaskHandle handle) -> asio::awaitable<void> {
    auto next = std::chrono::steady_clock::now();
    while (!handle.stop->requested()) {
      // The strong pointer ends with this if statement, before the sleep. The first refresh runs
      // at once, without waiting a period.
      if (auto state = weak.lock()) (void)co_await refresh_agents(state);
      else co_return;
      // Missed ticks are skipped: the next one falls on the next multiple of the period.
      next = first_deadline_ahead(next, kRefreshPeriod, std::chrono::steady_clock::now());
      if (!co_await handle.stop->sleep_until(next)) co_return;
    }
  };
  auto ex = state->runtime->executor();
  // The lambda captures nothing and takes its state as parameters, which are kept in the coroutine
  // frame. Captures would dangle once this function returns and `loop` is destroyed.
  asio::co_spawn(ex, loop(std::weak_ptr<AppState>(state), std::move(handle)), server::task_end());
}

}  // namespace kv::agents
