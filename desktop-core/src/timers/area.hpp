// What the timers area gives the assembly: its routes, the glasses' messages, its data sources
// and its tick.
#pragma once

#include <memory>

namespace kv::server {
class AppState;
class ClientMessages;
class Router;
class SourceViews;
struct TaskHandle;
}  // namespace kv::server

namespace kv::timers {

void register_routes(server::Router& router);

// "pomodoro.action" and "countdown.action".
void register_client_messages(server::ClientMessages& messages);

// "pomodoro", "countdown" and "retro_clock", with their built-in packages.
void register_source_views(server::SourceViews& views);

// Starts the timer tick (timers/tick.hpp) on the runtime; it ends as soon as the handle is
// aborted.
void spawn_timer_tick_loop(std::shared_ptr<server::AppState> state, server::TaskHandle handle);

}  // namespace kv::timers
