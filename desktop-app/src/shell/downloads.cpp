// Downloads of the main window. WebKit left to itself replaces a file of the same name
// (and removes it when the download then fails), so every download gets its place here:
// the user's download folder, under a name nobody uses yet ("name (1).ext", …). An
// existing file is never replaced: should one appear under the chosen name meanwhile,
// the download fails instead. When it is done, a desktop notification (or, without a
// notification service, a small message) says where it went.
#include <iostream>
#include <optional>
#include <string>
#include <system_error>

#include "appshell/download_names.hpp"
#include "appshell/startup_log.hpp"
#include "platform/files.hpp"
#include "shell/desktop.hpp"

namespace kv::shell {

namespace fs = std::filesystem;

namespace {

bool path_taken(const fs::path& p) {
  std::error_code ec;
  // Anything there counts, a dangling link too (writing through it would land
  // elsewhere), and so does a name that cannot be looked at.
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found;
}

fs::path download_folder() {
  // XDG_DOWNLOAD_DIR of user-dirs.dirs, else ~/Downloads.
  if (const char* d = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); d != nullptr && *d == '/') return d;
  return fs::path(g_get_home_dir()) / "Downloads";
}

void show_saved_message(const std::string& body) {
  GtkWidget* dialog = gtk_message_dialog_new(desktop().window, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_INFO,
                                             GTK_BUTTONS_OK, "%s", body.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), std::string(appshell::kProductName).c_str());
  g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show_all(dialog);
}

void on_notified(GObject* source, GAsyncResult* result, gpointer data) {
  auto* body = static_cast<std::string*>(data);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply != nullptr) g_variant_unref(reply);
  if (error != nullptr) {
    // No notification service: the message comes from the program itself.
    g_error_free(error);
    show_saved_message(*body);
  }
  delete body;
}

// A desktop notification through the session bus; the small message when none can be
// sent.
void tell_user(const std::string& summary, const std::string& body) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    if (error != nullptr) g_error_free(error);
    show_saved_message(body);
    return;
  }
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(std::string(appshell::kAppId).c_str()));
  gchar* escaped = g_markup_escape_text(body.c_str(), -1);
  GVariant* args = g_variant_new("(susssasa{sv}i)", std::string(appshell::kProductName).c_str(), 0u,
                                 std::string(appshell::kAppId).c_str(), summary.c_str(), escaped, &actions, &hints, -1);
  g_free(escaped);
  g_dbus_connection_call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                         "org.freedesktop.Notifications", "Notify", args, G_VARIANT_TYPE("(u)"),
                         G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, on_notified, new std::string(body));
  g_object_unref(bus);
}

constexpr const char* kFailedKey = "korvane-download-failed";

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer) {
  const fs::path dir = download_folder();
  if (auto made = platform::create_dirs(dir, 0755); !made.ok()) {
    std::cerr << appshell::kProductName << ": 无法创建下载文件夹 " << dir.string() << ": " << made.error().full()
              << std::endl;
    webkit_download_cancel(download);
    return TRUE;
  }
  const auto target = appshell::unique_download_path(dir, suggested ? suggested : "", path_taken);
  gchar* uri = target ? g_filename_to_uri(target->c_str(), nullptr, nullptr) : nullptr;
  if (uri == nullptr) {
    webkit_download_cancel(download);
    return TRUE;
  }
  webkit_download_set_allow_overwrite(download, FALSE);
  webkit_download_set_destination(download, uri);
  g_free(uri);
  return TRUE;
}

void on_download_failed(WebKitDownload* download, GError* error, gpointer) {
  g_object_set_data(G_OBJECT(download), kFailedKey, GINT_TO_POINTER(1));
  if (error != nullptr && !g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER))
    std::cerr << appshell::kProductName << ": 下载失败: " << error->message << std::endl;
}

void on_download_finished(WebKitDownload* download, gpointer) {
  if (g_object_get_data(G_OBJECT(download), kFailedKey) != nullptr) return;
  const char* uri = webkit_download_get_destination(download);
  if (uri == nullptr) return;
  gchar* path = g_filename_from_uri(uri, nullptr, nullptr);
  if (path == nullptr) return;
  tell_user("下载完成", std::string("已保存到 ") + path);
  g_free(path);
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
  g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), nullptr);
  g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), nullptr);
}

}  // namespace

void watch_downloads(WebKitWebContext* context) {
  if (context != nullptr) g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), nullptr);
}

}  // namespace kv::shell
