// What the timers send after a change: the new data of the placed custom screens that
// show a timer source, and the toasts of ended or skipped phases.
#pragma once

#include <string>
#include <string_view>

#include "json/value.hpp"
#include "server/messages.hpp"

namespace kv::server {
class AppState;
}

namespace kv::timers {

// Sends "custom.data" with `value` for every source of type `source_type` declared by the
// package of a placed custom screen. Takes no lock of the caller's; sends nothing when
// no such screen is placed.
void publish_source_data(server::AppState& state, std::string_view source_type, const json::Value& value);

// A "dock.toast" of 2400 ms to every session.
void broadcast_toast(server::AppState& state, server::ToastLevel level, std::string text);

}  // namespace kv::timers
