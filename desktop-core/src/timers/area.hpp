// What the timers area gives the assembly: its routes, the glasses' messages, its data sources
// and its tick.
#pragma once

namespace kv::server {
class ClientMessages;
class Router;
class SourceViews;
}

namespace kv::timers {

void register_routes(server::Router& router);

// "pomodoro.action" and "countdown.action".
void register_client_messages(server::ClientMessages& messages);

// "pomodoro", "countdown" and "retro_clock", with their built-in packages.
void register_source_views(server::SourceViews& views);

}  // namespace kv::timers
