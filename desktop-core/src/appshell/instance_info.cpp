#include "appshell/instance_info.hpp"

#include <system_error>

#include "appshell/startup_log.hpp"

namespace kv::appshell {

namespace fs = std::filesystem;

std::string encode_instance_info(const InstanceInfo& info) {
  return "port=" + std::to_string(info.port) + "\ndataDir=" + info.dataDir.string();
}

std::optional<InstanceInfo> decode_instance_info(std::string_view text) {
  constexpr std::string_view kPort = "port=";
  constexpr std::string_view kDir = "\ndataDir=";
  if (!text.starts_with(kPort)) return std::nullopt;
  text.remove_prefix(kPort.size());
  const size_t end = text.find('\n');
  if (end == 0 || end == std::string_view::npos || end > 5) return std::nullopt;
  uint32_t port = 0;
  for (char c : text.substr(0, end)) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<uint32_t>(c - '0');
  }
  if (port > 65535) return std::nullopt;
  text.remove_prefix(end);
  if (!text.starts_with(kDir)) return std::nullopt;
  text.remove_prefix(kDir.size());
  if (text.empty()) return std::nullopt;
  return InstanceInfo{fs::path(std::string(text)), static_cast<uint16_t>(port)};
}

namespace {

bool same_folder(const fs::path& a, const fs::path& b) {
  if (a == b) return true;
  std::error_code ec;
  return fs::equivalent(a, b, ec) && !ec;
}

}  // namespace

std::optional<std::string> handoff_mismatch_note(const InstanceInfo& running, const std::optional<fs::path>& own_dir,
                                                 uint16_t own_port) {
  const bool other_dir = own_dir && !same_folder(*own_dir, running.dataDir);
  const bool other_port = own_port != 0 && own_port != running.port;
  if (!other_dir && !other_port) return std::nullopt;
  std::string asked;
  if (other_dir) asked = "数据目录 " + own_dir->string();
  if (other_dir && other_port) asked += " 和";
  if (other_port) asked += "端口 " + std::to_string(own_port);
  return std::string(kProductName) + " 已在运行（数据目录 " + running.dataDir.string() + "，端口 " +
         std::to_string(running.port) + "）。同一用户只运行一个桌面窗口：本次启动要求的" + asked +
         " 不会生效，启动参数将交给正在运行的窗口。要在另一个数据目录或端口上再运行一个服务，请用 --headless 启动。";
}

}  // namespace kv::appshell
