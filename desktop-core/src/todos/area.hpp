// What the to-do area gives the assembly: /api/todos and the "todos" data source.
#pragma once

namespace kv::server {
class Router;
class SourceViews;
}

namespace kv::todos {

void register_routes(server::Router& router);

// "todos": the list with the open items first.
void register_source_views(server::SourceViews& views);

}  // namespace kv::todos
