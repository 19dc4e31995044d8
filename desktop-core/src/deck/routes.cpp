// The deck's endpoints: GET/PUT /api/deck, POST /api/deck/invoke, the pixel-icon set, the
// application pictures and previews, and the installed applications.
#include <chrono>
#include <iostream>

#include "deck/actions.hpp"
#include "deck/app_icons.hpp"
#include "deck/deck.hpp"
#include "deck/icons.hpp"
#include "deck/installed_apps.hpp"
#include "json/record.hpp"
#include "json/unicode.hpp"
#include "json/write.hpp"
#include "server/app_state.hpp"
#include "server/http.hpp"
#include "deck/area.hpp"
#include "server/runtime.hpp"

namespace kv::deck {
struct Invoke {
  std::string slotId;
};
}  // namespace kv::deck

namespace kv::json {
template <>
struct RecordDef<kv::deck::Invoke> {
  static constexpr std::string_view name = "Invoke";
  static kv::deck::Invoke init() { return {}; }
  static constexpr auto fields = std::make_tuple(required("slotId", &kv::deck::Invoke::slotId));
};
// {"ok":…,"message":…} and "activeApp" when an application became the active one.
template <>
struct RecordDef<kv::deck::DeckActionResult> {
  using R = kv::deck::DeckActionResult;
  static constexpr std::string_view name = "DeckActionResult";
  static R init() { return {}; }
  // When no application became active the key is left out instead of being written as null, so a
  // reader must accept its absence.
  static constexpr auto fields = std::make_tuple(required("ok", &R::ok), required("message", &R::message),
                                                 defaulted("activeApp", &R::activeApp).omit_when_absent());
};
}  // namespace kv::json

KV_JSON_DECLARE_CODEC(kv::deck::Invoke);
KV_JSON_DEFINE_CODEC(kv::deck::Invoke)
KV_JSON_DECLARE_CODEC(kv::deck::DeckActionResult);
KV_JSON_DEFINE_CODEC(kv::deck::DeckActionResult)

namespace kv::deck {
namespace {

namespace http = server::http;
using server::Answer;
using server::ApiError;
using server::HttpResponse;
using server::RequestContext;
using boost::asio::awaitable;

// The "platform" of the installed-applications answer.
constexpr std::string_view kPlatformName = "linux";
// The comparison in get_apps_installed is strict: a list 59 seconds old is reused, one exactly 60
// seconds old is scanned again.
constexpr auto kInstalledAppsFresh = std::chrono::seconds(60);

// The 11 stands for HTTP/1.1. prepare_payload derives the length header from the body, so it has
// to follow the body assignment. With a null cache_control no such header is set.
HttpResponse png_response(std::string bytes, const char* cache_control = nullptr) {
  HttpResponse res{http::status::ok, 11};
  res.set(http::field::content_type, "image/png");
  if (cache_control != nullptr) res.set(http::field::cache_control, cache_control);
  res.body() = std::move(bytes);
  res.prepare_payload();
  return res;
}

// An exception_ptr can only be inspected by throwing it again. `e` must not be null; exceptions
// not derived from std::exception give the fixed text.
std::string failure_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown failure";
  }
}

// ---- the deck ------------------------------------------------------------------------------

awaitable<Answer> get_deck(RequestContext& ctx) { co_return current_deck(*ctx.state); }

awaitable<Answer> put_deck(RequestContext& ctx, DeckState deck) {
  if (auto bad = validate_deck(deck, *deck_area(*ctx.state).icons)) co_return ApiError{400, *bad};
  // Replaces whatever icon version the client sent, so both the stored deck and the answer carry
  // the server's own.
  deck.iconVersion = app_icon_version(*ctx.state);
  // The copy for the answer has to be made before commit_deck takes the deck by move.
  Answer answer = deck;
  if (auto err = commit_deck(*ctx.state, std::move(deck))) co_return *err;
  // Reached only after a successful save, so a refused or unsaved deck starts no extraction.
  spawn_app_icon_extraction(ctx.state);
  co_return answer;
}

awaitable<Answer> post_deck_invoke(RequestContext& ctx, Invoke body) {
  auto run = run_deck_action(ctx.state, std::move(body.slotId));
  const DeckActionResult result = co_await std::move(run);
  // A result whose ok is false is still returned as an ordinary answer, not as an ApiError, so
  // clients must look at the field.
  co_return result;
}

// ---- icons ---------------------------------------------------------------------------------

