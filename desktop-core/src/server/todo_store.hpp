// The to-do list operations. Each change works on a copy of the whole state and replaces
// the live state only after the copy was saved. Publishing is the caller's job.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "server/state_store.hpp"
#include "storage/records.hpp"

namespace kv::server {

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

class TodoStore {
 public:
  explicit TodoStore(std::shared_ptr<StateStore> store) : store_(std::move(store)) {}

  std::vector<TodoItem> list_todos() const;
  Result<TodoItem> create_todo(const TodoCreate& input);
  Result<std::optional<TodoItem>> update_todo(const std::string& id, const TodoPatch& patch);
  Result<std::optional<TodoItem>> set_todo_done(const std::string& id, std::optional<bool> done);
  Result<bool> remove_todo(const std::string& id);

 private:
  std::shared_ptr<StateStore> store_;
};

}  // namespace kv::server
