// Builds the shared state: the core, then each area's state in the start-up order.
#pragma once

#include <memory>

#include "base/result.hpp"
#include "server/app_state.hpp"

namespace kv::dock {

// The table of the custom screens' source types and built-in packages, every area's added.
std::shared_ptr<const server::SourceViews> make_source_views();

Result<std::shared_ptr<server::AppState>> app_state_new(server::ServerOptions options,
                                                        std::shared_ptr<server::Runtime> runtime);

}  // namespace kv::dock
