/*
 * Starts the work that runs without requests: the icon extraction, a relay client for each device
 * with a relay binding, then the loops, whose handles go back to the caller. An empty hook skips
 * either of the first two, while an empty loop slot gets a loop that waits for its stop flag, so
 * the number and order of the handles do not depend on the wiring.
 */
#include "server/background.hpp"

#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/background_hooks.hpp"

namespace kv::server {

namespace asio = boost::asio;

namespace {

// A loop that waits for shutdown and does nothing: the area that would run here is not
// part of this build, and its data stays empty.
void spawn_idle_loop(std::shared_ptr<AppState> state, TaskHandle handle) {
  asio::co_spawn(
      state->runtime->executor(),
      [state, handle]() -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor);
        // The flag is looked at once a second, so the loop ends up to about a second after the
        // stop request.
        while (!handle.stopRequested->load()) {
          t.expires_after(std::chrono::seconds(1));
          co_await t.async_wait(asio::use_awaitable);
        }
      },
      asio::detached);
}

}  // namespace

std::vector<TaskHandle> start_background_tasks(std::shared_ptr<AppState> state) {
  const BackgroundHooks& hooks = background_hooks();
  if (hooks.spawn_app_icon_extraction) hooks.spawn_app_icon_extraction(state);

  PersistentState copy = state->persisted();
  if (hooks.start_relay_client) {
    // The bindings are moved out of the local copy, so the persisted state keeps its own.
    for (auto& device : copy.devices)
      if (device.relay) hooks.start_relay_client(state, std::move(*device.relay));
  }

  std::vector<TaskHandle> handles;
  const LoopSpawner loops[9] = {hooks.system_tick_loop,  hooks.system_stats_sampler, hooks.agents_loop,
                                hooks.weather_refresh_loop, hooks.stocks_refresh_loop, hooks.news_refresh_loop,
                                hooks.timer_tick_loop,   hooks.custom_data_loop,     hooks.ota_auto_check_loop};
  for (const auto& spawn : loops) {
    TaskHandle h;
    if (spawn) spawn(state, h);
    else spawn_idle_loop(state, h);
    handles.push_back(h);
  }
  return handles;
}

}  // namespace kv::server
