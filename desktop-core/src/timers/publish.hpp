// What the timers send after a change besides their data (server/source_data.hpp): the toasts
// of ended or skipped phases.
#pragma once

#include <string>
#include <string_view>

#include "json/value.hpp"
#include "server/messages.hpp"

namespace kv::server {
class AppState;
}

namespace kv::timers {

// A "dock.toast" of 2400 ms to every session.
void broadcast_toast(server::AppState& state, server::ToastLevel level, std::string text);

}  // namespace kv::timers
