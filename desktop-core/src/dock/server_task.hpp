// The server task: the whole server, from the shared state to the shutdown.
#pragma once

#include "base/result.hpp"
#include "server/http_server.hpp"

namespace kv::dock {

// Builds the shared state, starts the background tasks, builds the router and serves
// until the shutdown signal is given; then stops serving, cancels the background and
// relay client tasks, closes the listener and sets the stopped flag. Blocks the calling
// thread. Fails when the shared state cannot be built (nothing has been started then).
Status run_server_task(server::ServerTask task);

}  // namespace kv::dock
