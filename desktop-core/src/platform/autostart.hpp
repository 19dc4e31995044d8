// Launch at login: an XDG autostart entry, <config>/autostart/<id>.desktop, where <config>
// is $XDG_CONFIG_HOME (~/.config when not set).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace kv::platform {

namespace fs = std::filesystem;

struct AutostartEntry {
  std::string id;            // file name without ".desktop", such as "com.tarnwick.korvane.panel"
  std::string display_name;  // the entry's Name
  fs::path exe;              // the program to start
  std::vector<std::string> args;
  std::string icon{};        // the entry's Icon (an icon name); no Icon key when empty
};

// One argument as the Exec key of a desktop entry writes it: quoted when it holds a
// blank or another reserved character, with '"', '`', '$' and '\' escaped inside the
// quotes, '%' doubled, and the value escapes of the file applied on top.
std::string quote_exec_argument(std::string_view arg);

// The text of the autostart entry. A program path with "%" in it is started through
// "/bin/sh -c 'exec "$0" "$@"'": GLib checks the program of an Exec line before it
// turns "%%" into "%", so the path cannot stand first on the line.
std::string build_autostart_entry(const AutostartEntry& entry);

// Where the entry of `id` lives (`config_dir` empty: the user's configuration folder);
// nothing when no folder is known or the id is not a plain file name.
std::optional<fs::path> autostart_entry_path(std::string_view id, const fs::path& config_dir = {});

// Whether an entry exists that the session starts (not Hidden, not disabled by
// X-GNOME-Autostart-enabled=false).
Result<bool> autostart_is_enabled(std::string_view id, const fs::path& config_dir = {});
// Writes (or replaces) the entry.
Status autostart_enable(const AutostartEntry& entry, const fs::path& config_dir = {});
// Removes the entry; no entry is no error.
Status autostart_disable(std::string_view id, const fs::path& config_dir = {});

}  // namespace kv::platform
