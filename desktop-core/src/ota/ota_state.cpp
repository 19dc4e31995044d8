#include "ota/ota_state.hpp"

#include <openssl/evp.h>

#include <cstdlib>
#include <iostream>
#include <system_error>

#include "custom/source_url.hpp"
#include "json/parse.hpp"
#include "json/record.hpp"
#include "json/unicode.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"

KV_JSON_DECLARE_CODEC(kv::ota::UiFileEntry);
KV_JSON_DECLARE_CODEC(kv::ota::ActiveUiOverlay);
KV_JSON_DECLARE_CODEC(kv::ota::OtaConfig);

namespace kv::json {

using namespace kv::ota;

template <> struct RecordDef<UiFileEntry> {
  static constexpr std::string_view name = "UiFileEntry";
  static UiFileEntry init() { return {}; }
  static constexpr auto fields =
      std::make_tuple(required("path", &UiFileEntry::path), required("size", &UiFileEntry::size),
                      required("sha256", &UiFileEntry::sha256), defaulted("asset", &UiFileEntry::asset).omit_when_absent());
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

}  // namespace kv::json

KV_JSON_DEFINE_CODEC(kv::ota::UiFileEntry);
KV_JSON_DEFINE_CODEC(kv::ota::ActiveUiOverlay);
KV_JSON_DEFINE_CODEC(kv::ota::OtaConfig);

namespace kv::ota {

namespace fs = std::filesystem;

std::optional<Version> read_version(std::string_view text) {
  text = text::trim(text);
  if (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
  if (auto plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
  Version v;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    v.prerelease = true;
    text = text.substr(0, dash);
  }
  uint64_t* parts[3] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    size_t end = text.find('.');
    std::string_view num = text.substr(0, end);
    if (num.empty() || num.size() > 18) return std::nullopt;
    uint64_t n = 0;
    for (char c : num) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    *parts[i] = n;
    if (i < 2) {
      if (end == std::string_view::npos) return std::nullopt;
      text = text.substr(end + 1);
    } else if (end != std::string_view::npos) {
      return std::nullopt;
    }
  }
  return v;
}

Status validate_field_segment(std::string_view value, std::string_view label) {
  auto fail = [&] { return Error(std::string(label) + " 字段包含非法字符：" + std::string(value)); };
  std::string_view trimmed = text::trim(value);
  if (trimmed.empty() || trimmed.size() != value.size()) return fail();
  if (value == "." || value == "..") return fail();
  if (value.find('/') != std::string_view::npos || value.find('\\') != std::string_view::npos) return fail();
  if (value.find("..") != std::string_view::npos) return fail();
  if (text::has_control(value)) return fail();
  return {};
}

Result<std::vector<std::string>> validate_relative_path(std::string_view p) {
  const std::string whole(p);
  if (p.empty()) return Error("路径不能为空");
  if (p.find('\0') != std::string_view::npos) return Error("路径包含非法空字符");
  if (p.find('\\') != std::string_view::npos) return Error("路径不能包含反斜杠：" + whole);
  if (p.front() == '/') return Error("不允许绝对路径：" + whole);
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t slash = p.find('/', start);
    parts.push_back(p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  for (auto part : parts)
    if (part.empty()) return Error("路径包含空段：" + whole);
  if (p.size() >= 2 && ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z')) && p[1] == ':')
    return Error("路径包含非法跳转或前缀：" + whole);
  std::vector<std::string> names;
  for (size_t i = 0; i < parts.size(); ++i) {
    if ((parts[i] == "." && i == 0) || parts[i] == "..") return Error("路径包含非法跳转或前缀：" + whole);
    if (parts[i] == ".") continue;
    names.emplace_back(parts[i]);
  }
  if (names.empty()) return Error("路径无效：" + whole);
  return names;
}

Result<ActiveUiOverlay> read_active_overlay(std::string_view bytes) {
  auto r = json::read_text<ActiveUiOverlay>(bytes, json::Mode::State);
  if (auto* e = std::get_if<json::TextReadError>(&r)) return Error(e->message);
  return std::get<ActiveUiOverlay>(std::move(r));
}

OtaConfig read_ota_config(const fs::path& data_dir) {
  auto bytes = platform::read_file(data_dir / "ota" / "config.json");
  if (bytes.status != platform::ReadStatus::Ok) return OtaConfig{};
  auto r = json::read_text<OtaConfig>(bytes.bytes, json::Mode::State);
  if (auto* c = std::get_if<OtaConfig>(&r)) return std::move(*c);
  return OtaConfig{};
}

namespace {

std::string sha256_hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

bool is_hex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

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
      std::error_code ec;
      fs::remove(root / "active.json", ec);
      fs::remove_all(root / overlay->uiVersion, ec);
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
    std::string want = f.sha256;
    for (char& c : want)
      if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (sha256_hex(bytes.bytes) != want) return Error("覆盖文件校验和不匹配 " + f.path);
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
                                                    std::shared_ptr<UiDirHolder> ui_dir, bool network) {
  OtaConfig config = read_ota_config(data_dir);
  server::HttpClientOptions opts;
  opts.connect_timeout = std::chrono::seconds(15);
  opts.total_timeout = std::chrono::seconds(120);
  opts.user_agent = "Korvane-OTA/0.2.8";
  opts.max_addresses = 8;
  opts.allow_redirect = [](const std::string& url) { return custom::check_http_url(url); };
  auto client = server::HttpClient::create(std::move(opts));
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
  s->status.autoCheck = config.autoCheck;
  s->status.ignoredVersion = config.ignoredVersion;
  s->status.lastCheckedAt = config.lastCheckedAt;
  return s;
}

}  // namespace kv::ota
