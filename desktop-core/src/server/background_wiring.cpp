// Which task of which area runs in each background slot.
#include "server/background_hooks.hpp"
#include "deck/app_icons.hpp"
#include "relay/relay.hpp"
#include "server/background.hpp"
#include "timers/tick.hpp"

namespace kv::server {

// Builds the table on the first call and returns the same const object from then on; callers that
// arrive during that first call wait for it. Slots not assigned here stay empty and get the idle
// loop.
const BackgroundHooks& background_hooks() {
  static const BackgroundHooks hooks = [] {
    BackgroundHooks h;
    h.spawn_app_icon_extraction = deck::spawn_app_icon_extraction;
    h.start_relay_client = relay::start_relay_client;
    h.system_tick_loop = spawn_system_tick_loop;
    h.system_stats_sampler = spawn_system_stats_sampler;
    h.timer_tick_loop = timers::spawn_timer_tick_loop;
    return h;
  }();
  return hooks;
}

}  // namespace kv::server
