#include "ota/ota_state.hpp"

#include <array>
#include <cstdlib>
#include <iostream>
#include <system_error>

#include "base/outside_url.hpp"
#include "json/parse.hpp"
#include "json/record.hpp"
#include "json/unicode.hpp"
#include "ota/ota_json.hpp"
#include "storage/prefs.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"

KV_JSON_DECLARE_CODEC(kv::ota::ActiveUiOverlay);
KV_JSON_DECLARE_CODEC(kv::ota::OtaConfig);
KV_JSON_DECLARE_CODEC(kv::ota::OtaStatus);

namespace kv::json {

using namespace kv::ota;

template <> struct EnumDef<OtaPhase> {
  static constexpr std::array<std::string_view, 9> names{"idle",  "checking", "available",  "downloading", "verifying",
                                                         "patching", "ready", "up_to_date", "error"};
};
template <> struct EnumDef<OtaMode> {
  static constexpr std::array<std::string_view, 4> names{"none", "ui_delta", "binary_delta", "full_fallback"};
};

template <> struct RecordDef<ActiveUiOverlay> {
  static constexpr std::string_view name = "ActiveUiOverlay";
  static ActiveUiOverlay init() { return {}; }
  static constexpr auto fields =
      std::make_tuple(required("uiVersion", &ActiveUiOverlay::uiVersion), required("files", &ActiveUiOverlay::files));
};

template <> struct RecordDef<OtaConfig> {
  static constexpr std::string_view name = "OtaConfig";
  static OtaConfig init() { return {}; }
  static constexpr auto fields =
      std::make_tuple(defaulted("autoCheck", &OtaConfig::autoCheck), defaulted("ignoredVersion", &OtaConfig::ignoredVersion),
                      defaulted("lastCheckedAt", &OtaConfig::lastCheckedAt));
};

template <> struct RecordDef<OtaStatus> {
  static constexpr std::string_view name = "OtaStatus";
  static OtaStatus init() { return {}; }
  static constexpr auto fields = std::make_tuple(
      required("phase", &OtaStatus::phase), required("currentVersion", &OtaStatus::currentVersion),
      required("latestVersion", &OtaStatus::latestVersion), required("notes", &OtaStatus::notes),
      required("mode", &OtaStatus::mode), required("progress", &OtaStatus::progress),
      required("downloadBytes", &OtaStatus::downloadBytes), required("fullBytes", &OtaStatus::fullBytes),
      required("savedBytes", &OtaStatus::savedBytes), required("changedFiles", &OtaStatus::changedFiles),
      required("totalFiles", &OtaStatus::totalFiles), required("restartRequired", &OtaStatus::restartRequired),
      required("reloadRequired", &OtaStatus::reloadRequired), required("fallbackUrl", &OtaStatus::fallbackUrl),
      required("error", &OtaStatus::error), required("autoCheck", &OtaStatus::autoCheck),
      required("ignoredVersion", &OtaStatus::ignoredVersion), required("lastCheckedAt", &OtaStatus::lastCheckedAt));
};

}  // namespace kv::json

KV_JSON_DEFINE_CODEC(kv::ota::ActiveUiOverlay);
KV_JSON_DEFINE_CODEC(kv::ota::OtaConfig);
KV_JSON_DEFINE_CODEC(kv::ota::OtaStatus);

