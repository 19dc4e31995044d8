// libFuzzer target: the bytes of "app-prefs.json". Loading never fails and gives only
// supported values; what is saved loads back unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.hpp"
#include "storage/prefs.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kv::fuzz::require;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto dir = kv::fuzz::fresh_dir("prefs");
  kv::fuzz::write_bytes(dir / "app-prefs.json", bytes);

  kv::AppPrefs prefs = kv::load_app_prefs(dir);
  require(kv::is_supported_theme(prefs.theme), "an unsupported theme was loaded");
  require(kv::is_supported_locale(prefs.locale), "an unsupported locale was loaded");
  require(kv::fuzz::read_bytes(dir / "app-prefs.json") == bytes, "loading rewrote the file");

  require(kv::save_app_prefs(dir, prefs).ok(), "saving loaded preferences failed");
  require(kv::load_app_prefs(dir) == prefs, "saved preferences load back changed");
  return 0;
}
