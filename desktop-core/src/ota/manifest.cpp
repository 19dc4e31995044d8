/*
 * Turns the manifest's JSON into records, checks their content and works out from local digests
 * which kind of update is needed and how much it would download. The functions build on each
 * other: read_manifest settles the shape, validate_manifest the values, and plan_update relies on
 * both having passed. Everything is computed from the arguments, with no shared state and no file
 * or network access.
 */
#include "ota/manifest.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <limits>
#include <tuple>
#include <unordered_set>

#include "base/ascii.hpp"
#include "base/outside_url.hpp"
#include "json/unicode.hpp"
#include "ota/ota_json.hpp"
#include "ota/rules.hpp"

// PlatformEntry holds a list of PatchEntry and OtaManifest holds the platforms, so the codecs are
// declared ahead of the record definitions that refer to these types.
KV_JSON_DECLARE_CODEC(kv::ota::PatchEntry);
KV_JSON_DECLARE_CODEC(kv::ota::PlatformEntry);
KV_JSON_DECLARE_CODEC(kv::ota::OtaManifest);

namespace kv::json {

using namespace kv::ota;

template <> struct RecordDef<UiFileEntry> {
  static constexpr std::string_view name = "UiFileEntry";
  static UiFileEntry init() { return {}; }
  static constexpr auto fields =
      std::make_tuple(required("path", &UiFileEntry::path), required("size", &UiFileEntry::size),
                      required("sha256", &UiFileEntry::sha256), defaulted("asset", &UiFileEntry::asset).omit_when_absent());
};

// An empty fromVersion or fromSha256 means "not given". A patch with neither can be read and
// validated, but find_patch will not choose it.
template <> struct RecordDef<PatchEntry> {
  static constexpr std::string_view name = "PatchEntry";
  static PatchEntry init() { return {}; }
  static constexpr auto fields = std::make_tuple(
      defaulted("fromVersion", &PatchEntry::fromVersion), defaulted("fromSha256", &PatchEntry::fromSha256),
      required("patchUrl", &PatchEntry::patchUrl), required("patchSha256", &PatchEntry::patchSha256),
      required("patchSize", &PatchEntry::patchSize));
};

// plan_update reads an empty binarySha256 as no digest, and a fullPackageSize of 0 as unknown, in
// which case it adds up the sizes it has.
template <> struct RecordDef<PlatformEntry> {
  static constexpr std::string_view name = "PlatformEntry";
  static PlatformEntry init() { return {}; }
  static constexpr auto fields = std::make_tuple(
      defaulted("fullPackageSize", &PlatformEntry::fullPackageSize),
      defaulted("binarySha256", &PlatformEntry::binarySha256), defaulted("binarySize", &PlatformEntry::binarySize),
      defaulted("patches", &PlatformEntry::patches), defaulted("fallbackUrl", &PlatformEntry::fallbackUrl));
};

template <> struct RecordDef<OtaManifest> {
  static constexpr std::string_view name = "OtaManifest";
  static OtaManifest init() { return {}; }
  static constexpr auto fields = std::make_tuple(
      required("schema", &OtaManifest::schema), required("version", &OtaManifest::version),
      defaulted("publishedAt", &OtaManifest::publishedAt), defaulted("notes", &OtaManifest::notes),
      required("uiVersion", &OtaManifest::uiVersion), required("uiBaseUrl", &OtaManifest::uiBaseUrl),
      defaulted("uiFiles", &OtaManifest::uiFiles), defaulted("platforms", &OtaManifest::platforms));
};

}  // namespace kv::json

// These have to follow the RecordDef specialisations, which must be declared before anything makes
// use of them.
KV_JSON_DEFINE_CODEC(kv::ota::UiFileEntry);
KV_JSON_DEFINE_CODEC(kv::ota::PatchEntry);
KV_JSON_DEFINE_CODEC(kv::ota::PlatformEntry);
KV_JSON_DEFINE_CODEC(kv::ota::OtaManifest);

