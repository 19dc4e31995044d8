// Every area's route registration. build_router (server/routes.cpp) calls each of them.
#pragma once

namespace kv::server {

class Router;

void register_core_routes(Router& router);  // health, state, system

}  // namespace kv::server
