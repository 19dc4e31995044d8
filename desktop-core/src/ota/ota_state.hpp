// The update state prepared at server start: saved settings, the update client, the
// manifest address and the current status; and the check of a committed UI overlay.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "server/async_sync.hpp"
#include "server/http_client.hpp"
#include "server/ui_dir.hpp"

namespace kv::ota {

inline constexpr std::string_view kCurrentVersion = "0.2.8";
inline constexpr std::string_view kBuiltinManifestUrl = "https://releases.korvane.example/panel/manifest.json";

// The folder the web UI is served from, shared with the file server.
using UiDirHolder = server::UiDirHolder;

struct OtaConfig {
  bool autoCheck = true;
  std::optional<std::string> ignoredVersion;
  std::optional<int64_t> lastCheckedAt;
};

struct UiFileEntry {
  std::string path;
  uint64_t size = 0;
  std::string sha256;
  std::optional<std::string> asset;
};

struct ActiveUiOverlay {
  std::string uiVersion;
  std::vector<UiFileEntry> files;
};

struct Version {
  uint64_t major = 0, minor = 0, patch = 0;
  bool prerelease = false;
};

std::optional<Version> read_version(std::string_view text);
// "{label} 字段包含非法字符：{value}" unless the value is a plain folder name.
Status validate_field_segment(std::string_view value, std::string_view label);
// Checks a relative path from outside; gives its plain parts in order or the message.
Result<std::vector<std::string>> validate_relative_path(std::string_view path);
Result<ActiveUiOverlay> read_active_overlay(std::string_view bytes);
OtaConfig read_ota_config(const std::filesystem::path& data_dir);

// Chooses the folder to serve: the committed overlay when it is current and intact, else
// the built-in folder (removing a stale overlay). Prints one line when it falls back.
std::filesystem::path check_ui_overlay(const std::filesystem::path& data_dir,
                                       const std::filesystem::path& builtin_ui_dir);

enum class OtaPhase { idle, checking, available, downloading, verifying, patching, ready, up_to_date, error };
enum class OtaMode { none, ui_delta, binary_delta, full_fallback };

struct OtaStatus {
  OtaPhase phase = OtaPhase::idle;
  std::string currentVersion{kCurrentVersion};
  std::optional<std::string> latestVersion;
  std::optional<std::string> notes;
  OtaMode mode = OtaMode::none;
  double progress = 0.0;
  uint64_t downloadBytes = 0;
  uint64_t fullBytes = 0;
  uint64_t savedBytes = 0;
  uint64_t changedFiles = 0;
  uint64_t totalFiles = 0;
  bool restartRequired = false;
  bool reloadRequired = false;
  std::optional<std::string> fallbackUrl;
  std::optional<std::string> error;
  bool autoCheck = true;
  std::optional<std::string> ignoredVersion;
  std::optional<int64_t> lastCheckedAt;
};

struct OtaState {
  std::filesystem::path dataDir;
  std::filesystem::path builtinUiDir;
  std::shared_ptr<UiDirHolder> uiDir;
  std::shared_ptr<server::HttpClient> client;
  server::AsyncSemaphore taskPermit{1};
  std::string manifestUrl;
  std::string currentVersion{kCurrentVersion};
  bool network = true;
  mutable std::mutex m;
  OtaStatus status;
};

// Reads "ota/config.json", builds the update client and chooses the manifest address.
Result<std::shared_ptr<OtaState>> prepare_ota_state(const std::filesystem::path& data_dir,
                                                    const std::filesystem::path& builtin_ui_dir,
                                                    std::shared_ptr<UiDirHolder> ui_dir, bool network);

}  // namespace kv::ota
