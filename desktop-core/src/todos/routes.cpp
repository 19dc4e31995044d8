// GET/POST /api/todos, PATCH/DELETE /api/todos/{id}.
#include "server/app_state.hpp"
#include "server/http.hpp"
#include "todos/area.hpp"
#include "todos/todos.hpp"

namespace kv::todos {
namespace {

using server::Answer;
using server::RequestContext;

boost::asio::awaitable<Answer> get_todos(RequestContext& ctx) { co_return list_todos(*ctx.state); }

boost::asio::awaitable<Answer> post_todos(RequestContext& ctx, TodoCreate body) {
  co_return apply_todo_message(*ctx.state, body);
}

// params.at(0) is the `{id}` segment, so this handler fits only a path with a placeholder.
boost::asio::awaitable<Answer> patch_todo(RequestContext& ctx, TodoPatch body) {
  co_return update_todo(*ctx.state, ctx.params.at(0), std::move(body));
}

// An empty optional from remove_todo means success, so only a refusal leaves early; otherwise the
// answer carries no item.
boost::asio::awaitable<Answer> delete_todo(RequestContext& ctx) {
  if (auto err = remove_todo(*ctx.state, ctx.params.at(0))) co_return *err;
  co_return server::OkAnswer{};
}

}  // namespace
}  // namespace kv::todos

namespace kv::todos {

// The record type given to add_json must match the handler's second parameter; the handlers
// without a body are registered with plain add.
void register_routes(server::Router& router) {
  router.add(server::http::verb::get, "/api/todos", get_todos);
  router.add_json<TodoCreate>(server::http::verb::post, "/api/todos", post_todos);
  router.add_json<TodoPatch>(server::http::verb::patch, "/api/todos/{id}", patch_todo);
  router.add(server::http::verb::delete_, "/api/todos/{id}", delete_todo);
}

}  // namespace kv::todos
