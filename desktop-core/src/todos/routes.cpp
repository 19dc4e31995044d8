// GET/POST /api/todos, PATCH/DELETE /api/todos/{id}.
#include "server/app_state.hpp"
#include "server/http.hpp"
#include "todos/area.hpp"
#include "todos/todos.hpp"

namespace kv::todos {
namespace {

using server::ApiError;
using server::HttpResponse;
using server::RequestContext;

boost::asio::awaitable<HttpResponse> get_todos(RequestContext& ctx) {
  co_return server::json_response(serialize_todo_list(list_todos(*ctx.state)));
}

boost::asio::awaitable<HttpResponse> post_todos(RequestContext& ctx) {
  auto body = server::read_json_body<TodoCreate>(ctx);
  if (auto* refused = std::get_if<HttpResponse>(&body)) co_return std::move(*refused);
  TodoResult r = apply_todo_message(*ctx.state, std::get<TodoCreate>(body));
  if (auto* err = std::get_if<ApiError>(&r)) co_return server::api_error_response(*err);
  co_return server::record_response(std::get<TodoItem>(r));
}

boost::asio::awaitable<HttpResponse> patch_todo(RequestContext& ctx) {
  auto body = server::read_json_body<TodoPatch>(ctx);
  if (auto* refused = std::get_if<HttpResponse>(&body)) co_return std::move(*refused);
  TodoResult r = update_todo(*ctx.state, ctx.params.at(0), std::get<TodoPatch>(std::move(body)));
  if (auto* err = std::get_if<ApiError>(&r)) co_return server::api_error_response(*err);
  co_return server::record_response(std::get<TodoItem>(r));
}

boost::asio::awaitable<HttpResponse> delete_todo(RequestContext& ctx) {
  if (auto err = remove_todo(*ctx.state, ctx.params.at(0))) co_return server::api_error_response(*err);
  co_return server::json_response(R"({"ok":true})");
}

}  // namespace
}  // namespace kv::todos

namespace kv::todos {

void register_routes(server::Router& router) {
  router.add(server::http::verb::get, "/api/todos", get_todos);
  router.add(server::http::verb::post, "/api/todos", post_todos);
  router.add(server::http::verb::patch, "/api/todos/{id}", patch_todo);
  router.add(server::http::verb::delete_, "/api/todos/{id}", delete_todo);
}

}  // namespace kv::todos
