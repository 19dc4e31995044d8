// The application pictures of the deck: the on-disk cache "app-icons" in the data
// directory ("index.json" plus one ".pack" and one ".png" file per picture), the usable
// pictures kept in memory with their version text, and the payload the clients fetch.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "json/value.hpp"
#include "storage/records.hpp"

namespace kv::server {
class AppState;
}

namespace kv::deck {

// One entry of "index.json".
struct AppIconRecord {
  std::string slot_id;
  std::string target;
  std::string app_path;
  std::string icns_path;
  uint64_t icns_mtime = 0;  // nanoseconds since the Unix epoch
  uint64_t icns_size = 0;
  std::string hash;  // file stem of the ".pack" and ".png" files
  friend bool operator==(const AppIconRecord&, const AppIconRecord&) = default;
};

// One usable picture.
struct AppIconEntry {
  std::string hash;
  std::string data;  // the 512 pack bytes in padded standard Base64 (684 characters)
  std::string png;   // the bytes of the ".png" file
  friend bool operator==(const AppIconEntry&, const AppIconEntry&) = default;
};

// The usable pictures by slot id and their version: empty when there are none, else 12
// lower-case hexadecimal digits that depend only on the slot ids and the hashes.
struct AppIconIndex {
  std::string version;
  std::map<std::string, AppIconEntry> icons;  // slot id -> picture, in byte order of the ids
  friend bool operator==(const AppIconIndex&, const AppIconIndex&) = default;
};

inline constexpr size_t kPackBytes = 512;

// Re-validates "app-icons" against the deck: finds the usable picture of every slot that
// shows an application picture, rewrites "index.json" with the records of those slots and
// deletes picture files no kept record names. Never fails: a failed save or listing is
// reported on the standard error stream and the in-memory result is still returned.
// Blocking.
AppIconIndex sync_app_icon_cache(const std::filesystem::path& data_dir, const std::vector<DeckPage>& pages);

// The version text of a set of pictures.
std::string app_icon_version_of(const std::map<std::string, AppIconEntry>& icons);

// Reads "index.json"; an unreadable or malformed file gives the empty list.
std::vector<AppIconRecord> read_app_icon_index(const std::filesystem::path& index_path);
std::string write_app_icon_index(const std::vector<AppIconRecord>& records);

// A copy of the shared store, taken under its lock.
AppIconIndex snapshot_app_icons(server::AppState& state);

// One picture as the clients fetch it.
struct AppIconRef {
  std::string hash;
  std::string data;
};

// The body of GET /api/icons/app and the payload of "icons.app".
struct AppIconsPayload {
  std::string version;
  uint32_t size = 32;
  uint32_t levels = 16;
  std::map<std::string, AppIconRef> icons;  // slot id -> picture, in byte order of the ids
};

AppIconsPayload build_icons_payload(server::AppState& state);

// The preview picture of a launch target for GET /api/apps/icon: PNG bytes, no picture
// (both empty), or an error. This desktop has no renderer: there is never a picture.
struct AppIconPreview {
  std::optional<std::string> png;
  std::optional<std::string> error;
};
AppIconPreview render_app_icon_preview(const std::filesystem::path& data_dir, const std::string& target);

// One background refresh of the store: waits for the refresh lock (runs one at a time),
// runs sync_app_icon_cache on the blocking pool with a copy of the deck, and, when the
// version or the number of pictures changed, replaces the store and publishes a snapshot.
boost::asio::awaitable<void> app_icon_extract_task(std::shared_ptr<server::AppState> state);

// Starts app_icon_extract_task on the server's runtime and returns at once.
void spawn_app_icon_extraction(std::shared_ptr<server::AppState> state);

// An installed or picked application, as GET /api/apps/installed and POST
// /api/apps/browse answer it.
struct InstalledApp {
  std::string id;  // 16 hex digits: FNV-1a 64 of the lower-cased final path
  std::string name;
  std::string path;
  std::string iconKey;  // the desktop entry's Icon (not part of the JSON form)
  std::string displayName;
  std::vector<std::string> aliases;
  std::string target;
  std::string matchApp;
  std::string source;  // "user" or "system"
  bool hasIcon = false;
  friend bool operator==(const InstalledApp&, const InstalledApp&) = default;
};

}  // namespace kv::deck

KV_JSON_DECLARE_WRITER(kv::deck::AppIconRef);
KV_JSON_DECLARE_WRITER(kv::deck::AppIconsPayload);