namespace kv::ota {

namespace fs = std::filesystem;

Result<ActiveUiOverlay> read_active_overlay(std::string_view bytes) {
  auto r = json::read_text<ActiveUiOverlay>(bytes, json::Mode::Request);
  if (auto* e = std::get_if<json::TextReadError>(&r)) return Error(e->message);
  return std::get<ActiveUiOverlay>(std::move(r));
}

std::string write_active_overlay(const ActiveUiOverlay& overlay) {
  return json::to_json(overlay, json::Writer::Style::Pretty);
}

OtaConfig parse_ota_config(std::string_view bytes) {
  // Request mode: a key given twice makes the whole file unusable.
  auto r = json::read_text<OtaConfig>(bytes, json::Mode::Request);
  if (auto* c = std::get_if<OtaConfig>(&r)) return std::move(*c);
  return OtaConfig{};
}

OtaConfig read_ota_config(const fs::path& data_dir) {
  auto bytes = platform::read_file(data_dir / "ota" / "config.json");
  if (bytes.status != platform::ReadStatus::Ok) return OtaConfig{};
  return parse_ota_config(bytes.bytes);
}

Status save_ota_config(const fs::path& data_dir, const OtaConfig& config) {
  std::string text = json::to_json(config, json::Writer::Style::Pretty);
  text.push_back('\n');
  return write_file_creating_parent(data_dir / "ota" / "config.json", text);
}

std::string serialize_ota_status(const OtaStatus& status) { return json::to_json(status); }

std::string read_manifest_url(const OtaState& s) { return s.manifestUrl; }

fs::path read_ui_root(const OtaState& s) { return s.uiDir ? s.uiDir->get() : fs::path(); }

OtaStatus status_with_settings(OtaStatus status, const OtaState& s) {
  const std::shared_ptr<const OtaConfig> settings = s.settings.current();
  status.autoCheck = settings->autoCheck;
  status.ignoredVersion = settings->ignoredVersion;
  return status;
}

OtaStatus copy_status(const OtaState& s) { return status_with_settings(s.status.get(), s); }

void set_ota_progress(OtaState& s, OtaPhase phase, double progress) {
  if (!(progress >= 0.0)) progress = 0.0;  // also NaN
  if (progress > 1.0) progress = 1.0;
  s.status.with([&](OtaStatus& st) {
    st.phase = phase;
    st.progress = progress;
  });
}

namespace {

Result<fs::path> verify_overlay(const fs::path& data_dir) {
  const fs::path root = data_dir / "ota" / "ui";
  auto record = platform::read_file(root / "active.json");
  if (record.status == platform::ReadStatus::NotFound) return fs::path();
  if (record.status != platform::ReadStatus::Ok) return Error(record.error);
  auto overlay = read_active_overlay(record.bytes);
  if (!overlay.ok()) return Error("active.json 解析失败", overlay.error());
  if (auto st = validate_field_segment(overlay->uiVersion, "uiVersion"); !st.ok()) return Error(st.error());
  auto ov = read_version(overlay->uiVersion);
  auto cur = read_version(kCurrentVersion);
  if (ov && cur) {
    const auto a = std::tie(ov->major, ov->minor, ov->patch);
    const auto b = std::tie(cur->major, cur->minor, cur->patch);
    if (a < b || (a == b && ov->prerelease && !cur->prerelease)) {
      std::cerr << "检测到过期的 OTA UI 覆盖（" << overlay->uiVersion << " < 当前版本 " << kCurrentVersion
                << "），已清理并回退至内置 UI" << std::endl;
      (void)platform::remove_path(root / "active.json");
      (void)platform::remove_tree(root / overlay->uiVersion);
      return fs::path();
    }
  }
  if (overlay->files.empty()) return Error("active.json 文件列表为空");
  const fs::path folder = root / overlay->uiVersion;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return Error("UI 覆盖目录不存在");
  for (const auto& f : overlay->files) {
    auto names = validate_relative_path(f.path);
    if (!names.ok()) return Error(names.error());
    if (!is_hex64(f.sha256)) return Error("无效 SHA-256");
    fs::path file = folder;
    for (const auto& n : *names) file /= n;
    auto bytes = platform::read_file(file);
    if (bytes.status != platform::ReadStatus::Ok)
      return Error("缺少覆盖文件 " + f.path,
                   Error(bytes.status == platform::ReadStatus::NotFound ? platform::os_error_text(ENOENT) : bytes.error));
    if (bytes.bytes.size() != f.size) return Error("覆盖文件大小不匹配 " + f.path);
    if (!digest_matches(sha256_hex(bytes.bytes), f.sha256)) return Error("覆盖文件校验和不匹配 " + f.path);
  }
  return folder;
}

}  // namespace

fs::path check_ui_overlay(const fs::path& data_dir, const fs::path& builtin_ui_dir) {
  auto r = verify_overlay(data_dir);
  if (!r.ok()) {
    std::cerr << "OTA UI 覆盖校验未通过，回退至内置 UI：" << r.error().full() << std::endl;
    return builtin_ui_dir;
  }
  return r->empty() ? builtin_ui_dir : *r;
}

Result<std::shared_ptr<OtaState>> prepare_ota_state(const fs::path& data_dir, const fs::path& builtin_ui_dir,
                                                    std::shared_ptr<UiDirHolder> ui_dir, bool network,
                                                    std::shared_ptr<server::CurlMulti> engine) {
  OtaConfig config = read_ota_config(data_dir);
  // What an update cut short by a crash left of its downloads (each update clears them too).
  (void)platform::remove_tree(data_dir / "ota" / "downloads");
  server::HttpClientOptions opts;
  opts.connect_timeout = std::chrono::seconds(15);
  opts.total_timeout = std::chrono::seconds(120);
  opts.user_agent = "Korvane-OTA/0.2.8";
  opts.max_addresses = 8;
  opts.allow_redirect = [](const std::string& url) { return check_http_url(url); };
  auto client = engine ? server::HttpClient::create(std::move(opts), std::move(engine))
                       : server::HttpClient::create(std::move(opts));
  if (!client.ok()) return Error(client.error());

  auto s = std::make_shared<OtaState>();
  s->dataDir = data_dir;
  s->builtinUiDir = builtin_ui_dir;
  s->uiDir = std::move(ui_dir);
  s->client = std::move(client).value();
  s->network = network;
  s->manifestUrl = std::string(kBuiltinManifestUrl);
  if (const auto env = platform::env_value("KORVANE_OTA_URL")) {
    std::string_view v(*env);
    if (text::is_valid_utf8(v)) {
      v = text::trim(v);
      if (!v.empty()) s->manifestUrl = std::string(v);
    }
  }
  s->programPath = platform::current_exe();
  s->settings.set(config);
  s->status.with([&](OtaStatus& st) { st.lastCheckedAt = config.lastCheckedAt; });
  return s;
}

}  // namespace kv::ota
