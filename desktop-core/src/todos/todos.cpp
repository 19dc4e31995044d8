/*
 * Implements the to-do operations on the persisted list held by AppState. Each write checks its
 * input first, then edits a draft inside state.change, which saves it and, unless the callback
 * clears `publish`, sends out a snapshot. Callbacks report an unknown id as an ordinary value, and
 * the 404 is made from it after change returns. A failure of change itself comes back as an
 * ApiError in the same variant, so that case is tested first.
 */
#include "todos/todos.hpp"

#include <algorithm>

#include "base/clock.hpp"
#include "json/unicode.hpp"
#include "json/write.hpp"
#include "platform/random.hpp"
#include "server/app_state.hpp"

namespace kv::json {

template <> struct RecordDef<todos::TodoCreate> {
  static constexpr std::string_view name = "TodoCreate";
  static todos::TodoCreate init() { return {}; }
  static constexpr auto fields = std::make_tuple(
      required("title", &todos::TodoCreate::title), defaulted("priority", &todos::TodoCreate::priority),
      defaulted("tag", &todos::TodoCreate::tag), defaulted("note", &todos::TodoCreate::note));
};

// With every key defaulted, an empty object is a valid patch: it changes no content but still
// renews `updatedAt` of the item.
template <> struct RecordDef<todos::TodoPatch> {
  static constexpr std::string_view name = "TodoPatch";
  static todos::TodoPatch init() { return {}; }
  static constexpr auto fields = std::make_tuple(
      defaulted("title", &todos::TodoPatch::title), defaulted("done", &todos::TodoPatch::done),
      defaulted("priority", &todos::TodoPatch::priority), defaulted("tag", &todos::TodoPatch::tag),
      defaulted("note", &todos::TodoPatch::note));
};

}  // namespace kv::json

KV_JSON_DEFINE_CODEC(kv::todos::TodoCreate)
KV_JSON_DEFINE_CODEC(kv::todos::TodoPatch)

namespace kv::todos {

using server::ApiError;
using server::ChangeOptions;

namespace {

const ApiError kNotFound{404, "待办不存在"};

// Gives items.end() when no id matches, so callers must compare before dereferencing. The iterator
// holds only while the vector is not resized.
std::vector<TodoItem>::iterator find_todo(std::vector<TodoItem>& items, const std::string& id) {
  return std::find_if(items.begin(), items.end(), [&](const TodoItem& t) { return t.id == id; });
}

}  // namespace

// The trimmed view points into the caller's text, so the result is an owning copy. "  milk " gives
// "milk", and a title of blanks alone is refused.
Result<std::string> check_todo_title(std::string_view title) {
  std::string_view t = text::trim(title);
  if (t.empty()) return Error("待办标题不能为空");
  return std::string(t);
}

// Copies the list inside the read, so the caller's vector is independent of later changes.
std::vector<TodoItem> list_todos(const server::AppState& state) {
  return state.read_persisted([](const PersistentState& s) { return s.todos; });
}

// The item is complete before state.change runs, which leaves the callback with just the append. A
// refused title returns before an id is made or anything is saved.
TodoResult apply_todo_message(server::AppState& state, const TodoCreate& input) {
  auto title = check_todo_title(input.title);
  if (!title.ok()) return ApiError{400, title.error().message};
  TodoItem item;
  item.id = platform::uuid_v4();
  item.title = std::move(title).value();
  item.done = false;
  // An item without a priority becomes P2; a missing tag or note becomes an empty string, so the
  // stored item has no unset text.
  item.priority = input.priority.value_or(TodoPriority::P2);
  item.tag = input.tag.value_or("");
  item.note = input.note.value_or("");
  item.source = TodoSource::Local;
  item.updatedAt = now_ms();
  return state.change<TodoItem>({}, [&](PersistentState& draft) -> TodoResult {
    draft.todos.push_back(item);
    return item;
  });
}

// `patch` is taken by value because the trimmed title replaces the one sent. A blank title gives
// 400 even if the id is unknown, since it is checked before the lookup.
TodoResult update_todo(server::AppState& state, const std::string& id, TodoPatch patch) {
  if (patch.title) {
    auto title = check_todo_title(*patch.title);
    if (!title.ok()) return ApiError{400, title.error().message};
    patch.title = std::move(title).value();
  }
  const int64_t now = now_ms();
  auto r = state.change<std::optional<TodoItem>>(
      {}, [&](PersistentState& draft, ChangeOptions& o) -> std::variant<std::optional<TodoItem>, ApiError> {
        auto it = find_todo(draft.todos, id);
        if (it == draft.todos.end()) {
          // A miss leaves the draft untouched, so there is nothing new to publish. It is returned
          // as an empty optional, which keeps it distinct from an error raised by change.
          o.publish = false;
          return std::nullopt;
        }
        // Only fields that were sent are written. An empty string counts as sent, so it clears
        // `tag` or `note`; `title` cannot be empty at this point.
        if (patch.title) it->title = *patch.title;
        if (patch.done) it->done = *patch.done;
        if (patch.priority) it->priority = *patch.priority;
        if (patch.tag) it->tag = *patch.tag;
        if (patch.note) it->note = *patch.note;
        it->updatedAt = now;
        return *it;
      });
  // Has to come before std::get, which throws when the variant holds the error.
  if (auto* err = std::get_if<ApiError>(&r)) return *err;
  auto& changed = std::get<std::optional<TodoItem>>(r);
  if (!changed) return kNotFound;
  return std::move(*changed);
}

std::optional<ApiError> apply_todo_toggle(server::AppState& state, const std::string& id, std::optional<bool> done) {
  const int64_t now = now_ms();
  auto r = state.change<bool>({}, [&](PersistentState& draft, ChangeOptions& o) -> std::variant<bool, ApiError> {
    auto it = find_todo(draft.todos, id);
    if (it == draft.todos.end()) {
      o.publish = false;
      return false;
    }
    // A given value is set as is, so sending true twice leaves the item ticked, though `updatedAt`
    // moves both times. Without a value, a ticked item becomes open.
    it->done = done.value_or(!it->done);
    it->updatedAt = now;
    return true;
  });
  if (auto* err = std::get_if<ApiError>(&r)) return *err;
  if (!std::get<bool>(r)) return kNotFound;
  return std::nullopt;
}

std::optional<ApiError> remove_todo(server::AppState& state, const std::string& id) {
  auto r = state.change<bool>({}, [&](PersistentState& draft, ChangeOptions& o) -> std::variant<bool, ApiError> {
    // The lambda compares the whole list, so duplicates of an id go together; the count decides
    // both publishing and the 404.
    const bool removed = std::erase_if(draft.todos, [&](const TodoItem& t) { return t.id == id; }) > 0;
    o.publish = removed;
    return removed;
  });
  if (auto* err = std::get_if<ApiError>(&r)) return *err;
  if (!std::get<bool>(r)) return kNotFound;
  return std::nullopt;
}

std::string serialize_todo_list(const std::vector<TodoItem>& items) { return json::to_json(items); }

}  // namespace kv::todos
