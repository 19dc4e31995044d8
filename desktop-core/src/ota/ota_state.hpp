// The update state prepared at server start: saved settings, the update client, the
// manifest address, the current status and the last plan; and the check of a committed
// UI overlay.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/locked.hpp"
#include "base/result.hpp"
#include "ota/manifest.hpp"
#include "ota/rules.hpp"
#include "server/async_sync.hpp"
#include "server/file_state.hpp"
#include "server/http_client.hpp"
#include "server/ui_dir.hpp"

namespace kv::ota {

inline constexpr std::string_view kCurrentVersion = "0.2.8";
inline constexpr std::string_view kBuiltinManifestUrl =
    "https://releases.korvane.example/panel/latest/ota-manifest.json";

// The folder the web UI is served from, shared with the file server.
using UiDirHolder = server::UiDirHolder;

struct OtaConfig {
  bool autoCheck = true;
  std::optional<std::string> ignoredVersion;
  std::optional<int64_t> lastCheckedAt;
};

struct ActiveUiOverlay {
  std::string uiVersion;
  std::vector<UiFileEntry> files;
};

Result<ActiveUiOverlay> read_active_overlay(std::string_view bytes);
// "active.json": pretty, two spaces, without the final line feed.
std::string write_active_overlay(const ActiveUiOverlay& overlay);
// Reads "ota/config.json"; anything unusable (a repeated key included) gives the defaults.
OtaConfig read_ota_config(const std::filesystem::path& data_dir);
OtaConfig parse_ota_config(std::string_view bytes);
Status save_ota_config(const std::filesystem::path& data_dir, const OtaConfig& config);

// Chooses the folder to serve: the committed overlay when it is current and intact, else
// the built-in folder (removing a stale overlay). Prints one line when it falls back.
std::filesystem::path check_ui_overlay(const std::filesystem::path& data_dir,
                                       const std::filesystem::path& builtin_ui_dir);

enum class OtaPhase { idle, checking, available, downloading, verifying, patching, ready, up_to_date, error };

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

// Compact JSON with the eighteen keys in order.
std::string serialize_ota_status(const OtaStatus& status);

// Shared by every updater operation.
struct OtaState {
  std::filesystem::path dataDir;
  std::filesystem::path builtinUiDir;
  std::shared_ptr<UiDirHolder> uiDir;
  std::shared_ptr<server::HttpClient> client;
  server::AsyncSemaphore taskPermit{1};
  std::string manifestUrl;  // fixed after construction
  std::string currentVersion{kCurrentVersion};
  // The running program file, as the system reported it at start (empty when unknown).
  std::filesystem::path programPath;
  bool network = true;

  // "ota/config.json", changed through the file rule (server/file_state.hpp).
  server::FileState<OtaConfig> settings{[this](const OtaConfig& c) { return save_ota_config(dataDir, c); }};
  // Kept in memory only. Its autoCheck and ignoredVersion are those of the settings, which
  // status_with_settings puts in every status handed out.
  Locked<OtaStatus> status;
  // The plan of the last check, kept in memory only.
  Locked<std::optional<UpdatePlan>> lastPlan;
};

std::string read_manifest_url(const OtaState& s);
std::filesystem::path read_ui_root(const OtaState& s);
// `status` with the saved settings' autoCheck and ignoredVersion.
OtaStatus status_with_settings(OtaStatus status, const OtaState& s);
// The current status, with the settings.
OtaStatus copy_status(const OtaState& s);
// Sets the phase and the progress clamped into 0..1; nothing else changes.
void set_ota_progress(OtaState& s, OtaPhase phase, double progress);

// Reads "ota/config.json", builds the update client (on `engine`, the runtime's; on one of
// its own when none is given) and chooses the manifest address.
Result<std::shared_ptr<OtaState>> prepare_ota_state(const std::filesystem::path& data_dir,
                                                    const std::filesystem::path& builtin_ui_dir,
                                                    std::shared_ptr<UiDirHolder> ui_dir, bool network,
                                                    std::shared_ptr<server::CurlMulti> engine = nullptr);

}  // namespace kv::ota
