// The to-do list: the request records, the title rule and the operations shared by the
// control panel's endpoints and the glasses' messages (create, patch, tick, remove).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "json/record.hpp"
#include "server/api_error.hpp"
#include "storage/records.hpp"

namespace kv::server {
class AppState;
}

namespace kv::todos {

struct TodoCreate {
  std::string title;
  std::optional<TodoPriority> priority;
  std::optional<std::string> tag;
  std::optional<std::string> note;
};

struct TodoPatch {
  std::optional<std::string> title;
  std::optional<bool> done;
  std::optional<TodoPriority> priority;
  std::optional<std::string> tag;
  std::optional<std::string> note;
};

// Trims all White_Space at both ends; fails with "待办标题不能为空" when nothing remains.
Result<std::string> check_todo_title(std::string_view title);

// The item, or the refusal: 400 "待办标题不能为空", 404 "待办不存在", 500 on a failed save.
using TodoResult = std::variant<TodoItem, server::ApiError>;

std::vector<TodoItem> list_todos(const server::AppState& state);

// Trims the title, creates the item (newest last), saves and publishes one snapshot.
TodoResult apply_todo_message(server::AppState& state, const TodoCreate& input);

// Checks the title first, then changes the first item with this id. The state is saved
// also when no item matched (so that a failed save is reported either way); a snapshot
// goes out only for a changed item.
TodoResult update_todo(server::AppState& state, const std::string& id, TodoPatch patch);

// Sets `done` of the first item with this id, or flips it when `done` is absent; saves
// and publishes one snapshot. 404 "待办不存在" for an unknown id, 500 on a failed save.
std::optional<server::ApiError> apply_todo_toggle(server::AppState& state, const std::string& id,
                                                  std::optional<bool> done);

// Removes every item with this id; saved as update_todo, 404 when none matched.
std::optional<server::ApiError> remove_todo(server::AppState& state, const std::string& id);

// The items as one compact JSON array ("[]" when empty).
std::string serialize_todo_list(const std::vector<TodoItem>& items);

}  // namespace kv::todos

// TodoCreate: `title` required (null refused), `priority`, `tag`, `note` optional (null = absent).
// TodoPatch: every key optional, null = absent.
KV_JSON_DECLARE_CODEC(kv::todos::TodoCreate);
KV_JSON_DECLARE_CODEC(kv::todos::TodoPatch);
