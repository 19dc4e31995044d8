// The desktop preferences ("app-prefs.json"), the default data directory and the
// routine that replaces a whole file after creating its parent folders.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace kv {

struct AppPrefs {
  std::string theme = "system";
  std::string locale = "system";
  friend bool operator==(const AppPrefs&, const AppPrefs&) = default;
};

AppPrefs default_app_prefs();
bool is_supported_locale(std::string_view locale);
bool is_supported_theme(std::string_view theme);

// The roaming application-data folder plus "Korvane"; nothing when it is unknown.
std::optional<std::filesystem::path> data_dir();

// Never fails and never writes: anything unusable gives "system".
AppPrefs load_app_prefs(const std::filesystem::path& data_dir);
Status save_app_prefs(const std::filesystem::path& data_dir, const AppPrefs& prefs);

// Creates the parent folders, then replaces the file atomically. A path without a parent
// fails with "路径缺少父目录"; a failed rename with "failed to persist temporary file: …".
Status write_file_with_parent(const std::filesystem::path& path, std::string_view bytes);
// Removes what saves cut short by a crash left behind (the temporary files of the atomic
// replace, by their exact name pattern, nothing else) from the data directory and from each
// of its folders that the program writes that way: "custom-screens", "ota", "ota/ui",
// "ota/staged", "app-icons", "agents", "bin" and "backups". Gives the number removed. For
// the start, while the data directory's lock is held and before anything writes.
size_t remove_stale_write_temps(const std::filesystem::path& data_dir);

// The same routine under the name the updater uses.
inline Status write_file_creating_parent(const std::filesystem::path& path, std::string_view bytes) {
  return write_file_with_parent(path, bytes);
}

}  // namespace kv
