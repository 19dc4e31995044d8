// Everything that runs in the server without a request, started in one place.
#pragma once

#include <memory>
#include <vector>

#include "server/app_state.hpp"

namespace kv::dock {

// Starts the app-icon extraction, one relay client per paired device with a relay
// binding, and the nine loops; gives the loops' handles in their fixed order. Call from
// inside the server's runtime.
std::vector<server::TaskHandle> start_background_tasks(std::shared_ptr<server::AppState> state);

}  // namespace kv::dock
