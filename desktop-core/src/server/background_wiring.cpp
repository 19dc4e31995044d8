// Which task of which area runs in each background slot.
#include "server/background_hooks.hpp"
#include "server/background.hpp"

namespace kv::server {

const BackgroundHooks& background_hooks() {
  static const BackgroundHooks hooks = [] {
    BackgroundHooks h;
    h.system_tick_loop = spawn_system_tick_loop;
    h.system_stats_sampler = spawn_system_stats_sampler;
    return h;
  }();
  return hooks;
}

}  // namespace kv::server
