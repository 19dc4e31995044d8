// The native error dialog and the program file chooser, both on the GTK main thread.
#include <algorithm>
#include <vector>

#include "appshell/startup_log.hpp"
#include "shell/desktop.hpp"
#include "shell/main_thread.hpp"

namespace kv::shell {
namespace {

// Dialogs now waiting for the user (main thread only).
std::vector<GtkDialog*>& open_dialogs() {
  // Holds pointers without owning them; a dialog is listed only while run_dialog waits on it.
  static std::vector<GtkDialog*> dialogs;
  return dialogs;
}

// Waits in a nested main loop, so other events are still handled and close_open_dialogs can end
// the wait. The caller still owns the dialog and destroys it.
int run_dialog(GtkDialog* dialog) {
  open_dialogs().push_back(dialog);
  const int response = gtk_dialog_run(dialog);
  auto& all = open_dialogs();
  all.erase(std::remove(all.begin(), all.end(), dialog), all.end());
  return response;
}

void show_on_main(const std::string& text) {
  // The text is passed as an argument of "%s", so a percent sign in an error message is not read
  // as a format.
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), std::string(appshell::kProductName).c_str());
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  run_dialog(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

}  // namespace

void native_error_dialog(const std::string& text) {
  // Already on the thread that owns GTK, the dialog runs directly; waiting here for a posted job
  // would block the very loop that has to run it.
  if (on_main_thread()) {
    show_on_main(text);
    return;
  }
  // Other threads wait for the main loop to show it; without a loop only the standard
  // error stream has the text.
  run_on_main_and_wait([text] { show_on_main(text); });
}

void close_open_dialogs() {
  // The response only tells each nested loop to quit. run_dialog removes its entry after that loop
  // has returned, so the list does not change during this walk.
  for (GtkDialog* d : open_dialogs()) gtk_dialog_response(d, GTK_RESPONSE_CLOSE);
}

std::optional<std::filesystem::path> choose_program_file() {
  std::optional<std::filesystem::path> chosen;
  // Capturing the local by reference relies on the wait: the caller's frame stays until the dialog
  // is done. The result stays empty when the user cancels.
  run_on_main_and_wait([&chosen] {
    GtkWidget* dialog = gtk_file_chooser_dialog_new("选择应用程序", nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, "取消",
                                                    GTK_RESPONSE_CANCEL, "打开", GTK_RESPONSE_ACCEPT, nullptr);
    if (dialog == nullptr) return;
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, FALSE);
    GtkFileFilter* apps = gtk_file_filter_new();
    gtk_file_filter_set_name(apps, "Applications");
    for (const char* mime : {"application/x-executable", "application/x-pie-executable", "application/x-shellscript",
                             "application/x-desktop"})
      gtk_file_filter_add_mime_type(apps, mime);
    gtk_file_filter_add_pattern(apps, "*.desktop");
    // Patterns are case-sensitive, hence both spellings.
    gtk_file_filter_add_pattern(apps, "*.AppImage");
    gtk_file_filter_add_pattern(apps, "*.appimage");
    gtk_file_chooser_add_filter(chooser, apps);
    GtkFileFilter* all = gtk_file_filter_new();
    gtk_file_filter_set_name(all, "All Files");
    gtk_file_filter_add_pattern(all, "*");
    gtk_file_chooser_add_filter(chooser, all);
    // Starts on the program filter; the user can switch to all files.
    gtk_file_chooser_set_filter(chooser, apps);
    if (run_dialog(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      // Null when the choice has no local path; otherwise the string is ours to free.
      if (gchar* name = gtk_file_chooser_get_filename(chooser)) {
        chosen = std::filesystem::path(name);
        g_free(name);
      }
    }
    gtk_widget_destroy(dialog);
  });
  return chosen;
}

}  // namespace kv::shell
