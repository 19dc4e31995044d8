// The tray icon (an Ayatana AppIndicator) and its menu: show the panel, pair glasses,
// launch at login, quit. Where no StatusNotifier host takes the indicator, it falls back
// to an icon in the older XEmbed system tray, which is made here (see fallback_icon).
#include <libayatana-appindicator/app-indicator.h>

#include <string>

#include "appshell/startup_log.hpp"
#include "shell/desktop.hpp"

namespace kv::shell {
namespace {

// What the tray builds: the icon of the older system tray, when that one is used (no
// session bus, or the indicator's fallback); the menu both kinds of icon open.
GtkStatusIcon* g_status_icon = nullptr;
bool g_indicator = false;
GtkWidget* g_menu = nullptr;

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

// The icon in the older system tray. Its name is never set: GTK sets a tray icon's name
// by unrealizing and realizing it again, and when that happens while a tray is embedding
// it (as in the fallback of Ayatana's own indicator, which names the icon after the
// indicator's id), GDK sees the icon mapped twice without an unmap in between and prints
// the critical warning "gdk_window_thaw_toplevel_updates: assertion … failed".
GtkStatusIcon* make_status_icon() {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GtkStatusIcon* icon = gtk_status_icon_new_from_icon_name(std::string(appshell::kAppId).c_str());
  if (icon == nullptr) return nullptr;
  gtk_status_icon_set_tooltip_text(icon, std::string(appshell::kProductName).c_str());
  gtk_status_icon_set_title(icon, std::string(appshell::kProductName).c_str());
  // A left click shows the window; the menu opens with the right button.
  g_signal_connect(icon, "activate", G_CALLBACK(on_status_icon_activate), nullptr);
  g_signal_connect(icon, "popup-menu", G_CALLBACK(on_status_icon_menu), g_menu);
  gtk_status_icon_set_visible(icon, TRUE);
  G_GNUC_END_IGNORE_DEPRECATIONS
  return icon;
}

std::optional<std::string> build_status_icon() {
  GtkStatusIcon* icon = make_status_icon();
  if (icon == nullptr) return std::string("无法创建托盘图标");
  g_status_icon = icon;
  return std::nullopt;
}

// The indicator's own fallback, called when no StatusNotifier host is there (also later,
// when the host goes away): the same icon as without a session bus. The indicator owns
// it until unfallback, called when a host appears.
GtkStatusIcon* fallback_icon(AppIndicator*) {
  GtkStatusIcon* icon = make_status_icon();
  g_status_icon = icon;
  return icon;
}

void drop_fallback_icon(AppIndicator*, GtkStatusIcon* icon) {
  if (icon == g_status_icon) g_status_icon = nullptr;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_status_icon_set_visible(icon, FALSE);
  G_GNUC_END_IGNORE_DEPRECATIONS
  g_object_unref(icon);
}

void indicator_class_init(gpointer klass, gpointer) {
  auto* c = static_cast<AppIndicatorClass*>(klass);
  c->fallback = fallback_icon;
  c->unfallback = drop_fallback_icon;
}

// AppIndicator with the fallback above.
GType tray_indicator_type() {
  static const GType type =
      g_type_register_static_simple(APP_INDICATOR_TYPE, "KorvaneTrayIndicator", sizeof(AppIndicatorClass),
                                    indicator_class_init, sizeof(AppIndicator), nullptr, GTypeFlags(0));
  return type;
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
  g_menu = menu;

  if (!session_bus_available()) return build_status_icon();
  // The program's own icon; a folder outside the icon themes (a program run from its
  // build folder) is handed to the tray host as well.
  auto* indicator = static_cast<AppIndicator*>(g_object_new(tray_indicator_type(), "id", "main", "icon-name",
                                                            std::string(appshell::kAppId).c_str(), "category",
                                                            "ApplicationStatus", nullptr));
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
  // The icon in the older system tray (also the indicator's fallback) is seen once a
  // tray has embedded it.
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
