#include "dock/background.hpp"

#include <chrono>
#include <functional>

#include <boost/asio/co_spawn.hpp>

#include "agents/area.hpp"
#include "custom/area.hpp"
#include "deck/area.hpp"
#include "link/area.hpp"
#include "news/area.hpp"
#include "ota/area.hpp"
#include "server/runtime.hpp"
#include "server/task_end.hpp"
#include "stocks/area.hpp"
#include "system/area.hpp"
#include "timers/area.hpp"
#include "weather/area.hpp"

namespace kv::dock {

namespace asio = boost::asio;
using server::AppState;
using server::TaskHandle;

namespace {

// A spawner may set the handle's abort step.
using LoopSpawner = std::function<void(std::shared_ptr<AppState>, TaskHandle&)>;

// A loop that waits for shutdown and does nothing: a slot of the fixed order that no area
// fills, whose data stays empty.
void spawn_idle_loop(std::shared_ptr<AppState> state, TaskHandle handle) {
  asio::co_spawn(
      state->runtime->executor(),
      [state, handle]() -> asio::awaitable<void> {
        bool go_on = true;
        while (go_on) go_on = co_await handle.stop->sleep_until(std::chrono::steady_clock::now() + std::chrono::hours(1));
      },
      server::task_end());
}

}  // namespace

std::vector<TaskHandle> start_background_tasks(std::shared_ptr<AppState> state) {
  deck::spawn_app_icon_extraction(state);
  link::start_relay_clients(state);

  // The loops in their fixed order: system tick, battery, agents, weather, stocks, news,
  // timers, custom-screen data, update check.
  const LoopSpawner loops[9] = {system::spawn_system_tick_loop, system::spawn_system_stats_sampler,
                                agents::spawn_agents_loop, weather::spawn_weather_refresh_loop,
                                stocks::spawn_stocks_refresh_loop, news::spawn_news_refresh_loop,
                                timers::spawn_timer_tick_loop, custom::spawn_custom_data_loop,
                                ota::spawn_auto_check_loop};
  std::vector<TaskHandle> handles;
  for (const auto& spawn : loops) {
    TaskHandle h;
    if (spawn) spawn(state, h);
    else spawn_idle_loop(state, h);
    handles.push_back(h);
  }
  return handles;
}

}  // namespace kv::dock
