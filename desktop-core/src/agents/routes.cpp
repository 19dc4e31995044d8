// GET /api/codex/tasks, POST /api/codex/dispatch, POST /api/codex/tasks/{id}/cancel,
// GET /api/agents, POST /api/agents/claude/connect and /api/agents/claude/disconnect.
#include "agents/agents_status.hpp"
#include "agents/area.hpp"
#include "agents/codex_bridge.hpp"
#include "json/record.hpp"
#include "server/http.hpp"

namespace kv::agents {
namespace {

// The answer of a dispatch or a cancel.
struct TaskAnswer {
  // Stays true in the answers built here: a failure is sent as an ApiError and never as a
  // TaskAnswer with false.
  bool ok = true;
  CodexTask task;
};

}  // namespace
}  // namespace kv::agents

namespace kv::json {
using kv::agents::TaskAnswer;
template <>
struct RecordDef<TaskAnswer> {
  [[maybe_unused]] static constexpr std::string_view name = "TaskAnswer";
  static TaskAnswer init() { return {}; }
  static constexpr auto fields = std::make_tuple(required("ok", &TaskAnswer::ok), required("task", &TaskAnswer::task));
};
}  // namespace kv::json
KV_JSON_WRITER(kv::agents::TaskAnswer);

namespace kv::agents {
namespace {

using server::ApiError;
using server::RequestContext;

// Shared by dispatch and cancel. The variant is taken by value so that either alternative can be
// moved out, and testing for the error first means std::get cannot throw.
server::Answer task_answer(std::variant<CodexTask, ApiError> r) {
  if (auto* e = std::get_if<ApiError>(&r)) return std::move(*e);
  return TaskAnswer{true, std::get<CodexTask>(std::move(r))};
}

// The lambda's deduced return type is a value, so the list is copied. Returning a reference would
// let the writer read tasks that another thread may be changing.
boost::asio::awaitable<server::Answer> get_codex_tasks(RequestContext& ctx) {
  // Copied under the lock, written after it.
  co_return ctx.state->read_live([](const server::LiveState& live) { return live.part<CodexLive>().tasks; });
}

// The body is a by-value parameter and so lives in the coroutine's own frame; ctx is only a
// reference, which the caller must keep alive until the answer is ready.
boost::asio::awaitable<server::Answer> post_codex_dispatch(RequestContext& ctx, CodexDispatch body) {
  co_return task_answer(dispatch_codex_task(ctx.state, body));
}

boost::asio::awaitable<server::Answer> post_codex_task_cancel(RequestContext& ctx) {
  // The path parameter is taken by position: 0 is the "{id}" of the route registered below.
  // Another placeholder placed before it would shift the index.
  co_return task_answer(cancel_codex_task(*ctx.state, ctx.params.at(0)));
}

boost::asio::awaitable<server::Answer> get_agents(RequestContext& ctx) {
  json::Value status = co_await agents_status_json(ctx.state);
  co_return status;
}

// One body for both directions, so connect and disconnect report errors alike; the two handlers
// after it only fix the flag, since the router's handlers here take no such argument.
boost::asio::awaitable<server::Answer> claude_change(RequestContext& ctx, bool connect) {
  auto r = co_await run_claude_statusline_change(ctx.state, connect);
  if (auto* e = std::get_if<ApiError>(&r)) co_return std::move(*e);
  co_return std::get<json::Value>(r);
}

boost::asio::awaitable<server::Answer> post_agents_claude_connect(RequestContext& ctx) {
  co_return co_await claude_change(ctx, true);
}

boost::asio::awaitable<server::Answer> post_agents_claude_disconnect(RequestContext& ctx) {
  co_return co_await claude_change(ctx, false);
}

}  // namespace

void register_routes(server::Router& router) {
  using server::http::verb;
  router.add(verb::get, "/api/codex/tasks", get_codex_tasks);
  // The one route here with a JSON body, hence add_json, which hands the handler a CodexDispatch.
  // Cancel, connect and disconnect are also POST but take nothing from a body.
  router.add_json<CodexDispatch>(verb::post, "/api/codex/dispatch", post_codex_dispatch);
  router.add(verb::post, "/api/codex/tasks/{id}/cancel", post_codex_task_cancel);
  router.add(verb::get, "/api/agents", get_agents);
  router.add(verb::post, "/api/agents/claude/connect", post_agents_claude_connect);
  router.add(verb::post, "/api/agents/claude/disconnect", post_agents_claude_disconnect);
}

}  // namespace kv::agents
