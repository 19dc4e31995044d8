#include <algorithm>
#include <cstdlib>
#include <set>
#include <system_error>

#include "platform/desktop_apps.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"

namespace kv::platform {
namespace {

constexpr int kDepthLimit = 3;
constexpr size_t kMaxEntryBytes = 1 << 20;

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The escapes of string values: \s \n \t \r \\ (an unknown escape is kept as written).
std::string unescape_value(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '\\' || i + 1 == v.size()) {
      out.push_back(v[i]);
      continue;
    }
    char c = v[++i];
    switch (c) {
      case 's': out.push_back(' '); break;
      case 'n': out.push_back('\n'); break;
      case 't': out.push_back('\t'); break;
      case 'r': out.push_back('\r'); break;
      case '\\': out.push_back('\\'); break;
      default:
        out.push_back('\\');
        out.push_back(c);
    }
  }
  return out;
}

// The Name[...] suffixes to try for a POSIX locale name, best first.
std::vector<std::string> locale_variants(std::string_view locale) {
  std::string_view modifier;
  if (size_t at = locale.find('@'); at != std::string_view::npos) {
    modifier = locale.substr(at + 1);
    locale = locale.substr(0, at);
  }
  if (size_t dot = locale.find('.'); dot != std::string_view::npos) locale = locale.substr(0, dot);
  std::string_view lang = locale, country;
  if (size_t us = locale.find('_'); us != std::string_view::npos) {
    lang = locale.substr(0, us);
    country = locale.substr(us + 1);
  }
  std::vector<std::string> out;
  if (lang.empty() || lang == "C" || lang == "POSIX") return out;
  std::string l(lang), c(country), m(modifier);
  if (!c.empty() && !m.empty()) out.push_back(l + "_" + c + "@" + m);
  if (!c.empty()) out.push_back(l + "_" + c);
  if (!m.empty()) out.push_back(l + "@" + m);
  out.push_back(l);
  return out;
}

bool is_true(std::string_view v) { return v == "true"; }

void walk(const fs::path& dir, const std::string& id_prefix, int depth, const AppFolder& folder,
          std::string_view locale, std::set<std::string>& seen, std::vector<DesktopApp>& out) {
  if (depth >= kDepthLimit) return;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  std::vector<std::string> names;
  for (auto end = fs::directory_iterator(); it != end; it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (name.empty() || name.front() == '.') continue;
    names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    fs::path p = dir / name;
    auto lst = fs::symlink_status(p, ec);
    if (ec) continue;
    if (fs::is_directory(lst)) {
      if (depth + 1 < kDepthLimit) walk(p, id_prefix + name + "-", depth + 1, folder, locale, seen, out);
      continue;
    }
    if (name.size() <= 8 || name.compare(name.size() - 8, 8, ".desktop") != 0) continue;
    if (!fs::is_regular_file(fs::status(p, ec)) || ec) continue;
    std::string id = id_prefix + name;
    if (!seen.insert(id).second) continue;
    auto bytes = read_file(p, kMaxEntryBytes);
    if (bytes.status != ReadStatus::Ok) continue;
    auto entry = parse_desktop_entry(bytes.bytes, locale);
    if (!entry || !is_listed_application(*entry)) continue;
    if (!entry->try_exec.empty() && !find_in_path(entry->try_exec)) continue;
    DesktopApp app;
    app.id = std::move(id);
    app.name = std::move(entry->name);
    app.path = p;
    app.resolved_path = fs::canonical(p, ec);
    if (ec) app.resolved_path = p;
    app.exec = std::move(entry->exec);
    app.icon = std::move(entry->icon);
    app.source = folder.source;
    out.push_back(std::move(app));
  }
}

}  // namespace

std::optional<DesktopEntry> parse_desktop_entry(std::string_view text, std::string_view locale) {
  std::vector<std::string> variants = locale_variants(locale);
  bool in_group = false, found_group = false;
  DesktopEntry e;
  bool have[6] = {};  // first occurrence wins: Type, Name, Exec, TryExec, Icon, NoDisplay
  bool have_hidden = false;
  size_t best_name_rank = variants.size() + 1;  // lower is better; variants.size() = plain Name
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = trim_blanks(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      if (found_group && in_group) break;  // the group has ended
      in_group = line == "[Desktop Entry]";
      found_group = found_group || in_group;
      continue;
    }
    if (!in_group) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = trim_blanks(line.substr(0, eq));
    std::string_view raw = trim_blanks(line.substr(eq + 1));
    if (key.size() > 6 && key.substr(0, 5) == "Name[" && key.back() == ']') {
      std::string_view loc = key.substr(5, key.size() - 6);
      for (size_t r = 0; r < variants.size(); ++r) {
        if (loc == variants[r] && r < best_name_rank) {
          best_name_rank = r;
          e.name = unescape_value(raw);
        }
      }
      continue;
    }
    auto take = [&](int slot, std::string& dst) {
      if (have[slot]) return;
      have[slot] = true;
      dst = unescape_value(raw);
    };
    if (key == "Type") take(0, e.type);
    else if (key == "Name") {
      if (!have[1]) {
        have[1] = true;
        if (best_name_rank > variants.size()) {
          best_name_rank = variants.size();
          e.name = unescape_value(raw);
        }
      }
    } else if (key == "Exec") take(2, e.exec);
    else if (key == "TryExec") take(3, e.try_exec);
    else if (key == "Icon") take(4, e.icon);
    else if (key == "NoDisplay" && !have[5]) {
      have[5] = true;
      e.no_display = is_true(raw);
    } else if (key == "Hidden" && !have_hidden) {
      have_hidden = true;
      e.hidden = is_true(raw);
    }
  }
  if (!found_group) return std::nullopt;
  // A localised name without the plain Name does not make the entry valid.
  if (!have[1]) e.name.clear();
  return e;
}

bool is_listed_application(const DesktopEntry& e) {
  return e.type == "Application" && !e.name.empty() && !e.exec.empty() && !e.no_display && !e.hidden;
}

std::vector<AppFolder> default_app_folders() {
  std::vector<AppFolder> out;
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x == '/') {
    out.push_back({fs::path(x) / "applications", "user"});
  } else if (auto home = home_dir()) {
    out.push_back({*home / ".local" / "share" / "applications", "user"});
  }
  std::string dirs = "/usr/local/share:/usr/share";
  if (const char* d = std::getenv("XDG_DATA_DIRS"); d && *d) dirs = d;
  size_t start = 0;
  for (;;) {
    size_t end = dirs.find(':', start);
    std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!dir.empty() && dir.front() == '/') out.push_back({fs::path(dir) / "applications", "system"});
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

std::string message_locale() {
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    if (v == nullptr || *v == '\0') continue;
    std::string s(v);
    if (s == "C" || s == "POSIX" || s.rfind("C.", 0) == 0) return {};
    return s;
  }
  return {};
}

std::vector<DesktopApp> scan_desktop_apps(const std::vector<AppFolder>& folders, std::string_view locale) {
  std::vector<DesktopApp> out;
  std::set<std::string> seen;
  for (const auto& f : folders) {
    std::error_code ec;
    if (!fs::is_directory(f.dir, ec)) continue;
    walk(f.dir, "", 0, f, locale, seen, out);
  }
  return out;
}

}  // namespace kv::platform
