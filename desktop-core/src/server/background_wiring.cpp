// Which task of which area runs in each background slot.
#include "server/background_hooks.hpp"
#include "server/background.hpp"

namespace kv::server {

const BackgroundHooks& background_hooks() {
  static const BackgroundHooks hooks = [] {
    BackgroundHooks h;
    h.system_tick_loop = spawn_system_tick_loop;
    return h;
  }();
  return hooks;
}

}  // namespace kv::server
