#include "appshell/login_item.hpp"

#include "appshell/startup_log.hpp"
#include "platform/autostart.hpp"

namespace kv::appshell {

LoginItem::LoginItem(std::filesystem::path exe, std::filesystem::path config_dir)
    : exe_(std::move(exe)), config_dir_(std::move(config_dir)) {}

Result<bool> LoginItem::is_enabled() const { return platform::autostart_is_enabled(kAppId, config_dir_); }

Status LoginItem::set_enabled(bool enabled) const {
  if (!enabled) return platform::autostart_disable(kAppId, config_dir_);
  platform::AutostartEntry entry;
  entry.id = std::string(kAppId);
  entry.display_name = std::string(kProductName);
  entry.exe = exe_;
  entry.icon = std::string(kAppId);
  return platform::autostart_enable(entry, config_dir_);
}

}  // namespace kv::appshell
