// Installed applications as the desktop lists them: the desktop entry files (".desktop")
// in the "applications" folders of the XDG data folders.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::platform {

namespace fs = std::filesystem;

// The [Desktop Entry] group of one desktop entry file. String values have their escapes
// (\s \n \t \r \\) resolved; Exec is otherwise left as written (field codes included).
struct DesktopEntry {
  std::string type;      // Type
  std::string name;      // Name, or the Name[locale] that best matches the locale asked for
  std::string exec;      // Exec
  std::string try_exec;  // TryExec
  std::string icon;      // Icon: an icon name or an absolute path
  bool no_display = false;  // NoDisplay=true
  bool hidden = false;      // Hidden=true (the entry counts as deleted)
};

// Parses the text of a desktop entry file; nothing when it has no [Desktop Entry] group.
// `locale` is a POSIX locale name such as "zh_CN.UTF-8" or "de_DE@euro" (empty: the
// unlocalised Name); Name[lang_COUNTRY@MODIFIER], Name[lang_COUNTRY], Name[lang@MODIFIER]
// and Name[lang] are tried in this order before Name.
std::optional<DesktopEntry> parse_desktop_entry(std::string_view text, std::string_view locale = {});

// Whether the entry is one that menus show: Type=Application, a Name and an Exec, neither
// NoDisplay nor Hidden.
bool is_listed_application(const DesktopEntry& e);

// One folder of desktop entries and the source it stands for ("user" or "system").
struct AppFolder {
  fs::path dir;
  std::string source;
};

// $XDG_DATA_HOME/applications (default ~/.local/share/applications) as "user", then
// <dir>/applications for each folder of $XDG_DATA_DIRS (default /usr/local/share and
// /usr/share) as "system". Relative entries are ignored, as the XDG rules say.
std::vector<AppFolder> default_app_folders();

// The locale that names the user's messages: LC_ALL, else LC_MESSAGES, else LANG (empty
// for "C" and "POSIX").
std::string message_locale();

struct DesktopApp {
  std::string id;          // desktop file id: path below the folder with "/" turned into "-"
  std::string name;        // display name (localised when a locale was given)
  fs::path path;           // the desktop entry file as found
  fs::path resolved_path;  // the same file with every link resolved (path when that fails)
  std::string exec;        // Exec line as in DesktopEntry
  std::string icon;        // Icon as in DesktopEntry
  std::string source;      // the AppFolder's source
};

// Walks the folders in order, each to a depth of three levels (the folder and two levels
// of sub-folders; names beginning with "." and linked folders are not entered), the
// entries of a folder in byte order of their names, depth first. An id seen in an
// earlier folder hides every later file with the same id, also when the earlier entry
// is hidden or not an application. Listed are the entries that is_listed_application
// accepts and whose TryExec, when given, names a program that exists. Files and folders
// that cannot be read are skipped. Blocking.
std::vector<DesktopApp> scan_desktop_apps(const std::vector<AppFolder>& folders, std::string_view locale = {});

}  // namespace kv::platform
