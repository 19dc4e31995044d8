// The glasses' messages of the to-do list: "todo.toggle" and "todo.create".
#pragma once

#include <optional>
#include <string>

#include "storage/records.hpp"

namespace kv::todos {

struct TodoToggle {
  std::string id;
  std::optional<bool> done;
};
struct TodoCreateMsg {
  std::string title;
  std::optional<TodoPriority> priority;
};

}  // namespace kv::todos
