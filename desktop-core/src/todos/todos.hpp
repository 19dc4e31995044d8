// The to-do operations shared by the control panel's endpoints and the glasses' messages:
// create (POST /api/todos, "todo.create") and tick ("todo.toggle"), the list's JSON form,
// and the readers of the two request records.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "json/record.hpp"
#include "server/api_error.hpp"
#include "server/todo_store.hpp"
#include "storage/records.hpp"

namespace kv::server {
class AppState;
}

namespace kv::todos {

// The new item, or the refusal: 400 "待办标题不能为空", 500 on a failed save.
using TodoResult = std::variant<TodoItem, server::ApiError>;

// Trims the title, creates the item (newest last), saves and publishes one snapshot.
// Takes the LiveState lock itself; the caller holds no lock.
TodoResult apply_todo_message(server::AppState& state, const server::TodoCreate& input);

// Sets `done` of the first item with this id, or flips it when `done` is absent; saves
// and publishes one snapshot. 404 "待办不存在" for an unknown id, 500 on a failed save.
std::optional<server::ApiError> apply_todo_toggle(server::AppState& state, const std::string& id,
                                                  std::optional<bool> done);

// The items as one compact JSON array ("[]" when empty).
std::string serialize_todo_list(const std::vector<TodoItem>& items);

}  // namespace kv::todos

// TodoCreate: `title` required (null refused), `priority`, `tag`, `note` optional (null = absent).
// TodoPatch: every key optional, null = absent.
KV_JSON_DECLARE_CODEC(kv::server::TodoCreate);
KV_JSON_DECLARE_CODEC(kv::server::TodoPatch);
