// The "todos" data source: the list with the open items first.
#include <algorithm>

#include "json/parse.hpp"
#include "json/record.hpp"
#include "json/write.hpp"
#include "server/source_views.hpp"
#include "todos/area.hpp"

namespace kv::todos {

void register_source_views(server::SourceViews& views) {
  views.add({.type = "todos", .place = 2, .view = [](server::AppState&, const server::SourceQuery& q) {
                 // Sorting works on a copy, because the snapshot must keep the stored order.
                 std::vector<TodoItem> todos = q.snapshot().todos;
                 // Stability keeps the stored order within each group: A done, B open, C done, D
                 // open becomes B, D, A, C.
                 std::stable_sort(todos.begin(), todos.end(),
                                  [](const TodoItem& a, const TodoItem& b) { return !a.done && b.done; });
                 // Goes through text to obtain a json::Value; a failed parse yields a default
                 // value.
                 auto v = json::parse(json::to_json(todos));
                 return v.ok() ? std::move(v).value() : json::Value();
               }});
}

}  // namespace kv::todos
