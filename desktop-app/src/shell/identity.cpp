// The program's name, class and icon as the desktop sees them. The application id names
// the installed desktop entry ("com.tarnwick.korvane.panel.desktop"), and WM_CLASS (both
// parts) and the Wayland app id are that id too, so that docks and task switchers match
// the window to the entry and show its icon.
#include <system_error>

#include "appshell/startup_log.hpp"
#include "platform/files.hpp"
#include "shell/desktop.hpp"

namespace kv::shell {

namespace fs = std::filesystem;

void set_program_identity() {
  g_set_prgname(std::string(appshell::kAppId).c_str());
  g_set_application_name(std::string(appshell::kProductName).c_str());
  // Both parts of WM_CLASS, for every window GDK makes (the group leader included).
  gdk_set_program_class(std::string(appshell::kAppId).c_str());
}

std::optional<fs::path> app_icon_folder() {
  const fs::path file = fs::path("hicolor") / "scalable" / "apps" / (std::string(appshell::kAppId) + ".svg");
  std::vector<fs::path> folders;
  // Installed: <prefix>/bin/korvane-panel and <prefix>/share/icons/hicolor/….
  const fs::path exe = platform::current_exe();
  if (!exe.empty()) folders.push_back(exe.parent_path().parent_path() / "share" / "icons");
#ifdef KORVANE_APP_SOURCE_DIR
  // Run from the build folder: the icon of the source tree, laid out the same way.
  folders.push_back(fs::path(KORVANE_APP_SOURCE_DIR) / "icons");
#endif
  for (const auto& f : folders) {
    std::error_code ec;
    if (fs::is_regular_file(f / file, ec)) return f;
  }
  return std::nullopt;
}

void install_app_icon() {
  // Again: GTK's own start sets the class from the program name, capitalised.
  gdk_set_program_class(std::string(appshell::kAppId).c_str());
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  if (theme != nullptr && !gtk_icon_theme_has_icon(theme, std::string(appshell::kAppId).c_str())) {
    if (auto dir = app_icon_folder()) gtk_icon_theme_append_search_path(theme, dir->c_str());
  }
  gtk_window_set_default_icon_name(std::string(appshell::kAppId).c_str());
}

}  // namespace kv::shell
