// The everyday applications of a desktop (file manager, browser, terminal, …), found on
// this machine when they are asked for. Decks keep Windows program names as targets
// ("explorer", "msedge", "wt", "notepad", "calc", "taskmgr", "ms-settings:", "Calendar",
// "Reminders"); this is where such a name becomes the program that does the same here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop_apps.hpp"
#include "platform/process.hpp"

namespace kv::platform {

namespace fs = std::filesystem;

enum class StandardApp : uint8_t {
  FileManager,    // "explorer"
  WebBrowser,     // "msedge"
  Terminal,       // "wt"
  TextEditor,     // "notepad"
  Calculator,     // "calc"
  SystemMonitor,  // "taskmgr"
  Settings,       // "ms-settings:" and its pages ("ms-settings:display")
  Calendar,       // "Calendar"
  TaskList,       // "Reminders"
};

// The standard application a target names: the names above in any case, the program
// names also with ".exe"; nothing for every other target.
std::optional<StandardApp> standard_app_for(std::string_view target);

// Where the search looks.
struct AppSearch {
  std::string path;                   // the program search path
  fs::path home;                      // the folder the file manager opens
  std::vector<fs::path> mimeapps;     // the "mimeapps.list" files, the one that counts most first
  std::vector<AppFolder> app_folders;  // the folders of desktop entries, in order

  // PATH; HOME; the XDG configuration and data folders ($XDG_CONFIG_HOME, $XDG_CONFIG_DIRS,
  // $XDG_DATA_HOME, $XDG_DATA_DIRS with their defaults) with the desktop's own lists
  // first ("<desktop>-mimeapps.list" for each name in $XDG_CURRENT_DESKTOP).
  static AppSearch from_environment();
};

// How the application found is started.
struct StandardLaunch {
  Command command;  // the program as the full path found, with its arguments
  // An opener ("xdg-open" with a folder, "gio launch" with a desktop entry): it hands the
  // request on and its exit tells whether that worked. Else the command is the
  // application itself, started on its own.
  bool opener = false;
};

// The first installed candidate of the application (blocking: it looks at files):
// - file manager: "xdg-open" on the home folder, else nautilus, dolphin, thunar, nemo,
//   caja, pcmanfm, pcmanfm-qt on it;
// - web browser: the desktop's default for https (then http) through "gio launch", else
//   x-www-browser, microsoft-edge, microsoft-edge-stable, firefox, firefox-esr, chromium,
//   google-chrome, epiphany-browser, konqueror;
// - terminal: x-terminal-emulator, gnome-terminal, konsole, xfce4-terminal, mate-terminal,
//   lxterminal, kgx, xterm;
// - text editor: the default for text/plain through "gio launch", else gnome-text-editor,
//   gedit, kate, kwrite, mousepad, pluma, xed, featherpad, leafpad;
// - calculator: gnome-calculator, kcalc, galculator, mate-calc, qalculate-gtk, xcalc;
// - system monitor: gnome-system-monitor, plasma-systemmonitor, ksysguard,
//   xfce4-taskmanager, mate-system-monitor, lxtask;
// - settings: gnome-control-center, systemsettings, systemsettings5,
//   xfce4-settings-manager, mate-control-center, lxqt-config;
// - calendar: gnome-calendar, korganizer, merkuro-calendar, kalendar, "evolution
//   --component=calendar";
// - to-do list: endeavour, gnome-todo, gtg, "evolution --component=tasks".
// A default application counts when its desktop entry is installed (not hidden, its
// TryExec and its program found) and "gio" is there to start it. Nothing when no
// candidate is installed.
std::optional<StandardLaunch> find_standard_app(StandardApp app, const AppSearch& where);

// The desktop entry of the default application for a MIME type: the first entry listed
// for it under [Default Applications] in the lists, in order, that is installed.
std::optional<fs::path> default_app_entry(std::string_view mime, const AppSearch& where);

}  // namespace kv::platform
