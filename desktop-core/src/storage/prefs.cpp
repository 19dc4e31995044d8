#include "storage/prefs.hpp"

#include <array>

#include "json/record.hpp"
#include "platform/files.hpp"

namespace kv::json {
template <> struct RecordDef<kv::AppPrefs> {
  static constexpr std::string_view name = "AppPrefs";
  static kv::AppPrefs init() { return {}; }
  static constexpr auto fields =
      std::make_tuple(defaulted("theme", &kv::AppPrefs::theme), defaulted("locale", &kv::AppPrefs::locale));
};
}  // namespace kv::json
KV_JSON_DECLARE_CODEC(kv::AppPrefs);
KV_JSON_DEFINE_CODEC(kv::AppPrefs)

namespace kv {

namespace fs = std::filesystem;

AppPrefs default_app_prefs() { return AppPrefs{}; }

bool is_supported_locale(std::string_view locale) {
  static constexpr std::array<std::string_view, 9> locales{"system", "zh-CN", "zh-TW", "en", "ja",
                                                           "ko",     "es",    "de",    "fr"};
  for (auto l : locales)
    if (l == locale) return true;
  return false;
}

bool is_supported_theme(std::string_view theme) { return theme == "system" || theme == "light" || theme == "dark"; }

std::optional<fs::path> data_dir() {
  auto base = platform::roaming_app_data();
  if (!base) return std::nullopt;
  return *base / "Korvane";
}

AppPrefs load_app_prefs(const fs::path& dir) {
  auto file = platform::read_file(dir / "app-prefs.json", 1 << 20);
  if (file.status != platform::ReadStatus::Ok) return default_app_prefs();
  auto read = json::read_text<AppPrefs>(file.bytes, json::Mode::Request);
  if (!std::holds_alternative<AppPrefs>(read)) return default_app_prefs();
  AppPrefs p = std::get<AppPrefs>(std::move(read));
  if (!is_supported_theme(p.theme)) p.theme = "system";
  if (!is_supported_locale(p.locale)) p.locale = "system";
  return p;
}

Status save_app_prefs(const fs::path& dir, const AppPrefs& prefs) {
  std::string text = json::to_json(prefs, json::Writer::Style::Pretty);
  text.push_back('\n');
  // An empty data directory is the current folder.
  return write_file_with_parent((dir.empty() ? fs::path(".") : dir) / "app-prefs.json", text);
}

Status write_file_with_parent(const fs::path& path, std::string_view bytes) {
  const fs::path parent = path.parent_path();
  if (path.empty() || parent.empty() || path == path.root_path()) return Error("路径缺少父目录");
  if (auto s = platform::create_dirs(parent, 0700); !s) return s;
  platform::ReplaceOptions opts;
  opts.rename_error_prefix = "failed to persist temporary file: ";
  return platform::atomic_replace(path, bytes, opts);
}

size_t remove_stale_write_temps(const fs::path& data_dir) {
  static constexpr const char* kFolders[] = {"custom-screens", "ota", "ota/ui", "ota/staged",
                                             "app-icons",      "agents", "bin",   "backups"};
  size_t removed = platform::remove_stale_replace_temps(data_dir);
  for (const char* folder : kFolders) removed += platform::remove_stale_replace_temps(data_dir / folder);
  return removed;
}

}  // namespace kv
