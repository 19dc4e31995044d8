// libFuzzer target: the program's smaller data files, all read from the same bytes: the
// application-icon index ("app-icons/index.json"), the update overlay record and the
// update settings ("ota/config.json"). A read index writes out and reads back the same;
// the overlay's file paths and version go through the checks the update code uses.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "deck/app_icons.hpp"
#include "fuzz_support.hpp"
#include "ota/ota_state.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kv::fuzz::require;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto dir = kv::fuzz::fresh_dir("data");

  kv::fuzz::write_bytes(dir / "index.json", bytes);
  auto records = kv::deck::read_app_icon_index(dir / "index.json");
  if (!records.empty()) {
    kv::fuzz::write_bytes(dir / "index.json", kv::deck::write_app_icon_index(records));
    require(kv::deck::read_app_icon_index(dir / "index.json") == records, "a written icon index reads back changed");
  }

  if (auto overlay = kv::ota::read_active_overlay(bytes); overlay.ok()) {
    (void)kv::ota::read_version(overlay->uiVersion);
    for (const auto& file : overlay->files) {
      auto parts = kv::ota::validate_relative_path(file.path);
      if (parts.ok()) {
        require(!parts->empty(), "a checked path without parts");
        for (const auto& part : *parts)
          require(!part.empty() && part != "." && part != ".." && part.find('/') == std::string::npos &&
                      part.find('\0') == std::string::npos && part.find('\\') == std::string::npos,
                  "a checked path keeps a part that leaves its folder");
      }
    }
  }

  std::filesystem::create_directories(dir / "ota");
  kv::fuzz::write_bytes(dir / "ota" / "config.json", bytes);
  (void)kv::ota::read_ota_config(dir);
  return 0;
}
