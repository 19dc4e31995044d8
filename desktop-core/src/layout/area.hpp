// What the layout area gives the assembly: /api/layout and /api/screens.
#pragma once

namespace kv::server {
class Router;
class SourceViews;
}

namespace kv::layout {

void register_routes(server::Router& router);

}  // namespace kv::layout
