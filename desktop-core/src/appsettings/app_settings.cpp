#include "appsettings/app_settings.hpp"

#include "appsettings/area.hpp"
#include "appshell/area.hpp"
#include "json/record.hpp"
#include "json/unicode.hpp"
#include "platform/system_info.hpp"
#include "server/app_state.hpp"
#include "server/file_state.hpp"
#include "server/http.hpp"
#include "server/runtime.hpp"
#include "storage/prefs.hpp"

namespace kv::appsettings {

struct AppSettingsPut {
  std::optional<std::string> theme;
  std::optional<std::string> locale;
  std::optional<bool> launchAtLogin;
};

// The shell's keys are left out without the shell.
struct AppSettingsView {
  bool available = false;
  std::optional<bool> launchAtLogin;
  std::string theme;
  std::string locale;
  std::optional<std::string> version;
  std::optional<std::string> platform;
};

struct FocusAnswer {
  bool ok = true;
  bool focused = false;
  std::optional<std::string> hash;
};

}  // namespace kv::appsettings

namespace kv::json {
template <>
struct RecordDef<kv::appsettings::AppSettingsPut> {
  using R = kv::appsettings::AppSettingsPut;
  static constexpr std::string_view name = "AppSettingsPut";
  static R init() { return {}; }
  static constexpr auto fields = std::make_tuple(defaulted("theme", &R::theme), defaulted("locale", &R::locale),
                                                 defaulted("launchAtLogin", &R::launchAtLogin));
};
template <>
struct RecordDef<kv::appsettings::FocusPanelRequest> {
  using R = kv::appsettings::FocusPanelRequest;
  static constexpr std::string_view name = "FocusPanelRequest";
  static R init() { return {}; }
  static constexpr auto fields = std::make_tuple(defaulted("hash", &R::hash), defaulted("route", &R::route),
                                                 defaulted("importSlug", &R::importSlug),
                                                 defaulted("importKind", &R::importKind));
};
template <>
struct RecordDef<kv::appsettings::AppSettingsView> {
  using R = kv::appsettings::AppSettingsView;
  static constexpr auto fields = std::make_tuple(
      required("available", &R::available), required("launchAtLogin", &R::launchAtLogin).omit_when_absent(),
      required("theme", &R::theme), required("locale", &R::locale),
      required("version", &R::version).omit_when_absent(), required("platform", &R::platform).omit_when_absent());
};
template <>
struct RecordDef<kv::appsettings::FocusAnswer> {
  using R = kv::appsettings::FocusAnswer;
  static constexpr auto fields =
      std::make_tuple(required("ok", &R::ok), required("focused", &R::focused), required("hash", &R::hash));
};
}  // namespace kv::json
KV_JSON_WRITER(kv::appsettings::AppSettingsView);
KV_JSON_WRITER(kv::appsettings::FocusAnswer);
KV_JSON_DECLARE_CODEC(kv::appsettings::AppSettingsPut);
KV_JSON_DEFINE_CODEC(kv::appsettings::AppSettingsPut)
KV_JSON_DECLARE_CODEC(kv::appsettings::FocusPanelRequest);
KV_JSON_DEFINE_CODEC(kv::appsettings::FocusPanelRequest)