awaitable<Answer> get_icons(RequestContext& ctx) {
  co_return server::JsonText{write_icon_dictionary(*deck_area(*ctx.state).icons)};
}

awaitable<Answer> get_icons_app(RequestContext& ctx) { co_return build_icons_payload(*ctx.state); }

awaitable<Answer> get_icons_app_file(RequestContext& ctx) {
  const std::string& file = ctx.params.at(0);
  if (!file.ends_with(".png")) co_return ApiError{415, "仅支持 .png 预览"};
  // Cuts the four characters of ".png": "ab12.png" gives the key "ab12". The key is only looked up
  // in the index; no file path is made from it.
  const std::string key = file.substr(0, file.size() - 4);
  std::optional<std::string> png = deck_area(*ctx.state).appIcons.with([&](const AppIconIndex& index) -> std::optional<std::string> {
    auto it = index.icons.find(key);
    if (it == index.icons.end()) return std::nullopt;
    // Copies the picture out of the index, so the response built after the callback does not
    // depend on the entry staying there.
    return it->second.png;
  });
  if (!png) co_return ApiError{404, "图标不存在"};
  co_return png_response(std::move(*png));
}

awaitable<Answer> get_apps_icon(RequestContext& ctx) {
  auto query = server::read_query_object(ctx, {"target"});
  // The query result is either a finished refusal, passed on as it is, or the parsed object read
  // below.
  if (auto* refused = std::get_if<HttpResponse>(&query)) co_return std::move(*refused);
  const json::Value* raw = std::get<json::Value>(query).find("target");
  // A missing or non-string target becomes the empty string, so the test below answers these cases
  // and a blank target with the same 400.
  std::string target = raw != nullptr && raw->is_string() ? std::string(text::trim(text::lossy_utf8(raw->as_string())))
                                                          : std::string();
  if (target.empty() || target.find('\0') != std::string::npos)
    co_return ApiError{400, "缺少有效的应用目标"};

  auto limiter = deck_area(*ctx.state).iconLimiter;
  // The permit is awaited before the job is handed to run_blocking, so requests still waiting here
  // have not submitted any rendering work.
  auto permit = co_await limiter->acquire();
  std::exception_ptr broken;
  AppIconPreview rendered;
  // Holds its own copies of the folder and the target, so the job does not read the request
  // context while it runs.
  auto job = [dir = ctx.state->options.dataDir, target] { return render_app_icon_preview(dir, target); };
  try {
    rendered = co_await server::run_blocking(*ctx.state->runtime, std::move(job));
  } catch (...) {
    // The exception is kept instead of answered here, so that success and failure both pass
    // through the release below.
    broken = std::current_exception();
  }
  permit.release();
  if (broken) {
    std::cerr << "应用预览图标任务异常：" << failure_text(broken) << std::endl;
    co_return ApiError{500, "生成应用图标失败"};
  }
  // Tested before the picture: a rendering error is a 500, while a run without error that found no
  // picture is a 404.
  if (rendered.error) {
    std::cerr << "生成应用预览图标失败：" << *rendered.error << std::endl;
    co_return ApiError{500, "生成应用图标失败"};
  }
  if (!rendered.png) co_return ApiError{404, "未找到应用图标"};
  // Lets clients and shared caches reuse a preview for an hour, so a changed icon can show up that
  // much later.
  co_return png_response(std::move(*rendered.png), "public, max-age=3600");
}

// ---- installed applications --------------------------------------------------------------

bool can_browse(server::AppState& state) {
  return state.options.shellHooks != nullptr && state.options.shellHooks->can_pick_executable();
}

