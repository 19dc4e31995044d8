// GET/POST /api/todos, PATCH/DELETE /api/todos/{id}.
#include "server/app_state.hpp"
#include "server/http.hpp"
#include "server/routes.hpp"
#include "server/snapshot.hpp"
#include "todos/todos.hpp"

namespace kv::todos {
namespace {

using server::ApiError;
using server::HttpResponse;
using server::RequestContext;

const ApiError kNotFound{404, "待办不存在"};

boost::asio::awaitable<HttpResponse> get_todos(RequestContext& ctx) {
  co_return server::json_response(serialize_todo_list(ctx.state->todos->list_todos()));
}

boost::asio::awaitable<HttpResponse> post_todos(RequestContext& ctx) {
  auto body = server::read_json_body<server::TodoCreate>(ctx);
  if (auto* refused = std::get_if<HttpResponse>(&body)) co_return std::move(*refused);
  TodoResult r = apply_todo_message(*ctx.state, std::get<server::TodoCreate>(body));
  if (auto* err = std::get_if<ApiError>(&r)) co_return server::api_error_response(*err);
  co_return server::record_response(std::get<TodoItem>(r));
}

boost::asio::awaitable<HttpResponse> patch_todo(RequestContext& ctx) {
  auto body = server::read_json_body<server::TodoPatch>(ctx);
  if (auto* refused = std::get_if<HttpResponse>(&body)) co_return std::move(*refused);
  server::TodoPatch patch = std::get<server::TodoPatch>(std::move(body));
  // The title is checked before the item is looked for.
  if (patch.title) {
    auto title = server::check_todo_title(*patch.title);
    if (!title.ok()) co_return server::api_error_response(ApiError{400, title.error().message});
    patch.title = std::move(title).value();
  }
  const std::string& id = ctx.params.at(0);
  server::AppState& state = *ctx.state;
  std::variant<TodoItem, ApiError> r = state.with_live([&](server::LiveState& live) -> std::variant<TodoItem, ApiError> {
    auto changed = state.todos->update_todo(id, patch);
    if (!changed.ok()) {
      server::report_operation_failure(changed.error());
      return server::save_failed_error();
    }
    if (!changed.value()) return kNotFound;
    server::broadcast_snapshot(state, live);
    return *changed.value();
  });
  if (auto* err = std::get_if<ApiError>(&r)) co_return server::api_error_response(*err);
  co_return server::record_response(std::get<TodoItem>(r));
}

boost::asio::awaitable<HttpResponse> delete_todo(RequestContext& ctx) {
  const std::string& id = ctx.params.at(0);
  server::AppState& state = *ctx.state;
  std::optional<ApiError> err = state.with_live([&](server::LiveState& live) -> std::optional<ApiError> {
    auto removed = state.todos->remove_todo(id);
    if (!removed.ok()) {
      server::report_operation_failure(removed.error());
      return server::save_failed_error();
    }
    if (!removed.value()) return kNotFound;
    server::broadcast_snapshot(state, live);
    return std::nullopt;
  });
  if (err) co_return server::api_error_response(*err);
  co_return server::json_response(R"({"ok":true})");
}

}  // namespace
}  // namespace kv::todos

namespace kv::server {

void register_todo_routes(Router& router) {
  router.add(http::verb::get, "/api/todos", todos::get_todos);
  router.add(http::verb::post, "/api/todos", todos::post_todos);
  router.add(http::verb::patch, "/api/todos/{id}", todos::patch_todo);
  router.add(http::verb::delete_, "/api/todos/{id}", todos::delete_todo);
}

}  // namespace kv::server