namespace kv::appsettings {
namespace {

using server::Answer;
using server::ApiError;
using server::RequestContext;

// Each theme or locale change is one change of the preferences file: one writer at a time,
// so that two requests never drop each other's key.
std::optional<ApiError> change_prefs(server::AppState& state, void (*edit)(AppPrefs&, const std::string&),
                                     const std::string& value) {
  auto changed = state.change_file<std::monostate>(app_settings_area(state).prefs, {.publish = false},
                                                   [&](AppPrefs& prefs) -> server::Done {
                                                     edit(prefs, value);
                                                     return std::monostate{};
                                                   });
  return server::error_of(changed);
}

Answer view_answer(server::AppState& state) {
  auto view = app_settings_view(state);
  if (auto* err = std::get_if<ApiError>(&view)) return *err;
  return server::JsonText{std::move(std::get<std::string>(view))};
}

Answer put_settings_blocking(server::AppState& state, const AppSettingsPut& body) {
  if (body.theme && !is_supported_theme(*body.theme)) return ApiError{400, kThemeMessage};
  if (body.locale && !is_supported_locale(*body.locale)) return ApiError{400, kLocaleMessage};
  const std::shared_ptr<server::ShellHooks> hooks = state.options.shellHooks;
  if (body.launchAtLogin) {
    if (!hooks) return ApiError{501, kNoShellMessage};
    if (auto set = hooks->set_autostart(*body.launchAtLogin); !set.ok()) {
      server::report_operation_failure(set.error());
      return server::save_failed_error();
    }
  }
  if (body.theme) {
    if (auto err = change_prefs(state, [](AppPrefs& p, const std::string& v) { p.theme = v; }, *body.theme))
      return *err;
    if (hooks) hooks->apply_theme(*body.theme);
  }
  if (body.locale) {
    if (auto err = change_prefs(state, [](AppPrefs& p, const std::string& v) { p.locale = v; }, *body.locale))
      return *err;
  }
  return view_answer(state);
}

boost::asio::awaitable<Answer> get_app_settings(RequestContext& ctx) {
  std::shared_ptr<server::AppState> state = ctx.state;
  auto job = [state] { return view_answer(*state); };
  co_return co_await server::run_blocking(*state->runtime, std::move(job));
}

boost::asio::awaitable<Answer> put_app_settings(RequestContext& ctx, AppSettingsPut body) {
  std::shared_ptr<server::AppState> state = ctx.state;
  auto job = [state, put = std::move(body)] { return put_settings_blocking(*state, put); };
  co_return co_await server::run_blocking(*state->runtime, std::move(job));
}

// The body is read as JSON whatever its content type says, and a body that is not a
// request gets the error body, not the plain-text refusals.
boost::asio::awaitable<Answer> post_app_focus(RequestContext& ctx) {
  auto read = json::read_text<FocusPanelRequest>(ctx.request.body(), json::Mode::Request);
  if (!std::holds_alternative<FocusPanelRequest>(read)) co_return ApiError{400, kBadJsonMessage};
  auto decided = focus_route_of(std::get<FocusPanelRequest>(read));
  if (auto* err = std::get_if<ApiError>(&decided)) co_return *err;
  const std::optional<std::string> route = std::get<std::optional<std::string>>(std::move(decided));
  const std::shared_ptr<server::ShellHooks> hooks = ctx.state->options.shellHooks;
  const bool focused = hooks ? hooks->focus_route(route) : false;
  co_return FocusAnswer{true, focused, route};
}

}  // namespace

std::variant<std::string, ApiError> app_settings_view(server::AppState& state) {
  const std::shared_ptr<server::ShellHooks> hooks = state.options.shellHooks;
  std::optional<bool> launch;
  if (hooks) {
    auto enabled = hooks->autostart_is_enabled();
    if (!enabled.ok()) {
      server::report_operation_failure(enabled.error());
      return server::save_failed_error();
    }
    launch = *enabled;
  }
  AppPrefs prefs = app_settings_area(state).prefs.get();
  AppSettingsView view;
  view.available = hooks != nullptr;
  view.launchAtLogin = launch;
  view.theme = std::move(prefs.theme);
  view.locale = std::move(prefs.locale);
  if (hooks) {
    view.version = KORVANE_VERSION;
    view.platform = platform::os_name();
  }
  return json::to_json(view);
}

std::variant<std::optional<std::string>, ApiError> focus_route_of(const FocusPanelRequest& request) {
  if (request.importSlug) {
    const std::string_view slug = text::trim(*request.importSlug);
    if (!appshell::is_import_slug(slug)) return ApiError{400, kImportSlugMessage};
    std::string route = "#store?import=" + std::string(slug);
    if (request.importKind) {
      const std::string_view kind = text::trim(*request.importKind);
      if (kind == "template" || kind == "screen") route += "&kind=" + std::string(kind);
      else if (!kind.empty()) return ApiError{400, kImportKindMessage};
    }
    return std::optional<std::string>(std::move(route));
  }
  if (request.hash) {
    if (!appshell::is_valid_route(*request.hash)) return ApiError{400, kHashMessage};
    return std::optional<std::string>(*request.hash);
  }
  if (request.route) {
    const std::string_view name = text::trim(*request.route);
    if (!appshell::is_route_name(name)) return ApiError{400, kRouteMessage};
    return std::optional<std::string>("#" + std::string(name));
  }
  return std::optional<std::string>();
}

}  // namespace kv::appsettings

namespace kv::appsettings {

void register_routes(server::Router& router) {
  router.add(server::http::verb::get, "/api/app/settings", get_app_settings);
  router.add_json<AppSettingsPut>(server::http::verb::put, "/api/app/settings", put_app_settings);
  router.add_with_body(server::http::verb::post, "/api/app/focus", post_app_focus);
}

}  // namespace kv::appsettings
