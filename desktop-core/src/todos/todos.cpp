#include "todos/todos.hpp"

#include "json/write.hpp"
#include "server/app_state.hpp"
#include "server/snapshot.hpp"

namespace kv::json {

template <> struct RecordDef<server::TodoCreate> {
  static constexpr std::string_view name = "TodoCreate";
  static server::TodoCreate init() { return {}; }
  static constexpr auto fields = std::make_tuple(
      required("title", &server::TodoCreate::title), defaulted("priority", &server::TodoCreate::priority),
      defaulted("tag", &server::TodoCreate::tag), defaulted("note", &server::TodoCreate::note));
};

template <> struct RecordDef<server::TodoPatch> {
  static constexpr std::string_view name = "TodoPatch";
  static server::TodoPatch init() { return {}; }
  static constexpr auto fields = std::make_tuple(
      defaulted("title", &server::TodoPatch::title), defaulted("done", &server::TodoPatch::done),
      defaulted("priority", &server::TodoPatch::priority), defaulted("tag", &server::TodoPatch::tag),
      defaulted("note", &server::TodoPatch::note));
};

}  // namespace kv::json

KV_JSON_DEFINE_CODEC(kv::server::TodoCreate)
KV_JSON_DEFINE_CODEC(kv::server::TodoPatch)

namespace kv::todos {

using server::ApiError;

TodoResult apply_todo_message(server::AppState& state, const server::TodoCreate& input) {
  auto title = server::check_todo_title(input.title);
  if (!title.ok()) return ApiError{400, title.error().message};
  server::TodoCreate trimmed = input;
  trimmed.title = std::move(title).value();
  return state.with_live([&](server::LiveState& live) -> TodoResult {
    auto created = state.todos->create_todo(trimmed);
    if (!created.ok()) {
      server::report_operation_failure(created.error());
      return server::save_failed_error();
    }
    server::broadcast_snapshot(state, live);
    return std::move(created).value();
  });
}

std::optional<ApiError> apply_todo_toggle(server::AppState& state, const std::string& id, std::optional<bool> done) {
  return state.with_live([&](server::LiveState& live) -> std::optional<ApiError> {
    auto changed = state.todos->set_todo_done(id, done);
    if (!changed.ok()) {
      server::report_operation_failure(changed.error());
      return server::save_failed_error();
    }
    if (!changed.value()) return ApiError{404, "待办不存在"};
    server::broadcast_snapshot(state, live);
    return std::nullopt;
  });
}

std::string serialize_todo_list(const std::vector<TodoItem>& items) { return json::to_json(items); }

}  // namespace kv::todos
