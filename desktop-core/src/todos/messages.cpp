/*
 * Turns the glasses' two to-do messages into typed records and passes them on to the shared list
 * operations. A new item from the glasses therefore meets the same title rule and save path as one
 * from the control panel. The handlers keep no state; client_outcome converts whatever the
 * operation returns.
 */
#include "todos/messages.hpp"

#include "json/record.hpp"
#include "server/app_state.hpp"
#include "server/client_messages.hpp"
#include "todos/area.hpp"
#include "todos/todos.hpp"

namespace kv::json {

template <>
struct RecordDef<kv::todos::TodoToggle> {
  using M = kv::todos::TodoToggle;
  static constexpr std::string_view name = "TodoToggle";
  static M init() { return {}; }
  // An empty `done` is meaningful: apply_todo_toggle flips the item then, so it must not become
  // false here.
  static constexpr auto fields = std::make_tuple(required("id", &M::id), map_default("done", &M::done));
};

template <>
struct RecordDef<kv::todos::TodoCreateMsg> {
  using M = kv::todos::TodoCreateMsg;
  static constexpr std::string_view name = "TodoCreateMsg";
  static M init() { return {}; }
  static constexpr auto fields = std::make_tuple(required("title", &M::title), map_default("priority", &M::priority));
};

}  // namespace kv::json

namespace kv::todos {

using server::AppState;
using server::ClientOutcome;

void register_client_messages(server::ClientMessages& messages) {
  messages.add<TodoToggle>("todo.toggle", [](const std::shared_ptr<AppState>& state, TodoToggle m) {
    return server::client_outcome(apply_todo_toggle(*state, m.id, m.done));
  });
  messages.add<TodoCreateMsg>("todo.create", [](const std::shared_ptr<AppState>& state, TodoCreateMsg m) {
    // `tag` and `note` stay unset and are stored as empty strings.
    TodoCreate input;
    input.title = std::move(m.title);
    input.priority = m.priority;
    return server::client_outcome(apply_todo_message(*state, input));
  });
}

}  // namespace kv::todos
