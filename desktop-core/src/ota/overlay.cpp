#include "ota/overlay.hpp"

#include <system_error>

#include "ota/ota_state.hpp"
#include "platform/files.hpp"
#include "platform/random.hpp"
#include "storage/prefs.hpp"

namespace kv::ota {

namespace fs = std::filesystem;

namespace {

fs::path join(const fs::path& base, const std::vector<std::string>& names) {
  fs::path p = base;
  for (const auto& n : names) p /= n;
  return p;
}

Status write_into(const fs::path& staging, const std::string& rel, std::string_view bytes) {
  auto names = validate_relative_path(rel);
  if (!names.ok()) return Error(names.error().message);
  const fs::path target = join(staging, *names);
  if (auto st = platform::create_dirs(target.parent_path(), 0700); !st.ok()) return st;
  return platform::atomic_replace(target, bytes);
}

Status move_into(const fs::path& staging, const std::string& rel, const fs::path& file) {
  auto names = validate_relative_path(rel);
  if (!names.ok()) return Error(names.error().message);
  const fs::path target = join(staging, *names);
  if (auto st = platform::create_dirs(target.parent_path(), 0700); !st.ok()) return st;
  if (auto st = platform::sync_file(file); !st.ok()) return st;
  return platform::rename_path(file, target);
}

Status fill_staging(const fs::path& staging, const fs::path& current_root, const std::vector<UiFileEntry>& unchanged,
                    const std::vector<DownloadedFile>& downloaded) {
  for (const auto& f : unchanged) {
    auto names = validate_relative_path(f.path);
    if (!names.ok()) return Error(names.error().message);
    auto bytes = platform::read_file(join(current_root, *names));
    if (bytes.status != platform::ReadStatus::Ok)
      return Error("复制未变更 UI 文件失败 " + f.path,
                   Error(bytes.status == platform::ReadStatus::NotFound ? platform::os_error_text(ENOENT) : bytes.error));
    if (bytes.bytes.size() != f.size || !digest_matches(sha256_hex(bytes.bytes), f.sha256))
      return Error("本地 UI 文件「" + f.path + "」校验不匹配");
    if (auto st = write_into(staging, f.path, bytes.bytes); !st.ok()) return st;
  }
  for (const auto& d : downloaded)
    if (auto st = move_into(staging, d.entry.path, d.file); !st.ok()) return st;
  return {};
}

}  // namespace

Result<fs::path> stage_ui_overlay(const fs::path& data_dir, const fs::path& current_root, std::string_view ui_version,
                                  const std::vector<UiFileEntry>& all_files, const std::vector<UiFileEntry>& unchanged,
                                  const std::vector<DownloadedFile>& downloaded) {
  if (auto st = validate_field_segment(ui_version, "uiVersion"); !st.ok()) return st.error();
  const fs::path ui = data_dir / "ota" / "ui";
  if (auto st = platform::create_dirs(ui, 0700); !st.ok()) return st.error();
  const fs::path staging = ui / (".staging-" + platform::uuid_v4());
  if (auto st = platform::create_dirs(staging, 0700); !st.ok()) return st.error();
  if (auto st = fill_staging(staging, current_root, unchanged, downloaded); !st.ok()) {
    (void)platform::remove_tree(staging);
    return st.error();
  }

  const fs::path target = ui / std::string(ui_version);
  fs::path backup;
  std::error_code ec;
  if (fs::exists(fs::symlink_status(target, ec))) {
    backup = ui / (".backup-" + platform::uuid_v4());
    if (auto moved = platform::rename_path(target, backup); !moved.ok()) {
      (void)platform::remove_tree(staging);
      return Error("无法备份旧版 UI 覆盖目录", moved.error());
    }
  }
  if (auto moved = platform::rename_path(staging, target); !moved.ok()) {
    if (!backup.empty()) (void)platform::rename_path(backup, target);
    (void)platform::remove_tree(staging);
    return Error("无法提交新版 UI 覆盖目录", moved.error());
  }
  ActiveUiOverlay record{std::string(ui_version), all_files};
  std::string text = write_active_overlay(record);
  text.push_back('\n');
  if (auto st = write_file_creating_parent(ui / "active.json", text); !st.ok()) {
    if (!backup.empty()) {
      (void)platform::remove_tree(target);
      (void)platform::rename_path(backup, target);
    }
    return Error("写入 active.json 失败", st.error());
  }
  if (!backup.empty()) (void)platform::remove_tree(backup);
  return target;
}

}  // namespace kv::ota
