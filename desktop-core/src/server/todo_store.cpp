/*
 * Reads and edits the to-do list inside the persisted state. Titles are checked and values
 * prepared first, then a callback given to StateStore::mutate finds and edits the item in the
 * draft. Results are captured by the callback and returned only once mutate reports a successful
 * save.
 */
#include "server/todo_store.hpp"

#include <algorithm>

#include "base/clock.hpp"
#include "json/unicode.hpp"
#include "platform/random.hpp"

namespace kv::server {

Result<std::string> check_todo_title(std::string_view title) {
  std::string_view t = text::trim(title);
  if (t.empty()) return Error("待办标题不能为空");
  return std::string(t);
}

std::vector<TodoItem> TodoStore::list_todos() const { return store_->read_state_view().todos; }

Result<TodoItem> TodoStore::create_todo(const TodoCreate& input) {
  auto title = check_todo_title(input.title);
  if (!title.ok()) return Error(title.error());
  TodoItem item;
  item.id = platform::uuid_v4();
  item.title = std::move(title).value();
  item.done = false;
  item.priority = input.priority.value_or(TodoPriority::P2);
  item.tag = input.tag.value_or("");
  item.note = input.note.value_or("");
  item.source = TodoSource::Local;
  item.updatedAt = now_ms();
  // The callback never refuses, so r is either true or the save error, and the value needs no
  // check.
  auto r = store_->mutate([&](PersistentState& s) {
    s.todos.push_back(item);
    return true;
  });
  if (!r.ok()) return Error(r.error());
  return item;
}

Result<std::optional<TodoItem>> TodoStore::update_todo(const std::string& id, const TodoPatch& patch) {
  // Checked before mutate, so a bad title fails without a save and without touching the patch's
  // other fields.
  std::optional<std::string> title;
  if (patch.title) {
    auto t = check_todo_title(*patch.title);
    if (!t.ok()) return Error(t.error());
    title = std::move(t).value();
  }
  // Stays empty when no item has this id: the caller then gets a success holding nullopt, distinct
  // from an error.
  std::optional<TodoItem> changed;
  const int64_t now = now_ms();
  auto r = store_->mutate([&](PersistentState& s) {
    auto it = std::find_if(s.todos.begin(), s.todos.end(), [&](const TodoItem& t) { return t.id == id; });
    if (it == s.todos.end()) return true;  // saved unchanged: a failed save is still reported
    // An absent field keeps its old value, while a present empty tag or note clears it. Even a
    // patch with no fields renews updatedAt.
    if (title) it->title = *title;
    if (patch.done) it->done = *patch.done;
    if (patch.priority) it->priority = *patch.priority;
    if (patch.tag) it->tag = *patch.tag;
    if (patch.note) it->note = *patch.note;
    it->updatedAt = now;
    changed = *it;
    return true;
  });
  if (!r.ok()) return Error(r.error());
  return changed;
}

Result<std::optional<TodoItem>> TodoStore::set_todo_done(const std::string& id, std::optional<bool> done) {
  std::optional<TodoItem> changed;
  const int64_t now = now_ms();
  auto r = store_->mutate([&](PersistentState& s) {
    auto it = std::find_if(s.todos.begin(), s.todos.end(), [&](const TodoItem& t) { return t.id == id; });
    if (it == s.todos.end()) return true;  // saved unchanged, as above
    // Without a value this toggles. It reads the draft under the writer lock, so two toggles in a
    // row bring the item back to where it was.
    it->done = done.value_or(!it->done);
    it->updatedAt = now;
    changed = *it;
    return true;
  });
  if (!r.ok()) return Error(r.error());
  return changed;
}

Result<bool> TodoStore::remove_todo(const std::string& id) {
  bool removed = false;
  auto r = store_->mutate([&](PersistentState& s) {
    // Saved also when nothing matched, so that a failed save is reported either way.
    removed = std::erase_if(s.todos, [&](const TodoItem& t) { return t.id == id; }) > 0;
    return true;
  });
  if (!r.ok()) return Error(r.error());
  return removed;
}

}  // namespace kv::server
