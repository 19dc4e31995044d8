// The system tick: a fresh sample every 2 seconds, stored and pushed as "system.tick";
// and the battery reading every 30 seconds. Neither goes through the blocking pool.
#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/deadline.hpp"
#include "server/app_state.hpp"
#include "server/broadcast.hpp"
#include "server/runtime.hpp"
#include "server/task_end.hpp"
#include "system/area.hpp"
#include "system/messages.hpp"

namespace kv::system {

using server::AppState;
using server::TaskHandle;

namespace asio = boost::asio;

void spawn_system_tick_loop(std::shared_ptr<AppState> state, TaskHandle handle) {
  asio::co_spawn(
      state->runtime->executor(),
      [state, handle]() -> asio::awaitable<void> {
        using clock = std::chrono::steady_clock;
        const auto period = std::chrono::seconds(2);
        auto next = clock::now() + period;
        for (;;) {
          const bool go_on = co_await handle.stop->sleep_until(next);
          if (!go_on) break;
          // Missed ticks are skipped: the next deadline is the first one still ahead.
          next = first_deadline_ahead(next + period, period, clock::now());
          const auto battery = system_area(*state).battery.get();
          SystemStats s = system_area(*state).sampler.with([&](SystemSampler& sm) { return sample_system_stats(sm, battery); });
          system_area(*state).stats.set(s);
          state->broadcast->send(server::make_out_message(SystemTick{std::move(s)}));
        }
      },
      server::task_end());
}

void spawn_system_stats_sampler(std::shared_ptr<AppState> state, TaskHandle handle) {
  asio::co_spawn(
      state->runtime->executor(),
      [state, handle]() -> asio::awaitable<void> {
        using clock = std::chrono::steady_clock;
        const auto period = std::chrono::seconds(30);
        auto next = clock::now();  // the first reading is taken at once
        for (;;) {
          const bool go_on = co_await handle.stop->sleep_until(next);
          if (!go_on) break;
          next = first_deadline_ahead(next + period, period, clock::now());
          // A few short reads below /sys: on the pool of short file reads, where no slow
          // work (an outbound request, a long scan) ever queues in front of them.
          const auto root = state->options.systemRoot;
          auto job = [root] { return read_battery(root); };
          auto reading = co_await server::run_on(state->runtime->files(), std::move(job));
          system_area(*state).battery.set(reading);
        }
      },
      server::task_end());
}

}  // namespace kv::system
