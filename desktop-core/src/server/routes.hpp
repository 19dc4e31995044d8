// Every area's route registration. build_router (server/routes.cpp) calls each of them.
#pragma once

namespace kv::server {

class Router;

void register_core_routes(Router& router);  // health, state, system
void register_todo_routes(Router& router);      // /api/todos
void register_layout_routes(Router& router);    // /api/layout, /api/screens
void register_overhead_routes(Router& router);  // /api/settings/overhead, /api/overhead/ufo-beam
void register_timer_routes(Router& router);     // /api/pomodoro, /api/countdown, timer settings
void register_deck_routes(Router& router);      // /api/deck, /api/icons, /api/apps
void register_link_routes(Router& router);      // /api/pair/claim, /api/pair/generate, /ws/glasses, /ws/ui
void register_app_routes(Router& router);       // /api/app/settings, /api/app/focus

}  // namespace kv::server
