// A new web UI is assembled in a staging folder of "ota/ui" from the verified downloads
// and the unchanged files of the served UI, moved into place in one rename (the older
// overlay of the same version kept aside until then) and recorded in "active.json".
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "ota/manifest.hpp"

namespace kv::ota {

struct DownloadedFile {
  UiFileEntry entry;
  std::filesystem::path file;  // the download, already checked against the entry's size and digest
};

// Blocking. Returns the committed overlay folder. The downloaded files are moved into it
// (flushed to disk first); the folder's other files are copies of the unchanged ones.
Result<std::filesystem::path> stage_ui_overlay(const std::filesystem::path& data_dir,
                                               const std::filesystem::path& current_root, std::string_view ui_version,
                                               const std::vector<UiFileEntry>& all_files,
                                               const std::vector<UiFileEntry>& unchanged,
                                               const std::vector<DownloadedFile>& downloaded);

}  // namespace kv::ota
