#include <unistd.h>

#include <cerrno>

#include "platform/autostart.hpp"
#include "platform/desktop_apps.hpp"
#include "platform/files.hpp"

namespace kv::platform {
namespace {

// Escapes of a string value in a desktop entry file.
std::string escape_value(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out.push_back(c);
    }
  }
  // Leading blanks would be dropped by readers.
  if (!out.empty() && out.front() == ' ') out.replace(0, 1, "\\s");
  return out;
}

bool is_reserved(char c) {
  static constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
  return reserved.find(c) != std::string_view::npos;
}

// Whether the entry's group says X-GNOME-Autostart-enabled=false.
bool gnome_disabled(std::string_view text) {
  bool in_group = false;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    if (!line.empty() && line.front() == '[') {
      in_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_group) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
    std::string_view value = line.substr(eq + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    if (key == "X-GNOME-Autostart-enabled") return value == "false";
  }
  return false;
}

bool valid_id(std::string_view id) {
  return !id.empty() && id.front() != '.' && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

}  // namespace

std::string quote_exec_argument(std::string_view arg) {
  bool quote = arg.empty();
  for (char c : arg) quote = quote || is_reserved(c);
  std::string exec;
  if (quote) exec.push_back('"');
  for (char c : arg) {
    if (c == '%') {
      exec += "%%";
      continue;
    }
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) exec.push_back('\\');
    exec.push_back(c);
  }
  if (quote) exec.push_back('"');
  return escape_value(exec);
}

std::string build_autostart_entry(const AutostartEntry& entry) {
  const std::string program = entry.exe.string();
  std::string exec;
  if (program.find('%') != std::string::npos) {
    // Readers check that the first word of the line names a program before they expand
    // the field codes, so "/a%%b/x" would be looked up as it stands. The shell in front
    // gets the expanded path as $0 and starts it with the rest of the arguments.
    exec = quote_exec_argument("/bin/sh") + " -c " + quote_exec_argument("exec \"$0\" \"$@\"") + " ";
  }
  exec += quote_exec_argument(program);
  for (const auto& a : entry.args) {
    exec.push_back(' ');
    exec += quote_exec_argument(a);
  }
  std::string out = "[Desktop Entry]\n";
  out += "Type=Application\n";
  out += "Name=" + escape_value(entry.display_name) + "\n";
  out += "Exec=" + exec + "\n";
  if (!entry.icon.empty()) out += "Icon=" + escape_value(entry.icon) + "\n";
  out += "Terminal=false\n";
  out += "X-GNOME-Autostart-enabled=true\n";
  return out;
}

std::optional<fs::path> autostart_entry_path(std::string_view id, const fs::path& config_dir) {
  if (!valid_id(id)) return std::nullopt;
  fs::path base = config_dir;
  if (base.empty()) {
    auto cfg = roaming_app_data();
    if (!cfg) return std::nullopt;
    base = *cfg;
  }
  return base / "autostart" / (std::string(id) + ".desktop");
}

Result<bool> autostart_is_enabled(std::string_view id, const fs::path& config_dir) {
  auto path = autostart_entry_path(id, config_dir);
  if (!path) return Error("no folder for autostart entries is known");
  auto r = read_file(*path, 1 << 20);
  if (r.status == ReadStatus::NotFound) return false;
  if (r.status != ReadStatus::Ok) return Error(r.error);
  auto entry = parse_desktop_entry(r.bytes);
  return entry.has_value() && !entry->hidden && !gnome_disabled(r.bytes);
}

Status autostart_enable(const AutostartEntry& entry, const fs::path& config_dir) {
  auto path = autostart_entry_path(entry.id, config_dir);
  if (!path) return Error("no folder for autostart entries is known");
  if (entry.exe.empty()) return Error("no program to start");
  if (auto s = create_dirs(path->parent_path(), 0700); !s) return s;
  ReplaceOptions opts;
  opts.file_mode = 0644;
  return atomic_replace(*path, build_autostart_entry(entry), opts);
}

Status autostart_disable(std::string_view id, const fs::path& config_dir) {
  auto path = autostart_entry_path(id, config_dir);
  if (!path) return Error("no folder for autostart entries is known");
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) return Error(os_error_text(errno));
  return Status();
}

}  // namespace kv::platform
