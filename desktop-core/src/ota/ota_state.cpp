#include "ota/ota_state.hpp"

namespace kv::ota {

std::filesystem::path check_ui_overlay(const std::filesystem::path&, const std::filesystem::path& builtin_ui_dir) {
  return builtin_ui_dir;
}

Result<std::shared_ptr<OtaState>> prepare_ota_state(const std::filesystem::path& data_dir,
                                                    const std::filesystem::path& builtin_ui_dir,
                                                    std::shared_ptr<UiDirHolder> ui_dir, bool network) {
  auto s = std::make_shared<OtaState>();
  s->dataDir = data_dir;
  s->builtinUiDir = builtin_ui_dir;
  s->uiDir = std::move(ui_dir);
  s->network = network;
  s->manifestUrl = std::string(kBuiltinManifestUrl);
  return s;
}

}  // namespace kv::ota
