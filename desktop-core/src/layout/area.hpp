// What the layout area gives the assembly: /api/layout, /api/screens and the glasses' message.
#pragma once

namespace kv::server {
class ClientMessages;
class Router;
class SourceViews;
}

namespace kv::layout {

void register_routes(server::Router& router);

// "layout.update".
void register_client_messages(server::ClientMessages& messages);

}  // namespace kv::layout
