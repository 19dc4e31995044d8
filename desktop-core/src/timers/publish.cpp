/*
 * Moves the text into a toast message and sends that through the broadcast held by the app state.
 */
#include "timers/publish.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "server/app_state.hpp"

namespace kv::timers {

void broadcast_toast(server::AppState& state, server::ToastLevel level, std::string text) {
  state.broadcast->send(server::make_out_message(server::Toast{level, std::move(text), 2400}));
}

}  // namespace kv::timers
