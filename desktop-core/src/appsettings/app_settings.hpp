// The desktop program's own settings (theme, interface language, launch at login) and the
// request that brings the main window forward on a view: GET/PUT /api/app/settings and
// POST /api/app/focus. They reach the desktop only through the shell hooks, which a server
// without the desktop shell does not have.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "server/api_error.hpp"

namespace kv::server {
class AppState;
}

namespace kv::appsettings {

inline constexpr const char* kThemeMessage = "主题模式必须是 system、light 或 dark";
inline constexpr const char* kLocaleMessage = "语言代码必须是 system、zh-CN、zh-TW、en、ja、ko、es、de 或 fr";
inline constexpr const char* kNoShellMessage = "仅桌面 App 内可修改应用设置";
inline constexpr const char* kBadJsonMessage = "请求体必须是有效的 JSON";
inline constexpr const char* kImportSlugMessage = "importSlug 格式无效";
inline constexpr const char* kImportKindMessage = "importKind 必须是 screen 或 template";
inline constexpr const char* kHashMessage = "hash 包含非法字符或超过长度限制";
inline constexpr const char* kRouteMessage = "route 格式无效";

// The settings view as compact JSON: available, launchAtLogin, theme, locale, version,
// platform (the hooks' keys only with shell hooks). Blocking (files, login registration).
std::variant<std::string, server::ApiError> app_settings_view(server::AppState& state);

struct FocusPanelRequest {
  std::optional<std::string> hash;
  std::optional<std::string> route;
  std::optional<std::string> importSlug;
  std::optional<std::string> importKind;
};

// The route a focus request asks for (nothing when it names none), or its refusal.
std::variant<std::optional<std::string>, server::ApiError> focus_route_of(const FocusPanelRequest& request);

}  // namespace kv::appsettings
