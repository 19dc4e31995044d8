// The whole route table: the server's own routes and every area's.
#pragma once

#include <memory>

namespace kv::server {
class Router;
}

namespace kv::dock {

std::shared_ptr<server::Router> build_router();

// POST /api/custom-screens/{id}/preview.
void register_custom_preview_route(server::Router& router);

}  // namespace kv::dock
