#include <cstdlib>
#include <initializer_list>
#include <system_error>

#include "base/ascii.hpp"
#include "platform/files.hpp"
#include "platform/standard_apps.hpp"

namespace kv::platform {

namespace {

constexpr size_t kMaxListBytes = 1 << 20;

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The absolute folders of a colon-separated list, or of `fallback` when the list is empty.
std::vector<fs::path> folder_list(const std::string& list, const char* fallback) {
  const std::string text = list.empty() ? fallback : list;
  std::vector<fs::path> out;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(':', start);
    const std::string dir = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!dir.empty() && dir.front() == '/') out.emplace_back(dir);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// A base folder from its variable (when absolute), else below the home folder.
std::optional<fs::path> base_folder(const char* var, const std::optional<fs::path>& home, const char* below) {
  const std::string v = env_text(var);
  if (!v.empty() && v.front() == '/') return fs::path(v);
  if (home) return *home / below;
  return std::nullopt;
}

// The ids listed for `mime` under [Default Applications] in one list file.
std::vector<std::string> listed_defaults(const std::string& text, std::string_view mime) {
  std::vector<std::string> out;
  bool in_group = false;
  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = trim_blanks(rest.substr(0, nl));
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      in_group = line == "[Default Applications]";
      continue;
    }
    if (!in_group) continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos || trim_blanks(line.substr(0, eq)) != mime) continue;
    std::string_view ids = trim_blanks(line.substr(eq + 1));
    while (!ids.empty()) {
      const size_t semi = ids.find(';');
      const std::string_view id = trim_blanks(ids.substr(0, semi));
      if (!id.empty()) out.emplace_back(id);
      ids.remove_prefix(semi == std::string_view::npos ? ids.size() : semi + 1);
    }
  }
  return out;
}

// The file of a desktop file id in one folder: "a-b-c.desktop" may be "a-b-c.desktop",
// "a/b-c.desktop", "a-b/c.desktop" or "a/b/c.desktop" (entries lie at most two folders
// down).
std::optional<fs::path> entry_file_in(const fs::path& folder, const std::string& id) {
  std::vector<size_t> dashes;
  for (size_t i = 0; i < id.size(); ++i)
    if (id[i] == '-') dashes.push_back(i);
  auto exists = [](const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
  };
  if (exists(folder / id)) return folder / id;
  for (size_t a = 0; a < dashes.size(); ++a) {
    std::string one = id;
    one[dashes[a]] = '/';
    if (exists(folder / one)) return folder / one;
    for (size_t b = a + 1; b < dashes.size(); ++b) {
      std::string two = one;
      two[dashes[b]] = '/';
      if (exists(folder / two)) return folder / two;
    }
  }
  return std::nullopt;
}

// The program an Exec line starts: its first word (quotes removed).
std::string exec_program(std::string_view exec) {
  exec = trim_blanks(exec);
  if (exec.empty()) return {};
  if (exec.front() == '"') {
    std::string out;
    for (size_t i = 1; i < exec.size(); ++i) {
      if (exec[i] == '\\' && i + 1 < exec.size()) {
        out.push_back(exec[++i]);
        continue;
      }
      if (exec[i] == '"') return out;
      out.push_back(exec[i]);
    }
    return {};
  }
  return std::string(exec.substr(0, exec.find_first_of(" \t")));
}

// An installed entry of an application that can be started here.
bool usable_entry(const fs::path& file, const AppSearch& where) {
  auto bytes = read_file(file, kMaxListBytes);
  if (bytes.status != ReadStatus::Ok) return false;
  auto entry = parse_desktop_entry(bytes.bytes);
  if (!entry || entry->type != "Application" || entry->hidden || entry->exec.empty()) return false;
  if (!entry->try_exec.empty() && !find_in_path(entry->try_exec, where.path)) return false;
  const std::string program = exec_program(entry->exec);
  return !program.empty() && find_in_path(program, where.path).has_value();
}

struct Candidate {
  const char* program;
  std::vector<std::string> args;
};

std::optional<StandardLaunch> first_program(const AppSearch& where, std::initializer_list<Candidate> candidates) {
  for (const auto& c : candidates) {
    if (auto found = find_in_path(c.program, where.path)) {
      StandardLaunch l;
      l.command.program = found->string();
      l.command.args = c.args;
      return l;
    }
  }
  return std::nullopt;
}

std::optional<StandardLaunch> program_list(const AppSearch& where, std::initializer_list<const char*> names) {
  for (const char* n : names) {
    if (auto l = first_program(where, {{n, {}}})) return l;
  }
  return std::nullopt;
}

