// What the overhead area gives the assembly: /api/settings/overhead, /api/overhead/ufo-beam and
// the glasses' message.
#pragma once

namespace kv::server {
class ClientMessages;
class Router;
class SourceViews;
}

namespace kv::overhead {

void register_routes(server::Router& router);

// "overhead.update".
void register_client_messages(server::ClientMessages& messages);

}  // namespace kv::overhead
