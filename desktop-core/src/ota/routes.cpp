// The updater's endpoints: the status, the settings, the check, the apply and the restart
// into a staged program.
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/co_spawn.hpp>

#include "json/record.hpp"
#include "json/unicode.hpp"
#include "ota/apply.hpp"
#include "ota/area.hpp"
#include "ota/check.hpp"
#include "server/app_state.hpp"
#include "server/http.hpp"
#include "server/runtime.hpp"
#include "server/task_end.hpp"

namespace kv::ota {
namespace {
// The answer of a restart that has begun.
struct RestartAnswer {
  bool ok = true;
  bool restarting = true;
};
}  // namespace
}  // namespace kv::ota

template <>
struct kv::json::RecordDef<kv::ota::RestartAnswer> {
  using R = kv::ota::RestartAnswer;
  static constexpr auto fields = std::make_tuple(required("ok", &R::ok), required("restarting", &R::restarting));
};
KV_JSON_WRITER(kv::ota::RestartAnswer);

namespace kv::ota {

namespace {

using server::ApiError;
using server::HttpResponse;
using server::RequestContext;

// The updater state, kept alive by the server state it belongs to.
std::shared_ptr<OtaState> ota_of(const std::shared_ptr<server::AppState>& state) {
  return std::shared_ptr<OtaState>(state, &ota_area(*state));
}

HttpResponse status_response(const OtaStatus& status) { return server::json_response(serialize_ota_status(status)); }

template <class Outcome>
server::Answer answer_response(const Outcome& a) {
  if (const auto* e = std::get_if<ApiError>(&a)) return *e;
  return status_response(std::get<OtaStatus>(a));
}

// The last member of that name: a key given twice counts once, with its later value.
const json::Value* member(const json::Value& object, std::string_view key) {
  const json::Value* found = nullptr;
  for (const auto& m : object.as_object())
    if (m.first == key) found = &m.second;
  return found;
}

struct SettingsChange {
  std::optional<bool> autoCheck;
  bool setIgnored = false;
  std::optional<std::string> ignoredVersion;
};

std::variant<SettingsChange, ApiError> read_settings_change(const json::Value& body) {
  if (!body.is_object()) return ApiError{400, "请求体必须是 JSON 对象"};
  SettingsChange c;
  if (const json::Value* v = member(body, "autoCheck")) {
    if (!v->is_bool()) return ApiError{400, "autoCheck 必须是布尔值"};
    c.autoCheck = v->as_bool();
  }
  if (const json::Value* v = member(body, "ignoredVersion")) {
    if (!v->is_string() && !v->is_null()) return ApiError{400, "ignoredVersion 必须是字符串或 null"};
    c.setIgnored = true;
    if (v->is_string()) {
      const std::string_view trimmed = text::trim(v->as_string());
      if (!trimmed.empty()) c.ignoredVersion = std::string(trimmed);
    }
  }
  return c;
}

// Blocking: writes the settings file (one change of it at a time).
server::Answer put_settings_blocking(OtaState& s, const SettingsChange& c) {
  auto changed = s.settings.change<std::monostate>({}, [&](OtaConfig& settings) -> server::Done {
    if (c.autoCheck) settings.autoCheck = *c.autoCheck;
    if (c.setIgnored) settings.ignoredVersion = c.ignoredVersion;
    return std::monostate{};
  });
  if (auto err = server::error_of(changed)) return *err;
  return status_response(copy_status(s));
}

boost::asio::awaitable<server::Answer> get_ota_status(RequestContext& ctx) {
  co_return status_response(copy_status(ota_area(*ctx.state)));
}

boost::asio::awaitable<server::Answer> put_ota_settings(RequestContext& ctx) {
  auto body = server::read_json_value(ctx);
  if (auto* refused = std::get_if<HttpResponse>(&body)) co_return std::move(*refused);
  auto change = read_settings_change(std::get<json::Value>(body));
  if (auto* e = std::get_if<ApiError>(&change)) co_return std::move(*e);
  std::shared_ptr<OtaState> s = ota_of(ctx.state);
  // A named job (the coroutine style in server/runtime.hpp).
  auto job = [s, c = std::get<SettingsChange>(std::move(change))] { return put_settings_blocking(*s, c); };
  co_return co_await server::run_blocking(*ctx.state->runtime, std::move(job));
}

boost::asio::awaitable<server::Answer> post_ota_check(RequestContext& ctx) {
  std::shared_ptr<server::AppState> state = ctx.state;
  CheckAnswer answer = co_await ota_run_check(*state->runtime, ota_area(*state));
  co_return answer_response(answer);
}

boost::asio::awaitable<server::Answer> post_ota_apply(RequestContext& ctx) {
  co_return answer_response(start_ota_apply(*ctx.state->runtime, ota_of(ctx.state)));
}

boost::asio::awaitable<server::Answer> post_ota_restart(RequestContext& ctx) {
  const std::shared_ptr<server::ShellHooks> hooks = ctx.state->options.shellHooks;
  if (!hooks) co_return ApiError{501, "仅桌面 App 内支持自动重启"};
  // The hook checks the staged files (small reads) and returns once its thread runs.
  auto job = [hooks] { return hooks->restart_for_update(); };
  const bool started = co_await server::run_blocking(*ctx.state->runtime, std::move(job));
  if (!started) co_return ApiError{500, "无法提交更新并重启应用"};
  co_return RestartAnswer{};
}

}  // namespace

void register_routes(server::Router& router) {
  using server::http::verb;
  router.add(verb::get, "/api/ota/status", get_ota_status);
  router.add_with_body(verb::put, "/api/ota/settings", put_ota_settings);
  router.add(verb::post, "/api/ota/check", post_ota_check);
  router.add(verb::post, "/api/ota/apply", post_ota_apply);
  router.add(verb::post, "/api/ota/restart", post_ota_restart);
}

void spawn_auto_check_loop(std::shared_ptr<server::AppState> state, server::TaskHandle handle) {
  std::shared_ptr<OtaState> s = ota_of(state);
  const bool online = state->options.network;
  server::Runtime& rt = *state->runtime;
  boost::asio::co_spawn(rt.executor(), ota_auto_check_loop(rt, std::move(s), online, handle.stop),
                        server::task_end());
}

}  // namespace kv::ota
