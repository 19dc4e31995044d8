/*
 * Connects the two timer messages from the glasses to the shared operations. Each record
 * definition says which fields a message carries, and each handler passes them to the matching
 * apply function and turns its result into a client outcome.
 */
#include "timers/messages.hpp"

#include "json/record.hpp"
#include "server/app_state.hpp"
#include "server/client_messages.hpp"
#include "timers/area.hpp"
#include "timers/timers.hpp"

namespace kv::json {

template <>
struct RecordDef<kv::timers::PomodoroActionMsg> {
  using M = kv::timers::PomodoroActionMsg;
  static constexpr std::string_view name = "PomodoroActionMsg";
  static M init() { return {}; }
  static constexpr auto fields = std::make_tuple(required("action", &M::action));
};

template <>
struct RecordDef<kv::timers::CountdownActionMsg> {
  using M = kv::timers::CountdownActionMsg;
  static constexpr std::string_view name = "CountdownActionMsg";
  static M init() { return {}; }
  // Without an id the action falls on the active item.
  static constexpr auto fields = std::make_tuple(required("action", &M::action), map_default("id", &M::id));
};

}  // namespace kv::json

namespace kv::timers {

using server::AppState;

void register_client_messages(server::ClientMessages& messages) {
  messages.add<PomodoroActionMsg>("pomodoro.action", [](const std::shared_ptr<AppState>& state, PomodoroActionMsg m) {
    return server::client_outcome(apply_pomodoro_action(*state, m.action));
  });
  messages.add<CountdownActionMsg>("countdown.action",
                                   [](const std::shared_ptr<AppState>& state, CountdownActionMsg m) {
                                     // The message carries no duration or title, so a quick_start
                                     // sent this way runs for 900 seconds under the generated
                                     // 15-minute title.
                                     return server::client_outcome(
                                         apply_countdown_action(*state, m.id, m.action, std::nullopt, std::nullopt));
                                   });
}

}  // namespace kv::timers
