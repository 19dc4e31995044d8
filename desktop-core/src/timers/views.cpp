// Placeholder views until the timers area lands.
#include "server/area_views.hpp"
#include "server/state_store.hpp"

namespace kv::server {
json::Value pomodoro_section_view(const StateStore&) { return json::Value(); }
json::Value countdown_section_view(const StateStore&) { return json::Value(); }
}  // namespace kv::server
