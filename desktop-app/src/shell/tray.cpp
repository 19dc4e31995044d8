// The tray icon (an Ayatana AppIndicator) and its menu: show the panel, pair glasses,
// launch at login, quit.
#include <libayatana-appindicator/app-indicator.h>

#include <cmath>
#include <string>

#include "platform/files.hpp"
#include "shell/desktop.hpp"
#include "shell/startup_log.hpp"

namespace kv::shell {
namespace {

constexpr const char* kIconName = "korvane-panel-tray";

// The 44 x 44 tray image: a pair of glasses on a rounded tile, written as a PNG file into
// a private folder that the indicator is pointed at.
std::optional<std::filesystem::path> write_tray_icon() {
  const char* runtime = g_get_user_runtime_dir();
  std::filesystem::path dir = std::filesystem::path(runtime ? runtime : g_get_tmp_dir()) / "korvane-panel-icons";
  if (!platform::create_dirs(dir, 0700).ok()) return std::nullopt;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 44, 44);
  cairo_t* cr = cairo_create(surface);
  const double r = 9;
  cairo_new_sub_path(cr);
  cairo_arc(cr, 44 - r - 2, r + 2, r, -M_PI / 2, 0);
  cairo_arc(cr, 44 - r - 2, 44 - r - 2, r, 0, M_PI / 2);
  cairo_arc(cr, r + 2, 44 - r - 2, r, M_PI / 2, M_PI);
  cairo_arc(cr, r + 2, r + 2, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
  cairo_set_source_rgba(cr, 0x1e / 255.0, 0x1e / 255.0, 0x20 / 255.0, 1);
  cairo_fill(cr);
  cairo_set_source_rgba(cr, 0x5a / 255.0, 0xc8 / 255.0, 0xfa / 255.0, 1);
  cairo_set_line_width(cr, 3.5);
  cairo_arc(cr, 14.5, 24, 7, 0, 2 * M_PI);
  cairo_stroke(cr);
  cairo_arc(cr, 29.5, 24, 7, 0, 2 * M_PI);
  cairo_stroke(cr);
  cairo_move_to(cr, 19.5, 22);
  cairo_line_to(cr, 24.5, 22);
  cairo_stroke(cr);
  cairo_destroy(cr);
  const std::filesystem::path file = dir / (std::string(kIconName) + ".png");
  const cairo_status_t st = cairo_surface_write_to_png(surface, file.c_str());
  cairo_surface_destroy(surface);
  if (st != CAIRO_STATUS_SUCCESS) return std::nullopt;
  return dir;
}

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

std::optional<std::string> build_status_icon(GtkWidget* menu, const std::optional<std::filesystem::path>& icon_dir) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GtkStatusIcon* icon = icon_dir ? gtk_status_icon_new_from_file((*icon_dir / (std::string(kIconName) + ".png")).c_str())
                                 : gtk_status_icon_new_from_icon_name("applications-system");
  if (icon == nullptr) return std::string("无法创建托盘图标");
  gtk_status_icon_set_tooltip_text(icon, std::string(kProductName).c_str());
  gtk_status_icon_set_title(icon, std::string(kProductName).c_str());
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

  auto icon_dir = write_tray_icon();
  if (!session_bus_available()) return build_status_icon(menu, icon_dir);
  AppIndicator* indicator = app_indicator_new("main", icon_dir ? kIconName : "applications-system",
                                              APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (indicator == nullptr) return std::string("无法创建托盘图标");
  if (icon_dir) app_indicator_set_icon_theme_path(indicator, icon_dir->c_str());
  app_indicator_set_title(indicator, std::string(kProductName).c_str());
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  // Indicators have no left-click event of their own; the middle button shows the window.
  app_indicator_set_secondary_activate_target(indicator, show);
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  return std::nullopt;
}

}  // namespace kv::shell
