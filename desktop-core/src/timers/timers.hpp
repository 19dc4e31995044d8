// The timer operations on the shared state, shared by the HTTP handlers and the client
// messages of the glasses. Each reads the clock once, changes the persisted state
// through the store lock alone (no snapshot), saves, then publishes the new data of the
// custom screens that show it. A success gives the area's view; a failure its ApiError.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "json/value.hpp"
#include "server/api_error.hpp"
#include "storage/records.hpp"
#include "timers/countdown.hpp"
#include "timers/pomodoro.hpp"

namespace kv::server {
class AppState;
}

namespace kv::timers {

using ViewOrError = std::variant<json::Value, server::ApiError>;

// One pomodoro action ("start", "pause", "reset", "skip", "toggle"), the word as given.
ViewOrError apply_pomodoro_action(server::AppState& state, std::string_view action);
// The settings change; a refused patch changes nothing.
ViewOrError update_pomodoro_settings(server::AppState& state, const PomodoroSettingsPatch& patch);

// One countdown action ("start", "pause", "toggle", "reset", "select", "quick_start").
ViewOrError apply_countdown_action(server::AppState& state, const std::optional<std::string>& id,
                                   std::string_view action, std::optional<uint64_t> duration_secs = std::nullopt,
                                   const std::optional<std::string>& title = std::nullopt);
// Replaces the whole countdown list (checked first).
ViewOrError replace_countdown_config(server::AppState& state, CountdownConfig list);

// The timers' data as a custom-screen source shows it right now (what is over already moved
// on in a copy; nothing is saved), and the retro clock settings' view.
json::Value pomodoro_section_view(const server::AppState& state);
json::Value countdown_section_view(const server::AppState& state);
json::Value retro_clock_view(const RetroClockConfig& config);

// Replaces the retro clock settings (checked first); gives the settings' view.
ViewOrError replace_retro_clock_config(server::AppState& state, const RetroClockConfig& config);
std::optional<server::ApiError> check_retro_clock_config(const RetroClockConfig& config);

}  // namespace kv::timers
