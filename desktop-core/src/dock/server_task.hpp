// The server task: the whole server, from the shared state to the shutdown.
#pragma once

#include <functional>

#include "base/result.hpp"
#include "server/http_server.hpp"

namespace kv::dock {

// Builds the shared state, starts the background tasks, builds the router and serves
// until the shutdown signal is given; then stops serving, cancels the background and
// relay client tasks, closes the listener and sets the stopped flag. Blocks the calling
// thread. Fails when the shared state cannot be built (nothing has been started then).
// `on_serving` runs once the state is loaded and the listener serves (headless, the
// start's line on the standard error stream).
Status run_server_task(server::ServerTask task, std::function<void()> on_serving = {});

}  // namespace kv::dock