// "gio launch" with the default application of the first MIME type that has one.
std::optional<StandardLaunch> default_app(const AppSearch& where, std::initializer_list<std::string_view> mimes) {
  const auto gio = find_in_path("gio", where.path);
  if (!gio) return std::nullopt;
  for (auto mime : mimes) {
    if (auto entry = default_app_entry(mime, where)) {
      StandardLaunch l;
      l.command.program = gio->string();
      l.command.args = {"launch", entry->string()};
      l.opener = true;
      return l;
    }
  }
  return std::nullopt;
}

}  // namespace

AppSearch AppSearch::from_environment() {
  AppSearch s;
  s.path = program_search_path();
  const std::optional<fs::path> home = home_dir();
  if (home) s.home = *home;
  s.app_folders = default_app_folders();

  std::vector<std::string> desktops;
  const std::string current = env_text("XDG_CURRENT_DESKTOP");
  size_t start = 0;
  for (;;) {
    const size_t end = current.find(':', start);
    std::string name = ascii_lowered(current.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (!name.empty()) desktops.push_back(std::move(name));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  auto add_lists = [&](const fs::path& dir) {
    for (const auto& d : desktops) s.mimeapps.push_back(dir / (d + "-mimeapps.list"));
    s.mimeapps.push_back(dir / "mimeapps.list");
  };
  if (auto config = base_folder("XDG_CONFIG_HOME", home, ".config")) add_lists(*config);
  for (const auto& dir : folder_list(env_text("XDG_CONFIG_DIRS"), "/etc/xdg")) add_lists(dir);
  if (auto data = base_folder("XDG_DATA_HOME", home, ".local/share")) add_lists(*data / "applications");
  for (const auto& dir : folder_list(env_text("XDG_DATA_DIRS"), "/usr/local/share:/usr/share"))
    add_lists(dir / "applications");
  return s;
}

std::optional<fs::path> default_app_entry(std::string_view mime, const AppSearch& where) {
  for (const auto& list : where.mimeapps) {
    auto bytes = read_file(list, kMaxListBytes);
    if (bytes.status != ReadStatus::Ok) continue;
    for (const auto& id : listed_defaults(bytes.bytes, mime)) {
      for (const auto& folder : where.app_folders) {
        auto file = entry_file_in(folder.dir, id);
        if (!file) continue;
        // The first file of an id hides the later ones, usable or not.
        if (usable_entry(*file, where)) return file;
        break;
      }
    }
  }
  return std::nullopt;
}

std::optional<StandardLaunch> find_standard_app(StandardApp app, const AppSearch& where) {
  switch (app) {
    case StandardApp::FileManager: {
      const std::string home = where.home.empty() ? std::string("/") : where.home.string();
      if (auto opener = first_program(where, {{"xdg-open", {home}}})) {
        opener->opener = true;
        return opener;
      }
      return first_program(where, {{"nautilus", {home}},
                                   {"dolphin", {home}},
                                   {"thunar", {home}},
                                   {"nemo", {home}},
                                   {"caja", {home}},
                                   {"pcmanfm", {home}},
                                   {"pcmanfm-qt", {home}}});
    }
    case StandardApp::WebBrowser:
      if (auto d = default_app(where, {"x-scheme-handler/https", "x-scheme-handler/http"})) return d;
      return program_list(where, {"x-www-browser", "microsoft-edge", "microsoft-edge-stable", "firefox", "firefox-esr",
                                  "chromium", "google-chrome", "epiphany-browser", "konqueror"});
    case StandardApp::Terminal:
      return program_list(where, {"x-terminal-emulator", "gnome-terminal", "konsole", "xfce4-terminal",
                                  "mate-terminal", "lxterminal", "kgx", "xterm"});
    case StandardApp::TextEditor:
      if (auto d = default_app(where, {"text/plain"})) return d;
      return program_list(where, {"gnome-text-editor", "gedit", "kate", "kwrite", "mousepad", "pluma", "xed",
                                  "featherpad", "leafpad"});
    case StandardApp::Calculator:
      return program_list(where, {"gnome-calculator", "kcalc", "galculator", "mate-calc", "qalculate-gtk", "xcalc"});
    case StandardApp::SystemMonitor:
      return program_list(where, {"gnome-system-monitor", "plasma-systemmonitor", "ksysguard", "xfce4-taskmanager",
                                  "mate-system-monitor", "lxtask"});
    case StandardApp::Settings:
      return program_list(where, {"gnome-control-center", "systemsettings", "systemsettings5",
                                  "xfce4-settings-manager", "mate-control-center", "lxqt-config"});
    case StandardApp::Calendar:
      return first_program(where, {{"gnome-calendar", {}},
                                   {"korganizer", {}},
                                   {"merkuro-calendar", {}},
                                   {"kalendar", {}},
                                   {"evolution", {"--component=calendar"}}});
    case StandardApp::TaskList:
      return first_program(where,
                           {{"endeavour", {}}, {"gnome-todo", {}}, {"gtg", {}}, {"evolution", {"--component=tasks"}}});
  }
  return std::nullopt;
}

}  // namespace kv::platform
