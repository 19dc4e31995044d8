// The tray icon (an Ayatana AppIndicator) and its menu: show the panel, pair glasses,
// launch at login, quit.
#include <libayatana-appindicator/app-indicator.h>

#include <string>

#include "appshell/startup_log.hpp"
#include "shell/desktop.hpp"

namespace kv::shell {
namespace {

// What the tray builds: the fallback icon, when the older system tray is used.
GtkStatusIcon* g_status_icon = nullptr;
bool g_indicator = false;

bool login_enabled_or(bool fallback) {
  auto on = desktop().login->is_enabled();
  return on.ok() ? *on : fallback;
}

void set_autostart_mark(bool on) {
  Desktop& d = desktop();
  if (d.autostartItem == nullptr) return;
  d.settingAutostartMark = true;
  gtk_check_menu_item_set_active(d.autostartItem, on);
  d.settingAutostartMark = false;
}

void on_autostart_toggled(GtkCheckMenuItem*, gpointer) {
  Desktop& d = desktop();
  if (d.settingAutostartMark) return;
  // Asked afresh every time: the registration may have changed elsewhere.
  const bool was_on = login_enabled_or(false);
  const bool target = !was_on;
  (void)d.login->set_enabled(target);
  set_autostart_mark(login_enabled_or(target));
}

void on_show(GtkMenuItem*, gpointer) { show_main_window(); }
void on_pair(GtkMenuItem*, gpointer) { navigate_to_route(std::string("#pair")); }
void on_quit(GtkMenuItem*, gpointer) { quit_application(0); }

GtkWidget* add_item(GtkWidget* menu, const char* label, GCallback handler) {
  GtkWidget* item = gtk_menu_item_new_with_label(label);
  g_signal_connect(item, "activate", handler, nullptr);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  return item;
}

// Indicators live on the session bus; without one the tray is the older system-tray icon.
bool session_bus_available() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (error != nullptr) g_error_free(error);
  if (bus == nullptr) return false;
  g_object_unref(bus);
  return true;
}

void on_status_icon_activate(GtkStatusIcon*, gpointer) { show_main_window(); }

void on_status_icon_menu(GtkStatusIcon*, guint, guint, gpointer menu) {
  gtk_menu_popup_at_pointer(GTK_MENU(menu), nullptr);
}

std::optional<std::string> build_status_icon(GtkWidget* menu) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GtkStatusIcon* icon = gtk_status_icon_new_from_icon_name(std::string(appshell::kAppId).c_str());
  if (icon == nullptr) return std::string("无法创建托盘图标");
  g_status_icon = icon;
  gtk_status_icon_set_tooltip_text(icon, std::string(appshell::kProductName).c_str());
  gtk_status_icon_set_title(icon, std::string(appshell::kProductName).c_str());
  // A left click shows the window; the menu opens with the right button.
  g_signal_connect(icon, "activate", G_CALLBACK(on_status_icon_activate), nullptr);
  g_signal_connect(icon, "popup-menu", G_CALLBACK(on_status_icon_menu), menu);
  gtk_status_icon_set_visible(icon, TRUE);
  G_GNUC_END_IGNORE_DEPRECATIONS
  return std::nullopt;
}

}  // namespace

std::optional<std::string> build_tray() {
  Desktop& d = desktop();
  GtkWidget* menu = gtk_menu_new();
  GtkWidget* show = add_item(menu, "显示面板", G_CALLBACK(on_show));
  add_item(menu, "配对眼镜…", G_CALLBACK(on_pair));
  GtkWidget* autostart = gtk_check_menu_item_new_with_label("开机启动");
  d.autostartItem = GTK_CHECK_MENU_ITEM(autostart);
  set_autostart_mark(login_enabled_or(false));
  g_signal_connect(autostart, "toggled", G_CALLBACK(on_autostart_toggled), nullptr);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), autostart);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
  add_item(menu, "退出", G_CALLBACK(on_quit));
  gtk_widget_show_all(menu);

  if (!session_bus_available()) return build_status_icon(menu);
  // The program's own icon; a folder outside the icon themes (a program run from its
  // build folder) is handed to the tray host as well.
  AppIndicator* indicator =
      app_indicator_new("main", std::string(appshell::kAppId).c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (indicator == nullptr) return std::string("无法创建托盘图标");
  g_indicator = true;
  if (auto dir = app_icon_folder()) app_indicator_set_icon_theme_path(indicator, dir->c_str());
  app_indicator_set_title(indicator, std::string(appshell::kProductName).c_str());
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  // Indicators have no left-click event of their own; the middle button shows the window.
  app_indicator_set_secondary_activate_target(indicator, show);
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  return std::nullopt;
}

bool tray_is_shown() {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (g_status_icon != nullptr) return gtk_status_icon_is_embedded(g_status_icon);
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (!g_indicator) return false;
  // An indicator is only seen when a StatusNotifier host has registered with the
  // watcher (GNOME without a tray extension has neither).
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    if (error != nullptr) g_error_free(error);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, &error);
  g_object_unref(bus);
  if (reply == nullptr) {
    if (error != nullptr) g_error_free(error);
    return false;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  const bool registered = value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) &&
                          g_variant_get_boolean(value);
  if (value != nullptr) g_variant_unref(value);
  g_variant_unref(reply);
  return registered;
}

}  // namespace kv::shell
