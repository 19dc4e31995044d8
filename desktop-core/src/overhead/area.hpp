// What the overhead area gives the assembly: /api/settings/overhead and /api/overhead/ufo-beam.
#pragma once

namespace kv::server {
class Router;
class SourceViews;
}

namespace kv::overhead {

void register_routes(server::Router& router);

}  // namespace kv::overhead
