// libFuzzer target: a release manifest from the network must read into a manifest or
// fail, and a manifest that passes the checks must plan an update whose every file path
// stays inside its folder, never a crash or a hang.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "ota/manifest.hpp"
#include "ota/rules.hpp"

using kv::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto manifest = kv::ota::read_manifest(text);
  if (!manifest.ok()) return 0;
  if (!kv::ota::validate_manifest(*manifest).ok()) return 0;
  for (const auto& f : manifest->uiFiles) {
    auto names = kv::ota::validate_relative_path(f.path);
    require(names.ok(), "an accepted manifest holds a path that does not validate");
    for (const auto& n : *names) require(n != ".." && n != "." && !n.empty(), "a path part leaves its folder");
  }
  require(kv::ota::validate_field_segment(manifest->uiVersion, "uiVersion").ok(), "uiVersion is no plain name");
  kv::ota::LocalUiDigests local;
  local["index.html"] = kv::ota::LocalFile{5, std::string(64, '0')};
  auto plan = kv::ota::plan_update(*manifest, std::string(64, 'a'), local, "/opt/program", "0.2.8");
  require(plan.changed.size() + plan.unchanged.size() <= manifest->uiFiles.size(), "the plan lists unknown files");
  require(plan.savedBytes <= plan.fullBytes, "more saved than the whole");
  require((plan.mode == kv::ota::OtaMode::binary_delta) == plan.patch.has_value(), "a patch outside binary mode");
  (void)kv::ota::version_is_newer(manifest->version, "0.2.8");
  (void)kv::ota::read_version(manifest->version);
  return 0;
}
