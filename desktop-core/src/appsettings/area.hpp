// What the app-settings area gives the assembly: /api/app/settings and /api/app/focus.
#pragma once

namespace kv::server {
class Router;
class SourceViews;
}

namespace kv::appsettings {

void register_routes(server::Router& router);

}  // namespace kv::appsettings
