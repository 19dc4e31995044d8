// The release manifest and its records, the rules the check applies to it (validation,
// loopback test, version order, patch choice) and the update plan a check produces.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace kv::ota {

// The key of this build's program file in the manifest's `platforms`.
inline constexpr std::string_view kPlatformKey = "linux-x64";

struct UiFileEntry {
  std::string path;
  uint64_t size = 0;
  std::string sha256;
  std::optional<std::string> asset;
};

struct PatchEntry {
  std::string fromVersion;
  std::string fromSha256;
  std::string patchUrl;
  std::string patchSha256;
  uint64_t patchSize = 0;
};

struct PlatformEntry {
  uint64_t fullPackageSize = 0;
  std::string binarySha256;
  uint64_t binarySize = 0;
  std::vector<PatchEntry> patches;
  std::optional<std::string> fallbackUrl;
};

struct OtaManifest {
  uint32_t schema = 0;
  std::string version;
  std::string publishedAt;
  std::string notes;
  std::string uiVersion;
  std::string uiBaseUrl;
  std::vector<UiFileEntry> uiFiles;
  std::map<std::string, PlatformEntry> platforms;  // by key, in byte order
};

enum class OtaMode { none, ui_delta, binary_delta, full_fallback };

struct UpdatePlan {
  OtaManifest manifest;
  std::vector<UiFileEntry> changed;
  std::vector<UiFileEntry> unchanged;
  std::filesystem::path programPath;
  std::optional<PatchEntry> patch;
  std::optional<PlatformEntry> platform;
  std::optional<std::string> fallbackUrl;
  uint64_t downloadBytes = 0;
  uint64_t fullBytes = 0;
  uint64_t savedBytes = 0;
  uint64_t changedFiles = 0;
  uint64_t totalFiles = 0;
  bool restartRequired = false;
  bool reloadRequired = false;
  OtaMode mode = OtaMode::none;
};

// Reads manifest text; the error carries the reader's own message ("duplicate field `x`",
// "missing field `x`", a type fault or the parser's text).
Result<OtaManifest> read_manifest(std::string_view bytes);
// The checks the update check makes on a manifest that read well, in their order.
Status validate_manifest(const OtaManifest& m);

bool is_hex64(std::string_view s);
// Whether two digest texts are equal ignoring ASCII letter case.
bool digest_matches(std::string_view a, std::string_view b);
// The SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// Whether the address names this machine: http(s) to [::1], 127.0.0.1 or localhost.
bool is_loopback_url(std::string_view url);
bool version_is_newer(std::string_view candidate, std::string_view current);
// The patch that applies to the running program: by digest first, then by version.
std::optional<PatchEntry> find_patch(const PlatformEntry* platform, std::string_view program_digest,
                                     std::string_view program_version);

// A local file as the comparison sees it.
struct LocalFile {
  uint64_t size = 0;
  std::string sha256;
};
using LocalUiDigests = std::map<std::string, LocalFile>;

// The comparison of a validated manifest with the running program and the served UI.
UpdatePlan plan_update(const OtaManifest& m, std::string_view program_digest, const LocalUiDigests& ui,
                       const std::filesystem::path& program_path, std::string_view current_version);

}  // namespace kv::ota
