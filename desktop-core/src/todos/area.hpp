// What the to-do area gives the assembly: /api/todos, the "todos" data source and the
// glasses' messages.
#pragma once

namespace kv::server {
class ClientMessages;
class Router;
class SourceViews;
}

namespace kv::todos {

void register_routes(server::Router& router);

// "todos": the list with the open items first.
void register_source_views(server::SourceViews& views);

// "todo.toggle" and "todo.create".
void register_client_messages(server::ClientMessages& messages);

}  // namespace kv::todos
