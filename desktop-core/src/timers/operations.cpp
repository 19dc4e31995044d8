/*
 * Carries out timer changes on the application state and tells clients about them. Each operation
 * alters a draft inside state.change with publish set to false, then publishes the fresh view
 * itself once the change has succeeded. Refusals and failed changes return an error and publish
 * nothing.
 */
#include <utility>

#include "base/clock.hpp"
#include "server/app_state.hpp"
#include "server/source_data.hpp"
#include "timers/publish.hpp"
#include "timers/timers.hpp"

namespace kv::timers {

using server::ApiError;

// One instant serves both the step and the view, so the two cannot disagree about the time left.
ViewOrError apply_pomodoro_action(server::AppState& state, std::string_view action) {
  const int64_t now = now_ms();
  PomodoroStep step;
  json::Value view;
  // A catch-up made before an unknown word is refused is saved all the same.
  auto failed = server::error_of(state.change<std::monostate>(
      {.publish = false}, [&](PersistentState& draft) -> server::Done {
        // The step's error is carried out through step rather than returned from the callback,
        // because a returned error would make the change itself fail and lose the catch-up.
        step = pomodoro_action_step(draft.pomodoro, action, now);
        if (!step.error) view = pomodoro_view(draft.pomodoro, now);
        return std::monostate{};
      }));
  // A failed change is reported ahead of a refused action.
  if (failed) return *failed;
  if (step.error) return *step.error;
  server::publish_custom_source_data(state, "pomodoro", view);
  if (step.toast) broadcast_toast(state, server::ToastLevel::info, std::move(*step.toast));
  return view;
}

ViewOrError update_pomodoro_settings(server::AppState& state, const PomodoroSettingsPatch& patch) {
  // Every field is checked before any is applied: a refused patch leaves the state alone.
  if (auto refused = check_pomodoro_settings(patch)) return *refused;
  const int64_t now = now_ms();
  json::Value view;
  auto failed = server::error_of(state.change<std::monostate>(
      {.publish = false}, [&](PersistentState& draft) -> server::Done {
        apply_pomodoro_settings(draft.pomodoro, patch, now);
        // The view is built from the draft after the patch, so it shows the new settings.
        view = pomodoro_view(draft.pomodoro, now);
        return std::monostate{};
      }));
  if (failed) return *failed;
  server::publish_custom_source_data(state, "pomodoro", view);
  return view;
}

ViewOrError apply_countdown_action(server::AppState& state, const std::optional<std::string>& id,
                                   std::string_view action, std::optional<uint64_t> duration_secs,
                                   const std::optional<std::string>& title) {
  const int64_t now = now_ms();
  std::optional<ApiError> refused;
  json::Value view;
  // Timers ended by the tick before a refused action stay ended and are saved.
  auto failed = server::error_of(state.change<std::monostate>(
      {.publish = false}, [&](PersistentState& draft) -> server::Done {
        // As with the pomodoro, the refusal leaves through a captured variable and the callback
        // still succeeds.
        refused = countdown_action_step(draft.countdown, id, action, duration_secs, title, now);
        if (!refused) view = countdown_view(draft.countdown, now);
        return std::monostate{};
      }));
  if (failed) return *failed;
  if (refused) return *refused;
  server::publish_custom_source_data(state, "countdown", view);
  return view;
}

// Validation comes first because settling activeId relies on usable ids. The list is a private
// copy, so it can be adjusted before it is stored.
ViewOrError replace_countdown_config(server::AppState& state, CountdownConfig list) {
  if (auto message = validate_countdown_config(list)) return ApiError{400, std::move(*message)};
  settle_active_id(list);
  const int64_t now = now_ms();
  // The server's time replaces whatever updatedAt the caller sent. It must be set before the view
  // is built, which copies it.
  list.updatedAt = now;
  json::Value view = countdown_view(list, now);
  auto failed = server::error_of(state.change<std::monostate>(
      {.publish = false}, [&](PersistentState& draft) -> server::Done {
        draft.countdown = list;
        return std::monostate{};
      }));
  if (failed) return *failed;
  server::publish_custom_source_data(state, "countdown", view);
  return view;
}

// The comparison is exact, so different case or added blanks are refused.
std::optional<ApiError> check_retro_clock_config(const RetroClockConfig& c) {
  if (c.style != "hybrid" && c.style != "analog" && c.style != "flip")
    return ApiError{400, "时钟样式必须是 hybrid、analog 或 flip"};
  if (c.motion != "sweep" && c.motion != "tick") return ApiError{400, "走针方式必须是 sweep 或 tick"};
  return std::nullopt;
}

// The view depends on the configuration alone, with no instant involved, so it can be built after
// the change has succeeded.
ViewOrError replace_retro_clock_config(server::AppState& state, const RetroClockConfig& config) {
  if (auto refused = check_retro_clock_config(config)) return *refused;
  auto failed = server::error_of(state.change<std::monostate>(
      {.publish = false}, [&](PersistentState& draft) -> server::Done {
        draft.retroClock = config;
        return std::monostate{};
      }));
  if (failed) return *failed;
  json::Value view = retro_clock_view(config);
  server::publish_custom_source_data(state, "retro_clock", view);
  return view;
}

}  // namespace kv::timers