namespace kv::ota {

Result<OtaManifest> read_manifest(std::string_view bytes) {
  auto r = json::read_text<OtaManifest>(bytes, json::Mode::Request);
  if (auto* e = std::get_if<json::TextReadError>(&r)) return Error(e->message);
  return std::get<OtaManifest>(std::move(r));
}

// Both letter cases pass, so a digest taken from the manifest must be compared without regard to
// case.
bool is_hex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

namespace {

// The sizes come from the manifest and may be huge. A sum past the maximum stays at the maximum,
// where plain addition would wrap round to a small number.
uint64_t sat_add_u(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}

// When a patch is larger than the full package, the saving is shown as 0 and does not wrap round.
uint64_t sat_sub_u(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

bool digest_matches(std::string_view a, std::string_view b) { return ascii_iequals(a, b); }

// The digits are lower-case and a leading zero is kept, so 0x0F gives "0f". walk_ui_dir stores
// this form, and plan_update compares it directly with the lowered manifest digest.
std::string sha256_hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

// Stops at the first bad value and returns its message. An optional digest may be empty but not
// malformed; patchSha256 has no such exception.
Status validate_manifest(const OtaManifest& m) {
  if (m.schema != 1) return Error("不支持的 OTA 清单版本 " + std::to_string(m.schema));
  if (auto st = validate_field_segment(m.version, "version"); !st.ok()) return st;
  if (auto st = validate_field_segment(m.uiVersion, "uiVersion"); !st.ok()) return st;
  // The base address matters only for UI files, so a manifest without any may leave it unusable.
  if (!m.uiFiles.empty() && !check_http_url(m.uiBaseUrl)) return Error("uiBaseUrl 地址无效");
  // Holds views into the manifest's own strings, which stay unchanged for the length of this call.
  std::unordered_set<std::string_view> seen;
  for (const auto& f : m.uiFiles) {
    if (auto r = validate_relative_path(f.path); !r.ok()) return Error(r.error().message);
    // A repeated path would raise the manifest's file count above the number of distinct local
    // files, and the UI could then never count as current.
    if (!seen.insert(f.path).second) return Error("uiFiles 存在重复路径 " + f.path);
    if (!is_hex64(f.sha256)) return Error("uiFiles「" + f.path + "」的 sha256 无效");
    if (f.asset) {
      std::string_view a = *f.asset;
      if (a.empty() || a.find('\0') != std::string_view::npos) return Error("asset 路径无效");
      // Leading slashes are dropped just as join_base_url drops them, so the path checked is the
      // path later joined: "/a/b.js" is checked as "a/b.js".
      if (a.rfind("http://", 0) != 0 && a.rfind("https://", 0) != 0) {
        while (!a.empty() && a.front() == '/') a.remove_prefix(1);
        if (auto r = validate_relative_path(a); !r.ok()) return Error(r.error().message);
      }
    }
  }
  for (const auto& [key, p] : m.platforms) {
    if (!p.binarySha256.empty() && !is_hex64(p.binarySha256)) return Error("平台 " + key + " 的 binarySha256 无效");
    for (const auto& patch : p.patches) {
      if (!patch.fromSha256.empty() && !is_hex64(patch.fromSha256))
        return Error("平台 " + key + " 的 patch fromSha256 无效");
      if (!is_hex64(patch.patchSha256)) return Error("平台 " + key + " 的 patchSha256 无效");
      // The encoding is tested first, so trim is reached only with valid UTF-8.
      if (!text::is_valid_utf8(patch.patchUrl) || text::trim(patch.patchUrl).empty())
        return Error("平台 " + key + " 的 patchUrl 不能为空");
    }
  }
  return {};
}

// Compares the text of the host without a name lookup, so other 127.x addresses and names that
// merely resolve to loopback do not count.
bool is_loopback_url(std::string_view url) {
  std::string_view rest;
  if (url.rfind("http://", 0) == 0) rest = url.substr(7);
  else if (url.rfind("https://", 0) == 0) rest = url.substr(8);
  else return false;
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty()) return false;
  std::string_view host;
  // An IPv6 host contains colons itself: cutting "[::1]:8080" at the first one would leave "[", so
  // the host runs to the closing bracket.
  if (authority.front() == '[') {
    const size_t close = authority.find(']');
    host = close == std::string_view::npos ? authority : authority.substr(0, close + 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  return host == "[::1]" || host == "127.0.0.1" || ascii_iequals(host, "localhost");
}

// Equal texts are never newer. If either version cannot be read, any difference counts as newer,
// so such an update is still offered.
bool version_is_newer(std::string_view candidate, std::string_view current) {
  candidate = text::trim(candidate);
  current = text::trim(current);
  if (candidate == current) return false;
  auto a = read_version(candidate);
  auto b = read_version(current);
  if (!a || !b) return true;
  // Compared as numbers from left to right: 1.10.0 is newer than 1.9.3, though it sorts lower as
  // text.
  const auto ta = std::tie(a->major, a->minor, a->patch);
  const auto tb = std::tie(b->major, b->minor, b->patch);
  if (ta != tb) return ta > tb;
  // With equal numbers, only the step from a prerelease to the release is newer; between two
  // prereleases neither is.
  return !a->prerelease && b->prerelease;
}

// The whole list is searched by digest before any version is considered, as a digest identifies
// the exact file to be patched and a version is just a label. A patch that names a digest is never
// picked by version, even when the version fits.
std::optional<PatchEntry> find_patch(const PlatformEntry* platform, std::string_view program_digest,
                                     std::string_view program_version) {
  if (platform == nullptr) return std::nullopt;
  for (const auto& p : platform->patches)
    if (!p.fromSha256.empty() && digest_matches(p.fromSha256, program_digest)) return p;
  for (const auto& p : platform->patches)
    if (p.fromSha256.empty() && !p.fromVersion.empty() && p.fromVersion == program_version) return p;
  return std::nullopt;
}

// Judges the UI and the program separately, picks one mode from the two answers and the version,
// then fills in the sizes and counts for that mode.
UpdatePlan plan_update(const OtaManifest& m, std::string_view program_digest, const LocalUiDigests& ui,
                       const std::filesystem::path& program_path, std::string_view current_version) {
  UpdatePlan plan;
  plan.manifest = m;
  plan.programPath = program_path;
  uint64_t changed_bytes = 0;
  uint64_t ui_total = 0;
  for (const auto& f : m.uiFiles) {
    ui_total = sat_add_u(ui_total, f.size);
    auto it = ui.find(f.path);
    if (it != ui.end() && it->second.size == f.size && it->second.sha256 == ascii_lowered(f.sha256)) {
      plan.unchanged.push_back(f);
    } else {
      plan.changed.push_back(f);
      changed_bytes = sat_add_u(changed_bytes, f.size);
    }
  }
  // The count catches local files that the manifest does not list: ten matching files plus one
  // extra on disk are not current. A manifest without UI files makes no demand on the UI.
  const bool ui_current = m.uiFiles.empty() || (plan.changed.empty() && m.uiFiles.size() == ui.size());

  const PlatformEntry* platform = nullptr;
  if (auto it = m.platforms.find(std::string(kPlatformKey)); it != m.platforms.end()) platform = &it->second;
  bool program_current;
  // A manifest that lists platforms but not this one leaves the program not current, which leads
  // to full_fallback if the version is newer. Without a digest to compare, the program is current
  // only if neither a patch nor a fallback address is offered.
  if (platform == nullptr) program_current = m.platforms.empty();
  else if (!platform->binarySha256.empty()) program_current = digest_matches(platform->binarySha256, program_digest);
  else program_current = platform->patches.empty() && !platform->fallbackUrl.has_value();
  if (platform) plan.platform = *platform;

  const bool newer = version_is_newer(m.version, current_version);
  std::optional<PatchEntry> patch;
  // Differing files alone start nothing: unless the version is newer, the mode stays none, so an
  // older manifest does not bring a downgrade.
  if ((ui_current && program_current) || !newer) plan.mode = OtaMode::none;
  else if (program_current) plan.mode = OtaMode::ui_delta;
  else {
    patch = find_patch(platform, program_digest, current_version);
    plan.mode = patch ? OtaMode::binary_delta : OtaMode::full_fallback;
  }

  const uint64_t n_changed = plan.changed.size();
  const uint64_t n_all = m.uiFiles.size();
  const uint64_t full_pkg = platform ? platform->fullPackageSize : 0;
  const uint64_t bin_size = platform ? platform->binarySize : 0;
  switch (plan.mode) {
    case OtaMode::none:
      // Files may differ here when the version is not newer; clearing the list leaves a plan with
      // nothing to fetch, and totalFiles counts just the matching ones.
      plan.changed.clear();
      plan.totalFiles = plan.unchanged.size();
      break;
    case OtaMode::ui_delta:
      plan.downloadBytes = changed_bytes;
      plan.fullBytes = full_pkg != 0 ? full_pkg : ui_total;
      plan.savedBytes = sat_sub_u(plan.fullBytes, plan.downloadBytes);
      plan.changedFiles = n_changed;
      plan.totalFiles = n_all;
      plan.reloadRequired = true;
      break;
    case OtaMode::binary_delta:
      // A patch was found, so `platform` is not null here. With a 3 MB patch, 1 MB of changed UI
      // files and a 40 MB package, 4 MB are downloaded and 36 MB saved. The added 1 in the counts
      // is the program itself.
      plan.patch = patch;
      plan.downloadBytes = sat_add_u(patch->patchSize, changed_bytes);
      plan.fullBytes = full_pkg != 0 ? full_pkg : sat_add_u(ui_total, bin_size);
      plan.savedBytes = sat_sub_u(plan.fullBytes, plan.downloadBytes);
      plan.changedFiles = sat_add_u(n_changed, 1);
      plan.totalFiles = sat_add_u(n_all, 1);
      plan.restartRequired = true;
      plan.reloadRequired = !plan.changed.empty();
      plan.fallbackUrl = platform->fallbackUrl;
      break;
    case OtaMode::full_fallback:
      // The whole package is the download, so nothing is saved. `platform` may be null in this
      // mode: the size then covers the UI files alone and no fallback address is set.
      plan.fullBytes = platform ? (full_pkg != 0 ? full_pkg : sat_add_u(ui_total, bin_size)) : ui_total;
      plan.downloadBytes = plan.fullBytes;
      plan.changedFiles = sat_add_u(n_changed, 1);
      plan.totalFiles = sat_add_u(n_all, 1);
      plan.restartRequired = true;
      if (platform) plan.fallbackUrl = platform->fallbackUrl;
      break;
  }
  return plan;
}

}  // namespace kv::ota