awaitable<Answer> get_apps_installed(RequestContext& ctx) {
  auto query = server::read_query_object(ctx, {"refresh"});
  if (auto* refused = std::get_if<HttpResponse>(&query)) co_return std::move(*refused);
  bool force = false;
  if (const json::Value* r = std::get<json::Value>(query).find("refresh"); r != nullptr && r->is_string()) {
    const std::string value = text::lossy_utf8(r->as_string());
    const std::string_view v = text::trim(value);
    // Only these three spellings force a scan, after trimming: " 1 " does, "True" does not.
    force = v == "1" || v == "true" || v == "TRUE";
  }
  server::AppState& state = *ctx.state;
  std::optional<std::vector<InstalledApp>> apps;
  if (!force) {
    const auto now = std::chrono::steady_clock::now();
    // The scan time is read inside the callback for the list, just as it is written inside one
    // below, so list and time are handled as a pair. The result is a copy, usable after the
    // callback ends.
    apps = deck_area(state).installedApps.with([&](const std::optional<std::vector<InstalledApp>>& held) {
      std::optional<std::vector<InstalledApp>> copy;
      if (held && now - deck_area(state).installedAppsScannedAt < kInstalledAppsFresh) copy = *held;
      return copy;
    });
  }
  if (!apps) {
    try {
      apps = co_await server::run_blocking(*state.runtime, [] { return scan_installed_apps(); });  // no captures
    } catch (...) {
      // Returning here leaves the held list and its time as they were, so a failed scan does not
      // renew or clear them.
      co_return ApiError{500, "扫描已安装应用失败：" + failure_text(std::current_exception())};
    }
    // Taken after the scan, so a slow scan does not use up part of the 60 seconds.
    const auto finished = std::chrono::steady_clock::now();
    deck_area(state).installedApps.with([&](std::optional<std::vector<InstalledApp>>& held) {
      // Copied, not moved, because the answer below still walks through `apps`.
      held = *apps;
      deck_area(state).installedAppsScannedAt = finished;
    });
  }
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("ok");
  w.boolean(true);
  w.key("platform");
  w.string(kPlatformName);
  w.key("canBrowse");
  w.boolean(can_browse(state));
  w.key("apps");
  w.begin_array();
  for (const auto& app : *apps) write_installed_app(w, app);
  w.end_array();
  w.end_object();
  co_return server::JsonText{std::move(out)};
}

// Covers three cases: no picker (available false, app null), a picker without a usable choice
// (true, null) and a choice with its record. `ok` is true in all of them, so clients must read the
// other two keys.
std::string browse_answer(bool available, const std::optional<InstalledApp>& app) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("ok");
  w.boolean(true);
  w.key("available");
  w.boolean(available);
  w.key("app");
  if (app) write_installed_app(w, *app);
  else w.null();
  w.end_object();
  return out;
}

awaitable<Answer> post_apps_browse(RequestContext& ctx) {
  server::AppState& state = *ctx.state;
  // This shared pointer, and the copy in the lambda, keep the hooks alive while the picker is
  // open.
  std::shared_ptr<server::ShellHooks> hooks = state.options.shellHooks;
  if (!hooks || !hooks->can_pick_executable()) co_return server::JsonText{browse_answer(false, std::nullopt)};
  std::optional<std::filesystem::path> picked;
  // Named lambdas: see run_blocking.
  auto pick = [hooks] { return hooks->pick_executable(); };
  try {
    picked = co_await server::run_blocking(*state.runtime, std::move(pick));
  } catch (...) {
    co_return ApiError{500, "应用选择器中断：" + failure_text(std::current_exception())};
  }
  // Closing the picker without a choice is a normal answer, not an error.
  if (!picked) co_return server::JsonText{browse_answer(true, std::nullopt)};
  std::optional<InstalledApp> app;
  // Takes the path by value and runs as a second blocking job, because reading the record touches
  // the file system.
  auto read = [p = *picked] { return read_picked_app(p); };
  try {
    app = co_await server::run_blocking(*state.runtime, std::move(read));
  } catch (...) {
    co_return ApiError{500, "读取应用信息失败：" + failure_text(std::current_exception())};
  }
  // `app` is empty when read_picked_app refuses the file, which gives the same answer as a
  // cancelled picker.
  co_return server::JsonText{browse_answer(true, app)};
}

}  // namespace
}  // namespace kv::deck

namespace kv::deck {

// The add_json routes name the body type that their handler takes as second parameter. The {file}
// part of the pattern is what get_icons_app_file reads as params.at(0), so another placeholder
// before it would shift that index.
void register_routes(server::Router& router) {
  router.add(server::http::verb::get, "/api/deck", get_deck);
  router.add_json<DeckState>(server::http::verb::put, "/api/deck", put_deck);
  router.add_json<Invoke>(server::http::verb::post, "/api/deck/invoke", post_deck_invoke);
  router.add(server::http::verb::get, "/api/icons", get_icons);
  router.add(server::http::verb::get, "/api/icons/app", get_icons_app);
  router.add(server::http::verb::get, "/api/icons/app/{file}", get_icons_app_file);
  router.add(server::http::verb::get, "/api/apps/installed", get_apps_installed);
  router.add(server::http::verb::get, "/api/apps/icon", get_apps_icon);
  router.add(server::http::verb::post, "/api/apps/browse", post_apps_browse);
}

}  // namespace kv::deck
