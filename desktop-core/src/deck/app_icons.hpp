// The application-icon cache of the deck ("app-icons" in the data directory).
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "storage/records.hpp"

namespace kv::deck {

struct AppIconIndex {
  std::string version;
  std::map<std::string, std::string> icons;  // slot target key -> cached icon file name
  friend bool operator==(const AppIconIndex&, const AppIconIndex&) = default;
};

// Brings "app-icons" in step with the deck and returns the index; never fails.
AppIconIndex sync_app_icon_cache(const std::filesystem::path& data_dir, const std::vector<DeckPage>& pages);

struct InstalledApp {
  std::string id;
  std::string name;
  std::string path;
  std::string iconKey;
  friend bool operator==(const InstalledApp&, const InstalledApp&) = default;
};

}  // namespace kv::deck
