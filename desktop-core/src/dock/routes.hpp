// The whole route table: the server's own routes and every area's; and the table of the
// glasses' client messages the areas carry out.
#pragma once

#include <memory>

namespace kv::server {
class ClientMessages;
class Router;
}

namespace kv::dock {

std::shared_ptr<server::Router> build_router();
std::shared_ptr<const server::ClientMessages> build_client_messages();

// POST /api/custom-screens/{id}/preview.
void register_custom_preview_route(server::Router& router);

}  // namespace kv::dock
